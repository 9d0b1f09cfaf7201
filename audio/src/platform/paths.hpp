#pragma once
// Text from the page, the manifest and the settings is UTF-8; a std::filesystem::path made from a
// narrow string reads it in the system's code page on Windows, which garbles any name outside
// ASCII. These two are the only crossings between the two (paths_posix.cpp, paths_windows.cpp).
#include <filesystem>
#include <string>
#include <string_view>

namespace sorvane::platform {

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace sorvane::platform
