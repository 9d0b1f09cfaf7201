#pragma once
// The user's folders (known_folders_posix.cpp, known_folders_windows.cpp).
#include <filesystem>

namespace sorvane::platform {

// Where per-user application data lives: $XDG_DATA_HOME (when absolute) or ~/.local/share on
// POSIX; the local application-data folder on Windows ($LOCALAPPDATA when absolute, else the
// system's known folder). A relative "." when the system names none.
std::filesystem::path user_data_root();
// The environment variable that moves user_data_root() (tests point it at a folder of their own).
extern const char* const kUserDataVariable;

}  // namespace sorvane::platform
