#include "util/file_io.hpp"

#include <cerrno>
#include <cstddef>
#include <system_error>

#include "platform/file.hpp"

namespace sorvane {

int read_whole_file(const std::filesystem::path& path, std::string& out) {
  int fd = platform::open_file(path, platform::kReadOnly);
  if (fd < 0) return errno;
  auto fail = [fd] {
    const int e = errno;
    platform::close_file(fd);
    return e;
  };
  const auto info = platform::file_info(fd);
  if (!info) return fail();
  // Read exactly the size the file has now, into a string sized once. Only a file that grew
  // meanwhile (or one whose size the system does not report) goes on in small steps.
  out.clear();
  out.resize(static_cast<std::size_t>(info->size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = platform::read_file(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;  // shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  // The end of the file: one read into a small buffer, never a copy of what was read.
  char more[16384];
  for (;;) {
    const ssize_t n = platform::read_file(fd, more, sizeof more);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    out.append(more, static_cast<std::size_t>(n));
  }
  platform::close_file(fd);
  return 0;
}

void remove_quietly(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::filesystem::path sibling_with_extension(const std::filesystem::path& path, const char* ext) {
  std::filesystem::path p(path);
  p.replace_extension(ext);
  return p;
}

}  // namespace sorvane
