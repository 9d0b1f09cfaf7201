#pragma once
// Windows only: the form of a path every file call of the platform layer passes to the system.
// A path as long as MAX_PATH (260, less 12 for a folder's creation) or longer is refused in its
// usual form unless the system has long paths switched on; its extended form ("\\?\C:\...",
// "\\?\UNC\server\share\...") is taken at any length the names allow. Shorter paths go as they are.
#include <filesystem>
#include <string>

namespace sorvane::platform {

std::wstring win_path(const std::filesystem::path& path);

}  // namespace sorvane::platform
