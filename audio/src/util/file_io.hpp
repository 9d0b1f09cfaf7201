#pragma once
// Small whole-file helpers shared by the store, the settings and the transfer.
#include <filesystem>
#include <string>

namespace sorvane {

// Reads the whole file at `path` into `out`. Answers 0, or the errno of the failed open or read
// (then `out` holds no meaningful content).
int read_whole_file(const std::filesystem::path& path, std::string& out);

// Removes the file at `path` if there is one; any failure is ignored.
void remove_quietly(const std::filesystem::path& path) noexcept;

// `path` with its last extension replaced by `ext` (one added when there is none), in the same
// folder.
std::filesystem::path sibling_with_extension(const std::filesystem::path& path, const char* ext);

}  // namespace sorvane
