#pragma once
// An exclusive lock that every process of the machine honours, on a small lock file of its own.
// The system frees it when the holding process ends in any way (an exit, a crash, SIGKILL), so a
// lock file left behind holds nothing by itself. Two holders inside one process exclude each
// other as two processes do.
//
// POSIX: flock() on the lock file's own open description. Windows: LockFileEx over the first byte
// of a handle opened with FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE (so the file can
// still be removed while held), released by closing the handle.
#include <cstdint>
#include <filesystem>

namespace sorvane {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock on `path`, creating the file when it is missing. With `wait`, waits for the
  // holder to let go; without it, answers a lock that is not held when someone holds it. A lock
  // file removed by its holder while this one waited is opened anew, so the lock taken is always
  // the one on the file the path names. Throws std::runtime_error with the system's message when
  // the file can be neither opened nor created.
  static FileLock acquire(const std::filesystem::path& path, bool wait);

  bool held() const { return handle_ != kNone; }
  const std::filesystem::path& path() const { return path_; }

  // Lets go; nothing happens when not held.
  void release() noexcept;
  // Removes the lock file while still holding it, then lets go: whoever opens the path afterwards
  // makes a new file, and whoever waited on the old one sees it gone and opens the path again.
  void release_and_remove() noexcept;

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
  std::filesystem::path path_;
};

}  // namespace sorvane
