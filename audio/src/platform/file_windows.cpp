// File I/O on Windows: Win32 handles opened with every share mode (so a file still open can be
// renamed over or removed, as on POSIX), wrapped in C runtime descriptors so callers keep one
// integer per open file. Always binary: no text-mode translation of 0x1A or line ends.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file.hpp"
#include "platform/win_error.hpp"

namespace sorvane::platform {
namespace {

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

int fail_with_last_error() {
  errno = errno_from_win32(::GetLastError());
  return -1;
}

}  // namespace

int open_file(const std::filesystem::path& path, unsigned flags, int mode) {
  DWORD access = GENERIC_READ;
  int crt = _O_BINARY | _O_NOINHERIT;
  if (flags & kReadWrite) {
    access = GENERIC_READ | GENERIC_WRITE;
    crt |= _O_RDWR;
  } else if (flags & kWriteOnly) {
    access = GENERIC_WRITE;
    crt |= _O_WRONLY;
  } else {
    crt |= _O_RDONLY;
  }
  DWORD disposition = OPEN_EXISTING;
  if ((flags & kCreate) && (flags & kExclusive))
    disposition = CREATE_NEW;
  else if ((flags & kCreate) && (flags & kTruncate))
    disposition = CREATE_ALWAYS;
  else if (flags & kCreate)
    disposition = OPEN_ALWAYS;
  else if (flags & kTruncate)
    disposition = TRUNCATE_EXISTING;
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  if (flags & kDirectory) attrs = FILE_FLAG_BACKUP_SEMANTICS;
  if ((flags & kCreate) && !(mode & 0200)) attrs |= FILE_ATTRIBUTE_READONLY;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // never inherited
  HANDLE h =
      ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &sa, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
  if (flags & kNoFollow) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ::CloseHandle(h);
      errno = ELOOP;
      return -1;
    }
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    ::CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

int close_file(int fd) {
  return ::_close(fd);
}

ssize_t read_file(int fd, void* buf, std::size_t n) {
  DWORD got = 0;
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(handle_of(fd), buf, want, &got, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail_with_last_error();
  }
  return static_cast<ssize_t>(got);
}

ssize_t write_file(int fd, const void* buf, std::size_t n) {
  DWORD put = 0;
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::WriteFile(handle_of(fd), buf, want, &put, nullptr)) return fail_with_last_error();
  return static_cast<ssize_t>(put);
}

namespace {

// A transfer at an offset through OVERLAPPED, which on a synchronous handle also moves the file
// pointer: it is put back, as pread and pwrite leave it.
template <class Op>
ssize_t at_offset(int fd, std::uint64_t at, Op op) {
  HANDLE h = handle_of(fd);
  LARGE_INTEGER zero{}, here{};
  if (!::SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return fail_with_last_error();
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD done = 0;
  const BOOL ok = op(h, &ov, &done);
  const DWORD err = ::GetLastError();
  ::SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  if (!ok) {
    if (err == ERROR_HANDLE_EOF) return 0;
    errno = errno_from_win32(err);
    return -1;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t pread_file(int fd, void* buf, std::size_t n, std::uint64_t at) {
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  return at_offset(fd, at, [&](HANDLE h, OVERLAPPED* ov, DWORD* done) {
    return ::ReadFile(h, buf, want, done, ov);
  });
}

ssize_t pwrite_file(int fd, const void* buf, std::size_t n, std::uint64_t at) {
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  return at_offset(fd, at, [&](HANDLE h, OVERLAPPED* ov, DWORD* done) {
    return ::WriteFile(h, buf, want, done, ov);
  });
}

std::int64_t seek_file(int fd, std::int64_t offset, int whence) {
  LARGE_INTEGER to{}, now{};
  to.QuadPart = offset;
  const DWORD method = whence == SEEK_END   ? FILE_END
                       : whence == SEEK_CUR ? FILE_CURRENT
                                            : FILE_BEGIN;
  if (!::SetFilePointerEx(handle_of(fd), to, &now, method)) return fail_with_last_error();
  return now.QuadPart;
}

std::optional<FileInfo> file_info(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return std::nullopt;
  }
  if (::GetFileType(h) != FILE_TYPE_DISK) return FileInfo{0, false};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    fail_with_last_error();
    return std::nullopt;
  }
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return FileInfo{(std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow, !folder};
}

int sync_file(int fd) {
  HANDLE h = handle_of(fd);
  if (::FlushFileBuffers(h)) return 0;
  // A folder opened for reading cannot be flushed; its entries are journaled (see sync_dir).
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetLastError() == ERROR_ACCESS_DENIED && ::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return 0;
  return fail_with_last_error();
}

int sync_data(int fd) {
  return sync_file(fd);
}

int stat_path(const std::filesystem::path& path) {
  // Following a link, as stat does: the attributes of what the path finally names.
  HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno_from_win32(::GetLastError());
  ::CloseHandle(h);
  return 0;
}

int remove_file(const std::filesystem::path& path) {
  // A file that is still open elsewhere (with delete sharing) goes at once from its folder's view
  // on current systems, as unlink does.
  if (::DeleteFileW(path.c_str())) return 0;
  return errno_from_win32(::GetLastError());
}

int sync_dir(const std::filesystem::path& dir) {
  // NTFS journals its folder entries and every rename here is write-through; flushing a folder
  // handle needs write access to it, which a user's folder may not grant. So: the folder must
  // exist, and a flush is tried where it is allowed.
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(L".") : dir;
  HANDLE h = ::CreateFileW(d.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD attrs = ::GetFileAttributesW(d.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return errno_from_win32(::GetLastError());
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ENOTDIR;
  }
  ::FlushFileBuffers(h);
  ::CloseHandle(h);
  return 0;
}

std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
  const bool plus = std::strchr(mode, '+') != nullptr;
  unsigned flags = 0;
  std::string m;
  switch (mode[0]) {
    case 'r':
      flags = plus ? kReadWrite : kReadOnly;
      m = plus ? "r+b" : "rb";
      break;
    case 'w':
      flags = (plus ? kReadWrite : kWriteOnly) | kCreate | kTruncate;
      m = plus ? "w+b" : "wb";
      break;
    case 'a':
      flags = (plus ? kReadWrite : kWriteOnly) | kCreate;
      m = plus ? "a+b" : "ab";
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  if (std::strchr(mode, 'x')) flags |= kExclusive;
  const int fd = open_file(path, flags);
  if (fd < 0) return nullptr;
  if (mode[0] == 'a') ::_lseeki64(fd, 0, SEEK_END);
  std::FILE* f = ::_fdopen(fd, m.c_str());
  if (f == nullptr) ::_close(fd);
  return f;
}

std::FILE* stream_over(int fd, const char* mode) {
  std::string m(mode);
  if (m.find('b') == std::string::npos) m += 'b';
  return ::_fdopen(fd, m.c_str());
}

int rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  return errno_from_win32(::GetLastError());
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists, checked and done in one
  // step by the file system; without MOVEFILE_COPY_ALLOWED it never falls back to a copy.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  return errno_from_win32(::GetLastError());
}

int hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return 0;
  return errno_from_win32(::GetLastError());
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& dir) {
  ULARGE_INTEGER avail{};
  if (!::GetDiskFreeSpaceExW(dir.c_str(), &avail, nullptr, nullptr)) return std::nullopt;
  return avail.QuadPart;
}

namespace {

std::filesystem::path stream_path(const std::filesystem::path& file, const char* name) {
  std::wstring p = file.native();
  p += L':';
  for (const char* c = name; *c; ++c) p += static_cast<wchar_t>(*c);  // names are ASCII
  return std::filesystem::path(p);
}

}  // namespace

int set_file_tag(const std::filesystem::path& file, const char* name, const std::string& value) {
  const int fd = open_file(stream_path(file, name), kWriteOnly | kCreate | kTruncate);
  if (fd < 0) return errno;
  int rc = 0;
  if (write_file(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size()))
    rc = errno ? errno : EIO;
  close_file(fd);
  return rc;
}

std::optional<std::string> file_tag(const std::filesystem::path& file, const char* name) {
  const int fd = open_file(stream_path(file, name), kReadOnly);
  if (fd < 0) return std::nullopt;
  char buf[512];
  const ssize_t n = read_file(fd, buf, sizeof buf);
  close_file(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace sorvane::platform
