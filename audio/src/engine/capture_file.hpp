#pragma once
// The capture file of a recording in progress: a 32-bit float WAV in the recordings folder, beside
// where the take file will be, that the drain thread appends to as it goes. Every second of audio
// (and at the end) the writer syncs what it wrote to disk and only then writes the lengths into
// the header, so a file left behind by a crash or a power loss is a readable WAV holding every
// sample up to its last flushed second. Take finalisation reads it back and then removes it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace sorvane {

// The capture file beside the take file "<take id>.wav": "<take id>.capture.wav".
std::filesystem::path capture_file_path(const std::filesystem::path& take_path);

class CaptureFileWriter {
 public:
  CaptureFileWriter() = default;
  // Creates (or truncates) the file and writes a header stating no samples. Throws
  // std::runtime_error with the system's message.
  CaptureFileWriter(const std::filesystem::path& path, std::uint16_t channels,
                    std::uint32_t sample_rate);
  CaptureFileWriter(CaptureFileWriter&& o) noexcept;
  CaptureFileWriter& operator=(CaptureFileWriter&& o) noexcept;
  ~CaptureFileWriter();

  // Appends samples; every `sample_rate` frames the file is flushed. Throws std::runtime_error.
  void append(const float* samples, std::size_t n);
  // Writes out what is buffered, syncs it, then the header's lengths. Throws std::runtime_error.
  void flush();
  // Flushes and closes. Throws std::runtime_error.
  void close();

  std::uint64_t samples_written() const noexcept { return total_; }
  // Samples handed to the file system (after a failed write: all the file holds for certain).
  std::uint64_t samples_on_disk() const noexcept { return on_disk_; }
  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  void write_all(const void* p, std::size_t n, std::uint64_t at);
  void close_quietly() noexcept;

  int fd_ = -1;
  std::uint16_t channels_ = 1;
  std::uint32_t sample_rate_ = 0;
  std::vector<float> buffer_;      // samples not yet written
  std::uint64_t total_ = 0;        // samples appended
  std::uint64_t on_disk_ = 0;      // samples written to the file
  std::uint64_t since_flush_ = 0;  // samples appended since the last flush
};

// Reads the samples of a capture file back in order, from a given sample on.
class CaptureFileReader {
 public:
  // Throws std::runtime_error with the system's message.
  CaptureFileReader(const std::filesystem::path& path, std::uint64_t first_sample);
  ~CaptureFileReader();
  CaptureFileReader(const CaptureFileReader&) = delete;
  CaptureFileReader& operator=(const CaptureFileReader&) = delete;

  // Up to `max` samples into `out`; 0 at the end. Throws std::runtime_error.
  std::size_t read(float* out, std::size_t max);

 private:
  int fd_ = -1;
  std::uint64_t at_ = 0;  // byte offset of the next sample
};

// Test seam: while set (non-zero), a write that would take the capture file past this many bytes
// fails as a full disk does (ENOSPC). 0 ends it.
void set_capture_size_limit_for_test(std::uint64_t bytes) noexcept;

// Size of the header both write and read.
inline constexpr std::size_t kCaptureHeaderBytes = 44;

}  // namespace sorvane
