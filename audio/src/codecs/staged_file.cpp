#include "codecs/staged_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace sorvane {

StagedFile::StagedFile(std::string destination) : destination_(std::move(destination)) {}

StagedFile::~StagedFile() {
  discard();
}

int StagedFile::open(std::size_t buffer_size) {
  static std::atomic<unsigned> counter{0};
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_ = destination_ + ".part-" + std::to_string(::getpid()) + "-" +
            std::to_string(counter.fetch_add(1));
    fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int e = errno;
    temp_.clear();
    return e;
  }
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    const int e = errno;
    ::close(fd);
    ::unlink(temp_.c_str());
    temp_.clear();
    return e;
  }
  buffer_ = static_cast<char*>(std::malloc(buffer_size));
  if (buffer_) std::setvbuf(file_, buffer_, _IOFBF, buffer_size);
  return 0;
}

int StagedFile::commit() {
  if (!file_) return EBADF;
  int e = 0;
  if (std::fflush(file_) != 0) e = errno;
  if (std::fclose(std::exchange(file_, nullptr)) != 0 && e == 0) e = errno;
  std::free(std::exchange(buffer_, nullptr));
  if (e == 0 && std::rename(temp_.c_str(), destination_.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(temp_.c_str());
  }
  temp_.clear();
  return e;
}

void StagedFile::discard() noexcept {
  if (file_) std::fclose(std::exchange(file_, nullptr));
  std::free(std::exchange(buffer_, nullptr));
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace sorvane
