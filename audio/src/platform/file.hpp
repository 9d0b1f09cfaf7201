#pragma once
// File I/O the rest of the program asks of the system, one implementation per platform
// (file_posix.cpp, file_windows.cpp). Every call answers like its POSIX namesake: a descriptor or
// 0 on success, -1 with errno set on failure (or the errno itself where the signature says so).
// Opens are always binary and never inherited by child processes; paths are std::filesystem::path
// (wide on Windows), so any name the user gives reaches the disk unchanged.
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::platform {

enum OpenFlags : unsigned {
  kReadOnly = 0,
  kWriteOnly = 1u << 0,
  kReadWrite = 1u << 1,
  kCreate = 1u << 2,
  kTruncate = 1u << 3,
  kExclusive = 1u << 4,  // with kCreate: fails with EEXIST when the file is there
  kNoFollow = 1u << 5,   // a symbolic link at the path is refused (POSIX)
  kNonBlock = 1u << 6,   // the open itself never waits (a FIFO); reads and writes block again
  kDirectory = 1u << 7,  // a folder, opened only to flush it
};

// A file descriptor (POSIX) or C runtime descriptor over a Win32 handle opened with every share
// mode (Windows), so another handle may read, write, rename or delete it while it is open.
int open_file(const std::filesystem::path& path, unsigned flags, int mode = 0644);
int close_file(int fd);
ssize_t read_file(int fd, void* buf, std::size_t n);
ssize_t write_file(int fd, const void* buf, std::size_t n);
// Positioned reads and writes. On POSIX they leave the descriptor's offset where it was; on
// Windows too (it is put back after the transfer), so a stream over the descriptor keeps its place.
ssize_t pread_file(int fd, void* buf, std::size_t n, std::uint64_t at);
ssize_t pwrite_file(int fd, const void* buf, std::size_t n, std::uint64_t at);
// lseek: the new offset, or -1 with errno.
std::int64_t seek_file(int fd, std::int64_t offset, int whence);
// The size of an open file; nullopt (errno set) when it cannot tell. `regular` says whether it is
// a plain file (not a FIFO, device or folder).
struct FileInfo {
  std::uint64_t size = 0;
  bool regular = false;
};
std::optional<FileInfo> file_info(int fd);
// The file's data (sync_data) or data and metadata (sync_file) on the disk: 0 or -1 with errno.
int sync_file(int fd);
int sync_data(int fd);
// 0 when something is at the path (a link is followed), else the errno (ENOENT when nothing is).
int stat_path(const std::filesystem::path& path);
// Whether `path` itself is a symbolic link (on Windows also another reparse point, a junction),
// not followed.
bool is_link(const std::filesystem::path& path);
// How many names (hard links) the file at `path` has; nullopt when that cannot be asked.
std::optional<std::uint64_t> link_count(const std::filesystem::path& path);
// Creates the folder with its missing ancestors: 0 (also when it is there already) or the errno
// (something that is no folder in the way: EEXIST or ENOTDIR).
int make_dirs(const std::filesystem::path& dir);
// One name in a folder, and what it is (a link is not followed: `link` says so).
struct DirEntry {
  std::filesystem::path name;  // the name alone, without the folder
  bool folder = false;
  bool link = false;
};
// Every name in the folder but "." and "..", in no set order; nullopt with errno set when the
// folder cannot be listed. It lists that folder or none, at any length its path has.
std::optional<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir);
// Removes a file (not a folder): 0 or the errno.
int remove_file(const std::filesystem::path& path);
// The folder's entries (renames, links, new files) on the disk: 0 or the errno. A system that
// keeps them durable on its own (Windows, with write-through renames) answers 0 for any folder
// that exists.
int sync_dir(const std::filesystem::path& dir);

// A C stream: mode as for fopen ("rb", "wb", "ab", "r+b"; "e" and "b" are implied), binary and
// non-inherited always.
std::FILE* open_stream(const std::filesystem::path& path, const char* mode);

// A C stream over a descriptor from open_file (fdopen); the stream owns it from then on.
std::FILE* stream_over(int fd, const char* mode);

// Replaces `to` by `from` in one step, even while `to` is open elsewhere: 0 or the errno.
int rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames only when nothing is at `to` (EEXIST otherwise), atomically where the file system can;
// ENOSYS or EINVAL when it has no such rename (the caller decides what then).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// A second name for an existing file: 0 or the errno.
int hard_link(const std::filesystem::path& from, const std::filesystem::path& to);
// Bytes this user may still write on the volume holding `dir`; nullopt when it cannot tell.
std::optional<std::uint64_t> free_space(const std::filesystem::path& dir);

// A short text kept with the file itself (an extended attribute on POSIX, an alternate data
// stream on Windows) that travels with it through renames on the same volume. Losing it is
// harmless: writing answers the errno, reading nullopt when there is none or the volume keeps none.
int set_file_tag(const std::filesystem::path& file, const char* name, const std::string& value);
std::optional<std::string> file_tag(const std::filesystem::path& file, const char* name);

}  // namespace sorvane::platform
