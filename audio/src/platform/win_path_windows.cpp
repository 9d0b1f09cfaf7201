#include <windows.h>

#include "platform/win_path.hpp"

namespace sorvane::platform {

std::wstring win_path(const std::filesystem::path& path) {
  const std::wstring& w = path.native();
  // The shortest path CreateDirectory refuses: MAX_PATH less room for an 8.3 name.
  constexpr std::size_t kShortLimit = MAX_PATH - 12;
  if (w.size() < kShortLimit / 2 && path.is_absolute()) return w;
  if (w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) return w;
  // The extended form is taken as it is (no "." or "..", no "/", nothing relative): the full
  // path the system would make of it first.
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  if (full.size() < kShortLimit) return w;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return w;
}

}  // namespace sorvane::platform
