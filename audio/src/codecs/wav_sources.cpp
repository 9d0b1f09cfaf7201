// Where a WAV reader's bytes come from: a file read through a buffer, or bytes in memory.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "codecs/wav_internal.hpp"
#include "platform/file.hpp"
#include "util/os_error.hpp"

namespace sorvane {

namespace {

// A view over memory the caller owns: the bytes are not copied here, so they must outlive the
// source. pos_ never passes the end, because reads are cut to what is left and seeks are clamped.
class MemSource final : public WavReader::Source {
 public:
  explicit MemSource(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::size_t read_some(std::uint8_t* dst, std::size_t n) override {
    // Cannot wrap below zero, since pos_ is at most the size.
    const std::size_t avail = bytes_.size() - static_cast<std::size_t>(pos_);
    n = std::min(n, avail);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void seek(std::uint64_t offset) override {
    // A seek past the end lands on the end, where the next read returns 0.
    pos_ = std::min<std::uint64_t>(offset, bytes_.size());
  }
  std::uint64_t offset() const override { return pos_; }
  std::uint64_t size_hint() const override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// Owns the descriptor and closes it on destruction. file_pos_ is where the descriptor stands,
// while buf_ from head_ to tail_ holds bytes already read from the file but not yet handed out.
class FileSource final : public WavReader::Source {
 public:
  FileSource(int fd, std::size_t buffer_size)
      : fd_(fd), buf_(std::max<std::size_t>(buffer_size, 64)) {}
  ~FileSource() override {
    if (fd_ >= 0) platform::close_file(fd_);
  }
  // Loops over short reads, so a count below n means the end of the file was reached; errors throw
  // instead.
  std::size_t read_some(std::uint8_t* dst, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      if (head_ == tail_) {
        // Large reads bypass the buffer.
        if (n - done >= buf_.size()) {
          const std::size_t got = raw_read(dst + done, n - done);
          if (got == 0) break;
          done += got;
          continue;
        }
        head_ = 0;
        tail_ = raw_read(buf_.data(), buf_.size());
        if (tail_ == 0) break;
      }
      const std::size_t k = std::min(n - done, tail_ - head_);
      std::memcpy(dst + done, buf_.data() + head_, k);
      head_ += k;
      done += k;
    }
    return done;
  }
  void seek(std::uint64_t offset) override {
    if (platform::seek_file(fd_, static_cast<std::int64_t>(offset), SEEK_SET) < 0)
      throw WavOsError(last_os_error_text());
    // The bytes read ahead belong to the old position, so they are dropped together with it.
    file_pos_ = offset;
    head_ = tail_ = 0;
  }
  // After a 65536-byte fill of which 12 bytes were taken, this gives 65536 - 65524 = 12.
  std::uint64_t offset() const override { return file_pos_ - (tail_ - head_); }
  std::uint64_t size_hint() const override {
    const std::int64_t end = platform::seek_file(fd_, 0, SEEK_END);
    // Goes back to file_pos_ and not offset(): the buffered bytes are still to be handed out, and
    // the next raw read must follow them.
    platform::seek_file(fd_, static_cast<std::int64_t>(file_pos_), SEEK_SET);
    return end < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(end);
  }

 private:
  std::size_t raw_read(std::uint8_t* dst, std::size_t n) {
    for (;;) {
      const ssize_t r = platform::read_file(fd_, dst, n);
      if (r >= 0) {
        file_pos_ += static_cast<std::uint64_t>(r);
        return static_cast<std::size_t>(r);
      }
      if (errno != EINTR) throw WavOsError(last_os_error_text());
    }
  }
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0, tail_ = 0;
  std::uint64_t file_pos_ = 0;
};

}  // namespace

std::unique_ptr<WavReader::Source> open_wav_file_source(const std::filesystem::path& path,
                                                        std::size_t buffer_size) {
  // Opened without waiting and looked at before the first read: a named pipe would block until
  // its writer closes, and a device never ends. Only a regular file is read.
  const int fd = platform::open_file(path, platform::kNonBlock);
  if (fd < 0) throw WavOsError(last_os_error_text());
  const auto info = platform::file_info(fd);
  if (!info || !info->regular) {
    // No FileSource owns the descriptor yet, so it is closed by hand.
    platform::close_file(fd);
    throw WavOsError("not a regular file");
  }
  return std::make_unique<FileSource>(fd, buffer_size);
}

std::unique_ptr<WavReader::Source> wav_bytes_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemSource>(bytes);
}

}  // namespace sorvane
