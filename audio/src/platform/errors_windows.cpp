/*
 * Gives one-line texts for errno values and Win32 codes, and reduces a std::error_code to an
 * errno.
 */
#include <windows.h>

#include <cstring>

#include "platform/errors.hpp"
#include "platform/win_error.hpp"

namespace sorvane::platform {

std::string errno_message(int errnum) {
  char buf[256];
  return strerror_s(buf, sizeof buf, errnum) == 0 ? buf : "Unknown error";
}

std::string native_error_message(int code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer and stores its address in text, hence the cast; it is released
  // with LocalFree once w holds a copy.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = n != 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) ::LocalFree(text);
  // One line: the system's texts end in a line break.
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
  for (wchar_t& c : w)
    if (c == L'\r' || c == L'\n') c = L' ';
  if (w.empty()) return "Unknown error";
  // The length is passed explicitly, so the count has no terminator in it: one unit L"é" gives 2
  // bytes.
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                          0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), bytes,
                        nullptr, nullptr);
  return out;
}

int errno_of(const std::error_code& ec) {
  if (!ec) return 0;
  // The category decides what the number means: 5 is ERROR_ACCESS_DENIED here but already EIO in
  // the generic category.
  if (ec.category() == std::system_category())
    return errno_from_win32(static_cast<std::uint32_t>(ec.value()));
  return ec.value();
}

}  // namespace sorvane::platform
