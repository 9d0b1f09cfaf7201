/*
 * Performs the steps of a durable save, each asking the installed fault hook first and going to
 * the platform layer only when it answers 0. Results come back as errno values, 0 for success. The
 * hook sits in one process-wide slot that ScopedFaultHook swaps on construction and puts back on
 * destruction.
 */
#include "util/store_fs.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/file.hpp"

namespace sorvane::store_fs {
namespace {

FaultHook& hook() {
  static FaultHook h;
  return h;
}

// An empty hook counts as 0, so with none installed the real step runs.
int injected(Op op) {
  const FaultHook& h = hook();
  return h ? h(op) : 0;
}

}  // namespace

const char* op_name(Op op) noexcept {
  switch (op) {
    case Op::MakeDirs:
      return "mkdirs";
    case Op::Open:
      return "open";
    case Op::Write:
      return "write";
    case Op::Fsync:
      return "fsync";
    case Op::Close:
      return "close";
    case Op::Stat:
      return "stat";
    case Op::Unlink:
      return "unlink";
    case Op::Link:
      return "link";
    case Op::Rename:
      return "rename";
    case Op::OpenDir:
      return "open dir";
    case Op::FsyncDir:
      return "fsync dir";
  }
  return "?";
}

ScopedFaultHook::ScopedFaultHook(FaultHook h) : previous_(std::exchange(hook(), std::move(h))) {}
ScopedFaultHook::~ScopedFaultHook() {
  // Nested scopes must end in reverse order of creation, or a stale hook is put back.
  hook() = std::move(previous_);
}

int make_dirs(const std::filesystem::path& dir) {
  if (int e = injected(Op::MakeDirs)) return e;
  return platform::make_dirs(dir);
}

int write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  if (int e = injected(Op::Open)) return e;
  int fd =
      platform::open_file(path, platform::kWriteOnly | platform::kCreate | platform::kTruncate);
  if (fd < 0) return errno;
  // The error is passed by value, so it is read from errno before closing can overwrite it.
  auto fail = [fd](int e) {
    platform::close_file(fd);
    return e;
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    if (int e = injected(Op::Write)) return fail(e);
    ssize_t n = platform::write_file(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may be partial: if 4 of 10 bytes go out, the next round sends the remaining 6.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (int e = injected(Op::Fsync)) return fail(e);
  if (platform::sync_file(fd) != 0) return fail(errno);
  if (int e = injected(Op::Close)) return fail(e);
  // Does not go through fail(), which would close the same descriptor a second time.
  if (platform::close_file(fd) != 0) return errno;
  return 0;
}

int stat_exists(const std::filesystem::path& path) {
  if (int e = injected(Op::Stat)) return e;
  return platform::stat_path(path);
}

int unlink_file(const std::filesystem::path& path) {
  if (int e = injected(Op::Unlink)) return e;
  return platform::remove_file(path);
}

int link_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int e = injected(Op::Link)) return e;
  return platform::hard_link(from, to);
}

int rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int e = injected(Op::Rename)) return e;
  return platform::rename_replace(from, to);
}

int sync_dir(const std::filesystem::path& dir) {
  if (int e = injected(Op::OpenDir)) return e;
  int fd = platform::open_file(dir, platform::kDirectory);
  if (fd < 0) return errno;
  int rc = 0;
  if (int e = injected(Op::FsyncDir)) {
    rc = e;
  } else if (platform::sync_file(fd) != 0) {
    rc = errno;
  }
  // Reached after a failed sync too, with the error already kept in rc.
  platform::close_file(fd);
  return rc;
}

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // "a.json" gives "." and "d/a.json" gives "d".
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace sorvane::store_fs
