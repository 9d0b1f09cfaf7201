// File I/O on POSIX systems: thin wrappers over the system calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/file.hpp"
#include "platform/mount_point.hpp"

namespace sorvane::platform {

int open_file(const std::filesystem::path& path, unsigned flags, int mode) {
  // Set in the open itself, so a child started by another thread cannot inherit the descriptor in
  // between.
  int f = O_CLOEXEC;
  // kReadOnly is 0 and cannot be tested as a bit, so it is what remains; kReadWrite wins when both
  // write bits are set.
  if (flags & kReadWrite)
    f |= O_RDWR;
  else if (flags & kWriteOnly)
    f |= O_WRONLY;
  else
    f |= O_RDONLY;
  if (flags & kCreate) f |= O_CREAT;
  if (flags & kTruncate) f |= O_TRUNC;
  if (flags & kExclusive) f |= O_EXCL;
  if (flags & kNoFollow) f |= O_NOFOLLOW;
  if (flags & kDirectory) f |= O_DIRECTORY;
  if (flags & kNonBlock) f |= O_NONBLOCK;
  const int fd = ::open(path.c_str(), f, mode);
  if (fd >= 0 && (flags & kNonBlock)) {
    // Only the open was not to wait; the reads that follow block as usual.
    const int now = ::fcntl(fd, F_GETFL);
    if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  }
  return fd;
}

int close_file(int fd) {
  return ::close(fd);
}

ssize_t read_file(int fd, void* buf, std::size_t n) {
  // One call's result as it is: the count may be short of n, and 0 means end of file.
  return ::read(fd, buf, n);
}

ssize_t write_file(int fd, const void* buf, std::size_t n) {
  return ::write(fd, buf, n);
}

ssize_t pread_file(int fd, void* buf, std::size_t n, std::uint64_t at) {
  return ::pread(fd, buf, n, static_cast<off_t>(at));
}

ssize_t pwrite_file(int fd, const void* buf, std::size_t n, std::uint64_t at) {
  return ::pwrite(fd, buf, n, static_cast<off_t>(at));
}

std::int64_t seek_file(int fd, std::int64_t offset, int whence) {
  return ::lseek(fd, static_cast<off_t>(offset), whence);
}

std::optional<FileInfo> file_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // For a folder or device the size is whatever fstat reports, so it means file length only where
  // regular is true.
  return FileInfo{static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0), S_ISREG(st.st_mode)};
}

int sync_file(int fd) {
  return ::fsync(fd);
}

int sync_data(int fd) {
  // Also writes the metadata needed to read the data back, such as a new size, but may leave out
  // timestamps.
  return ::fdatasync(fd);
}

int stat_path(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

bool is_link(const std::filesystem::path& path) {
  struct stat st;
  // A path that cannot be examined, a missing one included, answers false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::uint64_t> link_count(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_nlink);
}

std::optional<bool> is_mount_point(const std::filesystem::path& path) {
#ifdef STATX_ATTR_MOUNT_ROOT
  // The kernel says so itself (a bind mount of a folder of the same file system included, which
  // has its parent's device).
  struct statx sx;
  // The mask says whether this attribute is reported at all. Without that test a clear bit would
  // pass for "no mount point"; instead the device comparison below decides.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  struct stat here, parent;
  if (::stat(path.c_str(), &here) != 0) return std::nullopt;
  if (::stat((path / "..").c_str(), &parent) != 0) return std::nullopt;
  // Another device than its parent's, or the root folder (its own parent).
  return here.st_dev != parent.st_dev || here.st_ino == parent.st_ino;
}

int remove_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int make_dirs(const std::filesystem::path& dir) {
  // create_directories reports an error for an empty path, which here stands for the current
  // folder.
  if (dir.empty()) return 0;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return ec.value();
}

std::optional<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must be 0 before the call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, e->d_type == DT_DIR, e->d_type == DT_LNK};
    // Some file systems do not fill in d_type, so the entry itself is asked, links not followed.
    // If that fails, the name is still listed with both flags false.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.folder = S_ISDIR(st.st_mode);
        entry.link = S_ISLNK(st.st_mode);
      }
    }
    out.push_back(std::move(entry));
    // The work on this entry may have left an errno behind, which would turn a normal end into a
    // failure.
    errno = 0;
  }
  // Saved before closedir can overwrite it. A failure partway drops the names gathered so far, so
  // a partial list is not taken for a whole one.
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    errno = err;
    return std::nullopt;
  }
  return out;
}

int sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The errno is taken before close can change it.
  const int rc = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  return rc;
}

std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
  std::string m(mode);
  // The 'e' asks fopen for close-on-exec: "rb" becomes "rbe".
  if (m.find('e') == std::string::npos) m += 'e';
  return std::fopen(path.c_str(), m.c_str());
}

std::FILE* stream_over(int fd, const char* mode) {
  // When fdopen fails the descriptor stays open and is still the caller's to close.
  return ::fdopen(fd, mode);
}

int rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Works within one file system only; across two it answers EXDEV and copies nothing.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
  // The kernel checks and renames in one step, so no file can appear at the target in between, as
  // it could after a separate stat.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                          : errno;
#else
  (void)from;
  (void)to;
  return ENOSYS;
#endif
}

int hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for privileged users and counts in f_frsize units: 1000
  // blocks of 4096 are 4096000 bytes. Widening first keeps the product in 64 bits.
  return std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
}

int set_file_tag(const std::filesystem::path& file, const char* name, const std::string& value) {
  // Extended attributes need a namespace, and "user." is the one open to ordinary processes. The
  // flags value 0 below creates the attribute or replaces it.
  const std::string attr = std::string("user.") + name;
  return ::setxattr(file.c_str(), attr.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

std::optional<std::string> file_tag(const std::filesystem::path& file, const char* name) {
  const std::string attr = std::string("user.") + name;
  char buf[512];
  // A value longer than 512 bytes fails with ERANGE and so reads as no tag, not as a cut one. No
  // terminator is added, so n gives the length.
  const ssize_t n = ::getxattr(file.c_str(), attr.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace sorvane::platform
