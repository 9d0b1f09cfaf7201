#pragma once
// Where file systems are mounted (platform layer; file_posix.cpp, file_windows.cpp).
#include <filesystem>
#include <optional>

namespace sorvane::platform {

// Whether the folder at `path` is where a file system is mounted (a drive's mount point, a
// volume's root or folder mount), so that what is in it lies on another volume than its parent;
// nullopt when that cannot be asked (nothing there).
std::optional<bool> is_mount_point(const std::filesystem::path& path);

}  // namespace sorvane::platform
