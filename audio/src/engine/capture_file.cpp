/*
 * Writes float samples into a WAV that is kept readable while it grows, and reads them back from a
 * chosen sample. Appended samples gather in a buffer; full buffers go to the byte offset worked
 * out from the count already on disk, and a flush writes the rest, syncs, and rewrites the header
 * at offset 0. Because each write names its offset, header updates do not disturb where the next
 * samples go. The writer must be closed explicitly to keep its last samples. The reader has its
 * own descriptor and offset and does not look at the header's lengths.
 */
#include "engine/capture_file.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/file.hpp"
#include "util/os_error.hpp"

namespace sorvane {

static_assert(std::endian::native == std::endian::little, "the capture file is written as-is");

namespace {

constexpr std::size_t kBufferSamples = 16384;

std::atomic<std::uint64_t> g_size_limit{0};

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// A plain 32-bit float WAV header for `data_bytes` bytes of samples.
void header(std::uint8_t* h, std::uint16_t channels, std::uint32_t rate, std::uint64_t data_bytes) {
  // A WAV states its lengths in 32 bits; past that the header stops growing (the file still
  // holds every sample, and finalisation reads by the count it kept).
  const auto data =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes, 0xFFFFFFFFull - 36));
  std::memcpy(h, "RIFF", 4);
  // The RIFF length leaves out its own first 8 bytes, hence 44 - 8 = 36. The cap on data keeps
  // this sum within 32 bits.
  put32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 3);  // IEEE float
  put16(h + 22, channels);
  put32(h + 24, rate);
  put32(h + 28, rate * channels * 4u);
  put16(h + 32, static_cast<std::uint16_t>(channels * 4));
  put16(h + 34, 32);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data);
}

[[noreturn]] void fail(int err) {
  throw std::runtime_error(os_error_text(err));
}

}  // namespace

std::filesystem::path capture_file_path(const std::filesystem::path& take_path) {
  std::filesystem::path p = take_path;
  p.replace_extension(".capture.wav");
  return p;
}

// A channel count of 0 is taken as 1, which keeps the frame size in the header above zero.
CaptureFileWriter::CaptureFileWriter(const std::filesystem::path& path, std::uint16_t channels,
                                     std::uint32_t sample_rate)
    : channels_(channels ? channels : 1), sample_rate_(sample_rate) {
  fd_ = platform::open_file(path, platform::kWriteOnly | platform::kCreate | platform::kTruncate);
  if (fd_ < 0) fail(errno);
  buffer_.reserve(kBufferSamples);
  std::uint8_t h[kCaptureHeaderBytes];
  header(h, channels_, sample_rate_, 0);
  try {
    write_all(h, sizeof h, 0);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here.
    close_quietly();
    throw;
  }
}

// The source keeps fd_ -1: its flush() and close() then do nothing, and its append() throws.
CaptureFileWriter::CaptureFileWriter(CaptureFileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      channels_(o.channels_),
      sample_rate_(o.sample_rate_),
      buffer_(std::move(o.buffer_)),
      total_(o.total_),
      on_disk_(o.on_disk_),
      since_flush_(o.since_flush_) {}

CaptureFileWriter& CaptureFileWriter::operator=(CaptureFileWriter&& o) noexcept {
  if (this != &o) {
    close_quietly();
    fd_ = std::exchange(o.fd_, -1);
    channels_ = o.channels_;
    sample_rate_ = o.sample_rate_;
    buffer_ = std::move(o.buffer_);
    total_ = o.total_;
    on_disk_ = o.on_disk_;
    since_flush_ = o.since_flush_;
  }
  return *this;
}

CaptureFileWriter::~CaptureFileWriter() {
  close_quietly();
}

// Does not flush: samples still in buffer_ are dropped when a writer is destroyed or assigned over
// without close().
void CaptureFileWriter::close_quietly() noexcept {
  if (fd_ >= 0) platform::close_file(fd_);
  fd_ = -1;
}

void set_capture_size_limit_for_test(std::uint64_t bytes) noexcept {
  g_size_limit.store(bytes);
}

// Writes all n bytes starting at byte `at`, carrying on after short writes and interrupted calls.
// The size limit is checked first, so a refused write puts down nothing.
void CaptureFileWriter::write_all(const void* p, std::size_t n, std::uint64_t at) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  if (const std::uint64_t limit = g_size_limit.load(); limit != 0 && at + n > limit) fail(ENOSPC);
  while (n > 0) {
    const ssize_t w = platform::pwrite_file(fd_, b, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    b += w;
    at += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
}

void CaptureFileWriter::append(const float* samples, std::size_t n) {
  if (fd_ < 0) throw std::runtime_error("capture file is closed");
  // Counted in samples over all channels: 48000 Hz stereo gives 96000. A rate of 0 turns the
  // periodic flush off.
  const std::uint64_t per_flush = std::uint64_t{sample_rate_} * channels_;
  while (n > 0) {
    const std::size_t k = std::min(n, kBufferSamples - buffer_.size());
    buffer_.insert(buffer_.end(), samples, samples + k);
    samples += k;
    n -= k;
    total_ += k;
    since_flush_ += k;
    if (buffer_.size() == kBufferSamples) {
      // The count and the buffer change only after the write succeeded. After a failure the
      // samples stay buffered, and the next attempt writes them at the same offset.
      write_all(buffer_.data(), buffer_.size() * sizeof(float),
                kCaptureHeaderBytes + on_disk_ * sizeof(float));
      on_disk_ += buffer_.size();
      buffer_.clear();
    }
    // Looked at after each piece of up to 16384 samples, so a flush can come slightly late: one
    // long append at 96000 per flush reaches it after six pieces, at 98304.
    if (per_flush > 0 && since_flush_ >= per_flush) flush();
  }
}

void CaptureFileWriter::flush() {
  if (fd_ < 0) return;
  if (!buffer_.empty()) {
    write_all(buffer_.data(), buffer_.size() * sizeof(float),
              kCaptureHeaderBytes + on_disk_ * sizeof(float));
    on_disk_ += buffer_.size();
    buffer_.clear();
  }
  // The samples reach the disk before the header claims them.
  if (platform::sync_data(fd_) != 0) fail(errno);
  std::uint8_t h[kCaptureHeaderBytes];
  // States on_disk_ and not total_, so the header never claims samples that are only in memory.
  header(h, channels_, sample_rate_, on_disk_ * sizeof(float));
  write_all(h, sizeof h, 0);
  since_flush_ = 0;
}

void CaptureFileWriter::close() {
  if (fd_ < 0) return;
  try {
    flush();
    // flush() syncs before it writes the header, so this second sync is what puts the final header
    // on disk.
    if (platform::sync_data(fd_) != 0) fail(errno);
  } catch (...) {
    close_quietly();
    throw;
  }
  // fd_ is cleared before closing, so a failed close is reported once and not repeated by the
  // destructor.
  const int fd = std::exchange(fd_, -1);
  if (platform::close_file(fd) != 0) fail(errno);
}

// first_sample counts single samples, not frames: sample 1000 starts at byte 44 + 4000 = 4044.
CaptureFileReader::CaptureFileReader(const std::filesystem::path& path, std::uint64_t first_sample)
    : at_(kCaptureHeaderBytes + first_sample * sizeof(float)) {
  fd_ = platform::open_file(path, platform::kReadOnly);
  if (fd_ < 0) fail(errno);
}

CaptureFileReader::~CaptureFileReader() {
  if (fd_ >= 0) platform::close_file(fd_);
}

std::size_t CaptureFileReader::read(float* out, std::size_t max) {
  auto* b = reinterpret_cast<std::uint8_t*>(out);
  std::size_t want = max * sizeof(float);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t r = platform::pread_file(fd_, b + got, want - got, at_ + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Moves on by whole samples only: 10 bytes read return 2 samples and advance 8, and the 2 odd
  // bytes are read again next time. A read that throws leaves at_ unchanged.
  at_ += got - got % sizeof(float);
  return got / sizeof(float);
}

}  // namespace sorvane
