// Windows paths are UTF-16: converted from and to UTF-8 explicitly, never through the code page.
#include <windows.h>

#include "platform/paths.hpp"

namespace sorvane::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  // The conversion call rejects a length of zero, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only measures, the second fills. The length is passed explicitly, so n counts
  // no terminator: the bytes C3 A9 (é) give n = 1.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  return std::filesystem::path(std::move(w));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::wstring& w = path.native();
  if (w.empty()) return {};
  // Measured the same way, but n now counts bytes: the single unit 00E9 (é) gives n = 2.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

}  // namespace sorvane::platform
