// File I/O on Windows: Win32 handles opened with every share mode (so a file still open can be
// renamed over or removed, as on POSIX), wrapped in C runtime descriptors so callers keep one
// integer per open file. Always binary: no text-mode translation of 0x1A or line ends.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "platform/mount_point.hpp"
#include "platform/win_error.hpp"
#include "platform/win_path.hpp"

namespace sorvane::platform {
namespace {

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

int fail_with_last_error() {
  errno = errno_from_win32(::GetLastError());
  return -1;
}

// Another program may hold a file open without delete sharing (a virus scanner, an indexer, a
// reader through the C runtime's fopen): until it closes the file, its name can be neither removed
// nor renamed over, nor can a removed name that is still open be taken again. Such readers close
// within moments, so a step refused this way is tried again for a while before its error counts.
// A folder or a read-only file in the way is no such wait: refused at once.
constexpr ULONGLONG kHeldWaitMs = 3000;

template <class Step>
int retried_while_held(const std::filesystem::path& held, Step step) {
  const ULONGLONG started = ::GetTickCount64();
  for (;;) {
    const int e = step();
    const ULONGLONG waited = ::GetTickCount64() - started;
    if (e != EACCES || waited >= kHeldWaitMs) return e;
    const DWORD attrs = ::GetFileAttributesW(win_path(held).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
      return e;
    // Each try opens the file (on Wine every try of a locked file keeps a descriptor of the
    // shared wineserver until the lock goes): tried every few milliseconds, not in a spin.
    ::Sleep(2);
  }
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
  // A read-only open opens a folder too, as open(2) does: its caller then finds no regular file
  // (instead of an access error that names no reason).
  if ((flags & kDirectory) || !(flags & (kReadWrite | kWriteOnly)))
    attrs = FILE_FLAG_BACKUP_SEMANTICS;
  if ((flags & kCreate) && !(mode & 0200)) attrs |= FILE_ATTRIBUTE_READONLY;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // never inherited
  HANDLE h = ::CreateFileW(win_path(path).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                           attrs, nullptr);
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
  if (::GetLastError() != ERROR_ACCESS_DENIED) return fail_with_last_error();
  // A folder opened for reading cannot be flushed; its entries are journaled (see sync_dir).
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return 0;
  // Flushing needs write access, which a file opened for reading (to make what another handle
  // wrote durable, as fsync allows on POSIX) lacks: a second handle to the same file with it.
  HANDLE w =
      ::ReOpenFile(h, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (w == INVALID_HANDLE_VALUE) return fail_with_last_error();
  const BOOL ok = ::FlushFileBuffers(w);
  const DWORD err = ::GetLastError();
  ::CloseHandle(w);
  if (ok) return 0;
  errno = errno_from_win32(err);
  return -1;
}

int sync_data(int fd) {
  return sync_file(fd);
}

int stat_path(const std::filesystem::path& path) {
  // Following a link, as stat does: the attributes of what the path finally names.
  HANDLE h = ::CreateFileW(win_path(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno_from_win32(::GetLastError());
  ::CloseHandle(h);
  return 0;
}

bool is_link(const std::filesystem::path& path) {
  const DWORD attrs = ::GetFileAttributesW(win_path(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::optional<std::uint64_t> link_count(const std::filesystem::path& path) {
  // The C runtime's stat answers one name for every file; the file system knows.
  HANDLE h = ::CreateFileW(win_path(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return info.nNumberOfLinks;
}

std::optional<bool> is_mount_point(const std::filesystem::path& path) {
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  std::wstring full(32768, L'\0');
  const DWORD n =
      ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return std::nullopt;
  full.resize(n);
  if (full.back() != L'\\') full += L'\\';
  std::wstring volume(32768, L'\0');
  if (!::GetVolumePathNameW(full.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
    return std::nullopt;
  volume.resize(std::wcslen(volume.c_str()));
  // The volume's own path is the folder itself only where a volume is mounted.
  return ::CompareStringOrdinal(volume.c_str(), -1, full.c_str(), -1, TRUE) == CSTR_EQUAL;
}

int remove_file(const std::filesystem::path& path) {
  // A file that is still open elsewhere (with delete sharing) goes at once from its folder's view
  // on current systems, as unlink does.
  return retried_while_held(path, [&] {
    return ::DeleteFileW(win_path(path).c_str()) ? 0 : errno_from_win32(::GetLastError());
  });
}

int make_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  const DWORD attrs = ::GetFileAttributesW(win_path(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 0 : EEXIST;
  // The ancestors first, up to one that is there (a drive's root always is, or none is).
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && parent.relative_path() != std::filesystem::path()) {
    // An ancestor that is a file is "not a directory", as on POSIX; EEXIST is for `dir` itself.
    if (const int e = make_dirs(parent)) return e == EEXIST ? ENOTDIR : e;
  }
  if (::CreateDirectoryW(win_path(dir).c_str(), nullptr)) return 0;
  const DWORD err = ::GetLastError();
  // Made meanwhile by another: a folder there is what was asked.
  if (err == ERROR_ALREADY_EXISTS) {
    const DWORD now = ::GetFileAttributesW(win_path(dir).c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  }
  return errno_from_win32(err);
}

std::optional<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir) {
  // The pattern is the folder's own path and "*" (never a path the C runtime cut to MAX_PATH,
  // which lists the current folder instead).
  std::wstring pattern = win_path(dir.empty() ? std::filesystem::path(L".") : dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, 0);
  std::vector<DirEntry> out;
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // An empty folder (a drive's root has no "." to find).
    if (err == ERROR_FILE_NOT_FOUND) return out;
    errno = errno_from_win32(err);
    return std::nullopt;
  }
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back({std::filesystem::path(name),
                   (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                   (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
  } while (::FindNextFileW(h, &data));
  const DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) {
    errno = errno_from_win32(err);
    return std::nullopt;
  }
  return out;
}

int sync_dir(const std::filesystem::path& dir) {
  // NTFS journals its folder entries and every rename here is write-through; flushing a folder
  // handle needs write access to it, which a user's folder may not grant. So: the folder must
  // exist, and a flush is tried where it is allowed.
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(L".") : dir;
  HANDLE h = ::CreateFileW(win_path(d).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD attrs = ::GetFileAttributesW(win_path(d).c_str());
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

namespace {

// Renames the open `from` onto `to` with the file system's POSIX semantics: the name is replaced
// even while another handle (with delete sharing) holds the old file open, which keeps what it
// read. False when the system has no such rename (then the caller's MoveFileEx decides).
bool posix_rename(const std::filesystem::path& from, const std::filesystem::path& to, DWORD& err) {
  HANDLE h = ::CreateFileW(win_path(from).c_str(), DELETE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = ::GetLastError();
    return true;
  }
  const std::wstring target = win_path(to);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = 0x1 /* REPLACE_IF_EXISTS */ | 0x2 /* POSIX_SEMANTICS */;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  const BOOL ok = ::SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), info,
                                               static_cast<DWORD>(buf.size()));
  err = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (ok) return true;
  return !(err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED ||
           err == ERROR_INVALID_FUNCTION || err == ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace

// A system whose rename cannot replace a file that is open (older Windows, Wine) can still rename
// that open file away (it was opened with delete sharing): the old file moves to a name of its
// own, the new one takes the name, and the old one is deleted (gone once its last handle closes).
// Between the two moves the name is missing for an instant; a reader then finds the store's
// backup, as after a crash between its own steps.
static int replace_busy(const std::filesystem::path& from, const std::filesystem::path& to) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path aside = to;
  aside += L".replaced-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter.fetch_add(1));
  if (!::MoveFileExW(win_path(to).c_str(), win_path(aside).c_str(), MOVEFILE_WRITE_THROUGH))
    return errno_from_win32(::GetLastError());
  if (!::MoveFileExW(win_path(from).c_str(), win_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::MoveFileExW(win_path(aside).c_str(), win_path(to).c_str(), MOVEFILE_WRITE_THROUGH);
    return errno_from_win32(err);
  }
  ::DeleteFileW(win_path(aside).c_str());
  return 0;
}

static int rename_replace_once(const std::filesystem::path& from, const std::filesystem::path& to,
                               bool move_aside) {
  DWORD err = 0;
  if (!posix_rename(from, to, err)) {
    if (::MoveFileExW(win_path(from).c_str(), win_path(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return 0;
    err = ::GetLastError();
  }
  if (err == 0) return 0;
  if (move_aside && (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) &&
      ::GetFileAttributesW(win_path(to).c_str()) != INVALID_FILE_ATTRIBUTES &&
      ::GetFileAttributesW(win_path(from).c_str()) != INVALID_FILE_ATTRIBUTES)
    return replace_busy(from, to);
  return errno_from_win32(err);
}

int rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The atomic rename is tried alone first: a reader that closes the file soon lets it through,
  // and only one that keeps it open longer meets the moment without the name.
  const ULONGLONG atomic_until = ::GetTickCount64() + kHeldWaitMs * 2 / 3;
  return retried_while_held(
      to, [&] { return rename_replace_once(from, to, ::GetTickCount64() >= atomic_until); });
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists, checked and done in one
  // step by the file system; without MOVEFILE_COPY_ALLOWED it never falls back to a copy. A file
  // held open without delete sharing (a player, an indexer) cannot move until it is let go.
  return retried_while_held(from, [&] {
    return ::MoveFileExW(win_path(from).c_str(), win_path(to).c_str(), MOVEFILE_WRITE_THROUGH)
               ? 0
               : errno_from_win32(::GetLastError());
  });
}

int hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return retried_while_held(from, [&] {
    return ::CreateHardLinkW(win_path(to).c_str(), win_path(from).c_str(), nullptr)
               ? 0
               : errno_from_win32(::GetLastError());
  });
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& dir) {
  ULARGE_INTEGER avail{};
  if (!::GetDiskFreeSpaceExW(win_path(dir).c_str(), &avail, nullptr, nullptr)) return std::nullopt;
  return avail.QuadPart;
}

namespace {

std::filesystem::path stream_path(const std::filesystem::path& file, const char* name) {
  std::wstring p = win_path(file);
  p += L':';
  for (const char* c = name; *c; ++c) p += static_cast<wchar_t>(*c);  // names are ASCII
  return std::filesystem::path(p);
}

// Whether two open handles are one file (a stream of a file is that file: same volume, same
// file index). A volume without streams either refuses the stream's name or, as Wine's folders
// do, makes a file of its own called "<file>:<name>" beside it, which travels with no rename.
bool same_file(int a, int b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  return ::GetFileInformationByHandle(handle_of(a), &ia) &&
         ::GetFileInformationByHandle(handle_of(b), &ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace

int set_file_tag(const std::filesystem::path& file, const char* name, const std::string& value) {
  const int base = open_file(file, kReadOnly);
  if (base < 0) return errno;
  const std::filesystem::path stream = stream_path(file, name);
  const int fd = open_file(stream, kWriteOnly | kCreate | kTruncate);
  if (fd < 0) {
    const int err = errno;
    close_file(base);
    return err;
  }
  int rc = 0;
  if (!same_file(base, fd)) {
    close_file(fd);
    close_file(base);
    ::DeleteFileW(stream.c_str());  // the file of its own just made beside it
    return ENOTSUP;
  }
  close_file(base);
  if (write_file(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size()))
    rc = errno ? errno : EIO;
  close_file(fd);
  return rc;
}

std::optional<std::string> file_tag(const std::filesystem::path& file, const char* name) {
  const int base = open_file(file, kReadOnly);
  if (base < 0) return std::nullopt;
  const int fd = open_file(stream_path(file, name), kReadOnly);
  if (fd < 0 || !same_file(base, fd)) {
    if (fd >= 0) close_file(fd);
    close_file(base);
    return std::nullopt;
  }
  close_file(base);
  char buf[512];
  const ssize_t n = read_file(fd, buf, sizeof buf);
  close_file(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace sorvane::platform
