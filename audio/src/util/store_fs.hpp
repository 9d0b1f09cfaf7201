#pragma once
// The file-system steps of the store's safe saves (manifest and settings), each a thin wrapper over
// one system call that answers 0 or the errno it failed with. They sit behind a small seam so a
// test can fail any one of them, or every one from the Nth on, to stand for a crash between steps.
#include <filesystem>
#include <functional>
#include <string_view>

namespace sorvane::store_fs {

enum class Op {
  MakeDirs,
  Open,
  Write,
  Fsync,
  Close,
  Stat,
  Unlink,
  Link,
  Rename,
  OpenDir,
  FsyncDir
};
const char* op_name(Op op) noexcept;

// Consulted before every step; a nonzero answer fails the step with that errno and the step does
// nothing. Not thread-safe: tests install it while no other thread saves.
using FaultHook = std::function<int(Op)>;

class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook);
  ~ScopedFaultHook();
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;

 private:
  FaultHook previous_;
};

// Creates the folder with its missing ancestors (an existing folder is fine).
int make_dirs(const std::filesystem::path& dir);
// Creates or truncates the file, writes all bytes, fsyncs and closes it.
int write_file_synced(const std::filesystem::path& path, std::string_view bytes);
// 0 when something exists at the path, ENOENT when nothing does, else the stat error.
int stat_exists(const std::filesystem::path& path);
int unlink_file(const std::filesystem::path& path);
// A second name for an existing file (a hard link).
int link_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Atomic replace of `to` by `from`.
int rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// fsync of a folder, so the renames and links inside it reach the disk.
int sync_dir(const std::filesystem::path& dir);

// The folder holding `path` ("." when it has none).
std::filesystem::path parent_or_dot(const std::filesystem::path& path);

}  // namespace sorvane::store_fs
