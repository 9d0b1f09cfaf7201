#include "util/file_lock.hpp"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "util/os_error.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "platform/win_path.hpp"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sorvane {

FileLock::~FileLock() {
  release();
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNone);
    path_ = std::move(other.path_);
  }
  return *this;
}

#ifdef _WIN32

namespace {
// How long a lock file that its last holder removed may stay in the way. Windows keeps the name of
// a removed file while any handle to it is open (a holder in another process that has not let go
// yet, a scanner's probe): opening it then fails with ERROR_ACCESS_DENIED. That lasts until those
// handles close, which is short; a name that stays longer belongs to a file someone keeps open,
// and the caller is told so rather than left waiting.
constexpr ULONGLONG kPendingDeleteWaitMs = 5000;

// Marks the file of `h` deleted. With POSIX semantics (where the system and volume allow) its name
// is gone at once, even while other handles are open; otherwise it goes when the last handle
// closes, which for a held lock is this one, closed right after.
void mark_deleted(HANDLE h) {
  // FILE_DISPOSITION_INFO_EX and its class (21) are declared only for newer targets than ours.
  DWORD posix_delete = 0x1 /* DELETE */ | 0x2 /* POSIX_SEMANTICS */;
  if (::SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &posix_delete,
                                   sizeof posix_delete))
    return;
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = TRUE;
  (void)::SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain);
}

// True when the file of `h` was removed while it was opened or waited on.
bool delete_pending(HANDLE h) {
  FILE_STANDARD_INFO info{};
  return ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) &&
         info.DeletePending;
}
}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& path, bool wait) {
  const ULONGLONG started = ::GetTickCount64();
  for (;;) {
    // DELETE access lets the holder remove the file through its own handle (release_and_remove).
    // A link is not followed (the holder's removal would remove what it points to): opened as
    // itself, and refused below.
    HANDLE h =
        ::CreateFileW(platform::win_path(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_ACCESS_DENIED)
        throw std::runtime_error(
            fmt::format("lock {}: {} (os error {})", platform::path_to_utf8(path),
                        platform::native_error_message(static_cast<int>(err)), err));
      // Removed by its holder and still open somewhere: the name goes when that handle closes.
      const bool named =
          ::GetFileAttributesW(platform::win_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
      if (!named || ::GetTickCount64() - started >= kPendingDeleteWaitMs)
        throw std::runtime_error(fmt::format(
            "lock {}: access denied (or the lock file was removed and is still held open)",
            platform::path_to_utf8(path)));
      ::Sleep(10);
      continue;
    }
    if (BY_HANDLE_FILE_INFORMATION info{}; ::GetFileInformationByHandle(h, &info) &&
                                           (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ::CloseHandle(h);
      throw std::runtime_error(
          fmt::format("lock {}: a symbolic link, not followed", platform::path_to_utf8(path)));
    }
    // A removed name that still opens (Wine lets it; Windows refuses, above) is the old file:
    // this handle would keep it alive, so it is let go and the name tried again shortly, as for
    // a refused open. Opening it again at once kept the file from ever going (every reopen a
    // descriptor of the shared wineserver, thousands a second).
    if (delete_pending(h)) {
      ::CloseHandle(h);
      if (::GetTickCount64() - started >= kPendingDeleteWaitMs)
        throw std::runtime_error(fmt::format(
            "lock {}: access denied (or the lock file was removed and is still held open)",
            platform::path_to_utf8(path)));
      ::Sleep(10);
      continue;
    }
    OVERLAPPED ov{};
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!::LockFileEx(h, flags, 0, 1, 0, &ov)) {
      ::CloseHandle(h);
      return FileLock{};
    }
    // The holder before may have removed the file while this one waited on it: the lock is only
    // worth something on the file the path still names.
    if (delete_pending(h)) {
      ::CloseHandle(h);
      continue;
    }
    FileLock lock;
    lock.handle_ = reinterpret_cast<std::intptr_t>(h);
    lock.path_ = path;
    return lock;
  }
}

void FileLock::release() noexcept {
  if (handle_ == kNone) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
}

void FileLock::release_and_remove() noexcept {
  if (handle_ == kNone) return;
  mark_deleted(reinterpret_cast<HANDLE>(handle_));
  release();
}

#else

FileLock FileLock::acquire(const std::filesystem::path& path, bool wait) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // A lock file made by another user, or on a volume mounted read-only, still locks.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      const int refused = errno;
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      // No lock file to open either: the reason is the one that kept it from being made.
      if (fd < 0 && errno == ENOENT) errno = refused;
    }
    if (fd < 0) throw std::runtime_error(os_error_text(errno));
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return FileLock{};
      throw std::runtime_error(os_error_text(err));
    }
    // The holder before may have removed the file while this one waited on it: the lock is only
    // worth something on the file the path still names.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      FileLock lock;
      lock.handle_ = fd;
      lock.path_ = path;
      return lock;
    }
    ::close(fd);
  }
}

void FileLock::release() noexcept {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

void FileLock::release_and_remove() noexcept {
  if (handle_ == kNone) return;
  ::unlink(path_.c_str());
  release();
}

#endif

}  // namespace sorvane
