/*
 * Output goes to a temporary file in the destination's own directory, and a rename then puts it in
 * place. Callers run open(), write through file(), then commit(); an object destroyed before
 * commit() closes and deletes its temporary file.
 */
#include "codecs/staged_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/file.hpp"
#include "platform/process.hpp"

namespace sorvane {

StagedFile::StagedFile(std::filesystem::path destination) : destination_(std::move(destination)) {}

StagedFile::~StagedFile() {
  discard();
}

int StagedFile::open(std::size_t buffer_size) {
  static std::atomic<unsigned> counter{0};
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_ = destination_;
    // The process id separates concurrent processes and the counter separates objects within one:
    // out.wav.part-41-0, then out.wav.part-41-1.
    temp_ += ".part-" + std::to_string(platform::process_id()) + "-" +
             std::to_string(counter.fetch_add(1));
    fd = platform::open_file(temp_, platform::kWriteOnly | platform::kCreate | platform::kExclusive,
                             0666);
    // Only a name already taken earns another attempt.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int e = errno;
    temp_.clear();
    return e;
  }
  file_ = platform::stream_over(fd, "wb");
  if (!file_) {
    // Saved first, since the cleanup calls may overwrite errno.
    const int e = errno;
    platform::close_file(fd);
    platform::remove_file(temp_);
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
  // The stream uses this buffer until fclose returns, so it is freed only afterwards.
  std::free(std::exchange(buffer_, nullptr));
  if (e == 0) e = platform::rename_replace(temp_, destination_);
  if (e != 0) {
    platform::remove_file(temp_);
  }
  // An empty path leaves the destructor's discard() nothing to remove.
  temp_.clear();
  return e;
}

void StagedFile::discard() noexcept {
  if (file_) std::fclose(std::exchange(file_, nullptr));
  std::free(std::exchange(buffer_, nullptr));
  if (!temp_.empty()) platform::remove_file(temp_);
  temp_.clear();
}

}  // namespace sorvane
