#pragma once
// Processes and the environment (process_posix.cpp, process_windows.cpp).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::platform {

// Starts argv[0] (found on the search path) with the rest as its arguments, without a shell and
// without waiting for it; it leaves nothing behind when it ends. Answers 0 or the errno.
int spawn_detached(const std::vector<std::string>& argv);
// The command that shows `folder` in the system's file browser (the desktop's opener on POSIX,
// the file explorer on Windows), as UTF-8 arguments for spawn_detached.
std::vector<std::string> file_browser_command(const std::filesystem::path& folder);
int process_id() noexcept;
// Ends this process at once, as a crash or a power cut would: no handler, destructor or flush.
[[noreturn]] void crash_self() noexcept;

// The environment, in UTF-8.
std::optional<std::string> get_env(const char* name);
void set_env(const char* name, const std::string& value, bool overwrite = true);
void unset_env(const char* name);

}  // namespace sorvane::platform
