#include <pthread.h>
#include <windows.h>

#include "platform/paths.hpp"
#include "platform/thread_name.hpp"

namespace sorvane::platform {
namespace {

// SetThreadDescription is looked up at run time: older systems (and some Wine versions) lack it.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

void describe(HANDLE thread, const char* name) noexcept {
  static const auto fn = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (fn == nullptr) return;
  try {
    fn(thread, path_from_utf8(name).c_str());
  } catch (...) {
  }
}

}  // namespace

void name_this_thread(const char* name) noexcept {
  describe(::GetCurrentThread(), name);
}

void name_thread(std::thread& thread, const char* name) noexcept {
  // winpthreads' pthread_t is not a Win32 handle; the thread names itself via its id instead.
  HANDLE h = ::OpenThread(THREAD_SET_LIMITED_INFORMATION, FALSE,
                          static_cast<DWORD>(::GetThreadId(reinterpret_cast<HANDLE>(
                              pthread_gethandle(thread.native_handle())))));
  if (h == nullptr) return;
  describe(h, name);
  ::CloseHandle(h);
}

}  // namespace sorvane::platform
