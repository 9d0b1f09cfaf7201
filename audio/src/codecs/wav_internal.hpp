#pragma once
// Internal to the WAV code: where a reader's bytes come from, what the reader and the writer both
// name, and an I/O fault of the file underneath (as opposed to a fault of its contents), which the
// whole-file readers report as "cannot read file: {}".
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "codecs/wav.hpp"

namespace sorvane {

class WavOsError : public WavError {
 public:
  using WavError::WavError;
};

struct WavReader::Source {
  virtual ~Source() = default;
  // Copies up to n bytes; returns the count (0 at end). I/O faults throw WavOsError.
  virtual std::size_t read_some(std::uint8_t* dst, std::size_t n) = 0;
  virtual void seek(std::uint64_t offset) = 0;
  virtual std::uint64_t offset() const = 0;
  // Total size when known cheaply, else max.
  virtual std::uint64_t size_hint() const = 0;
};

// A regular file, opened for reading through a buffer of `buffer_size` bytes; anything else (a
// named pipe, a device) is refused with WavOsError.
std::unique_ptr<WavReader::Source> open_wav_file_source(const std::filesystem::path& path,
                                                        std::size_t buffer_size);
// Bytes in memory, which must outlive the source.
std::unique_ptr<WavReader::Source> wav_bytes_source(std::span<const std::uint8_t> bytes);

inline constexpr const char* kFormatDiffersText =
    "The sample format differs from the destination format.";

inline constexpr std::array<std::uint8_t, 16> kSubtypePcm = {
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
inline constexpr std::array<std::uint8_t, 16> kSubtypeFloat = {
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace sorvane
