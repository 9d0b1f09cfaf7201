// POSIX paths are bytes, UTF-8 by convention: both ways are a copy.
#include "platform/paths.hpp"

namespace sorvane::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return path.string();
}

}  // namespace sorvane::platform
