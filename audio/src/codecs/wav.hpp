#pragma once
// WAV files: the reader every part of the system decodes WAV files and images with, the one writer
// every WAV file the system produces goes through, and the waveform peaks of a decoded file.
//
// Reader faults are WavError, whose what() is the reader's own text ("Ill-formed WAVE file: no
// RIFF tag found", "failed to fill whole buffer", ...). The top-level operations below turn it into
// the AudioError variant "invalid WAV file: {}"; callers that wrap the text in a step of their own
// ("read WAV header: {}", "open WAV: {}") catch WavError and build their AudioError themselves.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sorvane {

// A fault of the WAV reader or writer; what() is the text alone, without any step prefix.
class WavError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class WavSampleFormat { Int, Float };

// The rates the engine can play. A file or project at any other rate is refused before its
// samples are read or converted (a 1 Hz file would grow 48,000-fold on its way to 48 kHz).
inline constexpr std::uint32_t kMinPlayableRate = 8000;
inline constexpr std::uint32_t kMaxPlayableRate = 384000;
// Throws WavError "sample rate {} Hz is outside 8000 to 384000 Hz" for a rate outside them.
void require_playable_rate(std::uint32_t rate);

// Throws WavError "WAV data would exceed 4 GiB" when `data_bytes` of samples behind a header of
// `header_bytes` would not fit the 32-bit RIFF length.
void require_wav_data_fits(std::uint64_t data_bytes, std::uint64_t header_bytes);

struct WavSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // Valid bits per sample: the extensible header's valid bits when it states them (12 or 20 in
  // a 16- or 24-bit container), else the container width (8, 16, 24 or 32 for integer files, 32
  // or 64 for float files; 64-bit floats are read as 32-bit ones).
  std::uint16_t bits_per_sample = 0;
  WavSampleFormat sample_format = WavSampleFormat::Int;
};

// What the header of a WAV file says about its data chunk.
struct WavHeader {
  WavSpec spec;
  std::uint16_t bytes_per_sample = 0;  // block_align / channels
  std::uint16_t block_align = 0;       // bytes per frame
  std::uint64_t data_offset = 0;       // byte offset of the first sample in the file or image
  // Data chunk length in bytes, as stated; for the placeholders 0 and 0xFFFFFFFF that writers
  // streaming to a pipe leave, the whole frames up to the end of the file (a stated 0 stays 0
  // when the RIFF length accounts for the whole file). A file that ends before the stated
  // length: the whole frames that are there.
  std::uint32_t data_length = 0;
  // The frames the header states when the file ends before them (see shorter_than_stated),
  // else 0.
  std::uint64_t stated_frames = 0;
  bool shorter_than_stated() const noexcept { return stated_frames > num_frames(); }
  // Samples in the data chunk, all channels together (data_length / bytes_per_sample).
  std::uint32_t num_samples() const noexcept {
    return bytes_per_sample ? data_length / bytes_per_sample : 0;
  }
  // Whole frames in the data chunk (num_samples / channels, rounded down).
  std::uint64_t num_frames() const noexcept {
    return spec.channels ? num_samples() / spec.channels : 0;
  }
};

// What every encoder checks of its WAV before it writes anything: a playable rate (AudioError
// "invalid WAV file: sample rate {} Hz is outside 8000 to 384000 Hz", the text of every other
// road a file comes in by), and that the take as the other members get it back (its frames as
// a WAV of `decoded_bytes_per_sample` bytes per sample, at the take's rate) fits a WAV file
// (AudioError "{step}: WAV data would exceed 4 GiB", `step` the encoder's text for its output).
void require_encodable(const WavHeader& header, std::uint16_t decoded_channels,
                       std::uint16_t decoded_bytes_per_sample, const char* step);

// Writes "[audio] {path}: the file is shorter than its header: {} of {} frames are there,
// reading those" when the file ends before its data chunk does; nothing otherwise. The commands
// that take in a file (its info, its load, its import) say so once each.
void log_if_shorter_than_header(const std::filesystem::path& path, const WavHeader& header);

// Sample conversions shared by every codec.
// Integer PCM to float: v / 2^(bits-1), both as 32-bit floats (full-scale negative is -1.0).
float wav_int_to_f32(std::int32_t v, std::uint16_t bits) noexcept;
// Float to 24-bit integer PCM: trunc(clamp(x, -1, 1) * 8388607) in 32-bit float; NaN gives 0.
std::int32_t f32_to_i24(float x) noexcept;

// Streaming reader over a file (behind a read buffer) or over a WAV image in memory. The header is
// parsed on construction; samples are then read in file order.
class WavReader {
 public:
  // Opens and parses the file. Failure: WavError with the system's text ("No such file or
  // directory (os error 2)"), "not a regular file" (a folder, a named pipe, a device: refused
  // before any read), or the header's text.
  static WavReader open(const std::filesystem::path& path, std::size_t buffer_size = 8192);
  // Parses an image in memory. The bytes must outlive the reader.
  static WavReader from_bytes(std::span<const std::uint8_t> bytes);

  WavReader(WavReader&&) noexcept;
  WavReader& operator=(WavReader&&) noexcept;
  ~WavReader();

  const WavHeader& header() const noexcept { return header_; }
  const WavSpec& spec() const noexcept { return header_.spec; }
  // Samples in the data chunk (all channels together) and how many have been read or skipped.
  std::uint32_t len() const noexcept { return header_.num_samples(); }
  std::uint64_t position() const noexcept { return pos_; }
  std::uint64_t remaining() const noexcept { return len() - pos_; }

  // Next sample as float: integers divided by 2^(bits-1), floats as stored. Returns false at the
  // end of the data chunk. A sample that cannot be read (I/O error, data shorter than stated)
  // throws WavError.
  bool next_f32(float& out);
  // Next sample as its signed integer value (integer files only; a float file throws "The sample
  // format differs from the destination format.", a sample wider than 32 bits "The sample has more
  // bits than the destination type.").
  bool next_i32(std::int32_t& out);
  // Next sample of a float file as stored (an integer file throws "The sample format differs from
  // the destination format.").
  bool next_raw_f32(float& out);

  // Bulk forms: read up to out.size() samples (fewer only at the end of the data chunk) and return
  // the count. A fault throws WavError; the samples read before it are in out[0..] but lost to the
  // caller, so readers that must keep them use the *_some forms.
  std::size_t read_f32(std::span<float> out);
  std::size_t read_i32(std::span<std::int32_t> out);
  // As read_f32, but a fault is reported in `error` (left empty on success) together with the
  // count of samples read before it, instead of throwing.
  std::size_t read_f32_some(std::span<float> out, std::string& error);

  // Repositions the reader at `frame` (clamped to the end of the data) by seeking to byte
  // data_offset + frame * block_align. Failure: WavError with the system's text.
  void seek_frame(std::uint64_t frame);

  // Bytes left in the source after the current position (the whole rest of the file or image,
  // not only the data chunk).
  std::uint64_t size_hint() const;

  struct Source;  // where the bytes come from (internal)

 private:
  explicit WavReader(std::unique_ptr<Source> src);
  void read_exact(std::uint8_t* dst, std::size_t n);
  std::size_t read_f32_impl(std::span<float> out, std::string* error);
  template <typename T, typename Convert>
  std::size_t read_bulk(std::span<T> out, std::string* error, Convert&& conv);

  std::unique_ptr<Source> src_;
  WavHeader header_;
  std::uint64_t pos_ = 0;
};

// Buffered writer. Layout by format:
//   integer, 8 or 16 bits and <= 2 channels: 16-byte PCM fmt chunk (44-byte header);
//   integer otherwise: 40-byte extensible fmt chunk, integer PCM sub-format (68-byte header);
//     a depth that is not a whole number of bytes (12, 20) goes in the next container size with
//     its valid bits stated, samples left-justified;
//   float (32 bits): 40-byte extensible fmt chunk, IEEE-float sub-format (68-byte header).
// The extensible channel mask has the lowest min(channels, 18) bits set. Only "RIFF", "fmt " and
// "data" are written; the two lengths are filled in by finalize(). Data that would make the file
// pass 4 GiB is refused rather than wrapped.
class WavWriter {
 public:
  // Creates or truncates the file and writes the header. Failure: WavError with the system's text,
  // or for a format the writer cannot express (0 channels, bits 0 or above 32, float not 32-bit).
  static WavWriter create(const std::filesystem::path& path, const WavSpec& spec);

  WavWriter(WavWriter&&) noexcept;
  WavWriter& operator=(WavWriter&&) noexcept;
  // Finalizes if finalize() was not called (errors are then lost).
  ~WavWriter();

  const WavSpec& spec() const noexcept { return spec_; }
  // Samples written so far (all channels together).
  std::uint64_t samples_written() const noexcept { return written_; }

  // Integer files: the value must fit the file's bits per sample, else WavError.
  void write_i32(std::int32_t v);
  void write_i32(std::span<const std::int32_t> v);
  // Float files only; stored as given.
  void write_f32(float v);
  void write_f32(std::span<const float> v);
  // 24-bit integer files: each float coded with f32_to_i24.
  void write_f32_as_i24(std::span<const float> v);

  // Writes the lengths, flushes and closes. Failure: WavError with the system's text.
  void finalize();

 private:
  WavWriter(std::FILE* f, const WavSpec& spec, std::uint32_t header_size);
  void put_bytes(const std::uint8_t* p, std::size_t n);
  void reserve_samples(std::size_t n);
  void flush_buffer();
  void close_quietly() noexcept;

  std::FILE* file_ = nullptr;
  WavSpec spec_;
  std::uint32_t header_size_ = 0;
  std::uint64_t written_ = 0;
  std::vector<std::uint8_t> buf_;
  bool finalized_ = false;
};

// A decoded WAV held in memory.
struct WavData {
  std::vector<float> samples;  // interleaved frame by frame in the file's channel order
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The result of a probe.
struct WavInfo {
  std::vector<float> peaks;
  std::vector<float> peaks_l;
  std::vector<float> peaks_r;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Decodes a WAV image. Failure: AudioError "invalid WAV file: {}" with the reader's text; a sample
// that cannot be read fails the whole decode.
WavData decode_wav_bytes(std::span<const std::uint8_t> bytes);
// Decodes a file. A file that cannot be read: AudioError "invalid WAV file: cannot read file: {}"
// with the system's text.
WavData read_wav_samples(const std::filesystem::path& path);
// Frames, overall and per-channel peaks of a file, streaming through it; errors as
// read_wav_samples.
WavInfo probe_wav_info(const std::filesystem::path& path, std::size_t n);

// n bins, each the largest absolute sample over its frames and all channels (NaN never wins).
std::vector<float> compute_peaks(const WavData& data, std::size_t n);
// (left, right): channel 0 and channel 1 (channel 0 again for mono).
std::pair<std::vector<float>, std::vector<float>> compute_channel_peaks(const WavData& data,
                                                                        std::size_t n);

}  // namespace sorvane
