// Writing WAV files: the plain or extensible header, the samples through one buffer, and the
// lengths filled in at the end.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "codecs/wav.hpp"
#include "codecs/wav_internal.hpp"
#include "platform/file.hpp"
#include "util/os_error.hpp"

namespace sorvane {

// Scales by 8388607 on both sides, so -1.0 gives -8388607 and -8388608 never occurs; 0.5 gives
// 4194303.5, cut to 4194303. NaN is caught first because clamp would let it through and its
// conversion to an integer is undefined.
std::int32_t f32_to_i24(float x) noexcept {
  if (std::isnan(x)) return 0;
  const float c = std::clamp(x, -1.0f, 1.0f);
  return static_cast<std::int32_t>(c * 8388607.0f);  // truncates toward zero, in range
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

constexpr std::size_t kWriteBuffer = 64 * 1024;

// Stores the low byte first whatever the host's byte order, as RIFF fields require.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bits of the container that holds a sample of `bits` valid bits: the next whole byte.
unsigned container_bits(unsigned bits) {
  // 12 bits give 19 / 8 = 2 bytes, so 16; 16 bits give 23 / 8 = 2 bytes, so 16 again.
  return (bits + 7u) / 8u * 8u;
}

// Valid bits fewer than the container's (12 in 16, 20 in 24) can only be said by the extensible
// form.
bool uses_extensible(const WavSpec& s) {
  // The plain header is thus left to integer mono or stereo at exactly 8 or 16 bits.
  return s.sample_format == WavSampleFormat::Float || s.bits_per_sample > 16 || s.channels > 2 ||
         container_bits(s.bits_per_sample) != s.bits_per_sample;
}

}  // namespace

// Takes over the stream. The reserve covers the largest size put_bytes lets the buffer reach, so
// it does not grow while samples are written.
WavWriter::WavWriter(std::FILE* f, const WavSpec& spec, std::uint32_t header_size)
    : file_(f), spec_(spec), header_size_(header_size) {
  buf_.reserve(kWriteBuffer);
}

// The moved-from writer is left with a null file_, which makes its destructor do nothing.
WavWriter::WavWriter(WavWriter&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)),
      spec_(o.spec_),
      header_size_(o.header_size_),
      written_(o.written_),
      buf_(std::move(o.buf_)),
      finalized_(o.finalized_) {}

WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    // The file this writer held is finalized and closed before its state is overwritten.
    close_quietly();
    file_ = std::exchange(o.file_, nullptr);
    spec_ = o.spec_;
    header_size_ = o.header_size_;
    written_ = o.written_;
    buf_ = std::move(o.buf_);
    finalized_ = o.finalized_;
  }
  return *this;
}

WavWriter::~WavWriter() {
  close_quietly();
}

// Finalizes a writer that was dropped without finalize(), so its header still gets its lengths.
// Errors are swallowed because the destructor and the move assignment must not throw; a caller
// that needs to know of them calls finalize() itself.
void WavWriter::close_quietly() noexcept {
  if (!file_) return;
  if (!finalized_) {
    try {
      finalize();
      return;
    } catch (...) {
    }
  }
  // finalize() closes the stream itself when a header update fails, but leaves it open when the
  // pad byte or the flush throws. Only the second case still has something to close.
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

// Every check on the format comes before the open, because mode "wb" empties an existing file: a
// refused format leaves that file as it was.
WavWriter WavWriter::create(const std::filesystem::path& path, const WavSpec& spec) {
  if (spec.channels == 0) throw WavError("cannot write a WAV file with zero channels");
  if (spec.sample_format == WavSampleFormat::Float) {
    if (spec.bits_per_sample != 32) throw WavError("float WAV files must have 32 bits per sample");
  } else if (spec.bits_per_sample == 0 || spec.bits_per_sample > 32) {
    throw WavError(fmt::format("unsupported bits per sample: {}", spec.bits_per_sample));
  }
  const unsigned container = container_bits(spec.bits_per_sample);
  const std::uint16_t bytes = static_cast<std::uint16_t>(container / 8);
  const std::uint32_t block_align = static_cast<std::uint32_t>(bytes) * spec.channels;
  // The header field for the frame size has 16 bits. At 4 bytes a sample, 16383 channels (65532
  // bytes) pass and 16384 do not.
  if (block_align > 0xFFFF) throw WavError("too many channels for a WAV file");
  const std::uint64_t byte_rate = static_cast<std::uint64_t>(block_align) * spec.sample_rate;
  if (byte_rate > 0xFFFFFFFFull) throw WavError("sample rate too high for a WAV file");

  const bool ext = uses_extensible(spec);
  std::uint8_t h[68] = {};
  std::memcpy(h, "RIFF", 4);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, ext ? 40 : 16);
  put16(h + 20, ext ? 0xFFFE : 0x0001);
  put16(h + 22, spec.channels);
  put32(h + 24, spec.sample_rate);
  put32(h + 28, static_cast<std::uint32_t>(byte_rate));
  put16(h + 32, static_cast<std::uint16_t>(block_align));
  put16(h + 34, static_cast<std::uint16_t>(container));
  // The header is 20 bytes up to the format body, then the body of 16 or 40, then 8 for the data
  // chunk's id and length: 44 or 68.
  std::uint32_t size = 44;
  if (ext) {
    put16(h + 36, 22);
    put16(h + 38, spec.bits_per_sample);
    const unsigned mask_bits = std::min<unsigned>(spec.channels, 18);
    // One speaker bit per channel from the lowest up: 2 channels give 3, 6 give 63. Channels past
    // the 18th get no bit.
    put32(h + 40, (1u << mask_bits) - 1u);
    const auto& guid = spec.sample_format == WavSampleFormat::Float ? kSubtypeFloat : kSubtypePcm;
    std::memcpy(h + 44, guid.data(), 16);
    size = 68;
  }
  std::memcpy(h + size - 8, "data", 4);
  // The lengths now describe a file without samples; the data length, the header's last four
  // bytes, is still zero. finalize() overwrites both.
  put32(h + 4, size - 8);

  // A file with another name (a hard link) would have that other file written too: refused
  // untouched.
  if (const auto names = platform::link_count(path); names && *names > 1)
    throw WavError("the file has another name (a hard link); it is not written");
  std::FILE* f = platform::open_stream(path, "wb");
  if (!f) throw WavError(last_os_error_text());
  std::setvbuf(f, nullptr, _IONBF, 0);  // we buffer ourselves
  WavWriter w(f, spec, size);
  w.put_bytes(h, size);
  return w;
}

void WavWriter::flush_buffer() {
  if (buf_.empty()) return;
  if (!file_) throw WavError("WAV writer is closed");
  // With the stream unbuffered, a failed write shows up here and not first at fclose. The error
  // number is saved before anything else can change it, and the buffer is emptied so that a later
  // finalize() does not write the same bytes again.
  if (std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) {
    const int e = errno;
    buf_.clear();
    throw WavError(os_error_text(e));
  }
  buf_.clear();
}

void WavWriter::put_bytes(const std::uint8_t* p, std::size_t n) {
  if (n >= kWriteBuffer) {
    // Large runs go straight to the file, after what is buffered.
    flush_buffer();
    if (std::fwrite(p, 1, n, file_) != n) throw WavError(last_os_error_text());
    return;
  }
  while (n > 0) {
    // A full buffer is only flushed when more bytes arrive, so it may stay full between calls.
    if (buf_.size() == kWriteBuffer) flush_buffer();
    const std::size_t k = std::min(n, kWriteBuffer - buf_.size());
    buf_.insert(buf_.end(), p, p + k);
    p += k;
    n -= k;
  }
}

void require_playable_rate(std::uint32_t rate) {
  if (rate < kMinPlayableRate || rate > kMaxPlayableRate)
    throw WavError(fmt::format("sample rate {} Hz is outside {} to {} Hz", rate, kMinPlayableRate,
                               kMaxPlayableRate));
}
// With a 44-byte header the limit is 4294967295 - 36 - 1 = 4294967258 bytes. header_bytes must be
// at least 8, or the subtraction wraps.
void require_wav_data_fits(std::uint64_t data_bytes, std::uint64_t header_bytes) {
  // The RIFF length (header minus 8, data, pad byte) must fit 32 bits.
  const std::uint64_t limit = 0xFFFFFFFFull - (header_bytes - 8) - 1;
  if (data_bytes > limit) throw WavError("WAV data would exceed 4 GiB");
}

// Only checks that n more samples, counted over all channels, would fit; it sets nothing aside and
// leaves written_ alone. The write methods call it before their first byte, so a call that is too
// long is refused whole.
void WavWriter::reserve_samples(std::size_t n) {
  if (finalized_) throw WavError("WAV writer is already finalized");
  const std::uint64_t bytes = container_bits(spec_.bits_per_sample) / 8u;
  require_wav_data_fits((written_ + n) * bytes, header_size_);
}

void WavWriter::write_i32(std::int32_t v) {
  write_i32(std::span<const std::int32_t>(&v, 1));
}

void WavWriter::write_i32(std::span<const std::int32_t> v) {
  if (spec_.sample_format != WavSampleFormat::Int) throw WavError(kFormatDiffersText);
  reserve_samples(v.size());
  // Samples are left-justified in their container, the unused low bits zero.
  const unsigned bits = spec_.bits_per_sample, bytes = container_bits(bits) / 8;
  // For 12 bits in a 16-bit container the shift is 4, and 2047 is stored as 32752.
  const unsigned shift = bytes * 8 - bits;
  // Computed in 64 bits so that the 32-bit range does not overflow; 12 bits give -2048 to 2047.
  const std::int64_t lo = -(std::int64_t{1} << (bits - 1)),
                     hi = (std::int64_t{1} << (bits - 1)) - 1;
  std::uint8_t tmp[4096 * 4];
  std::size_t i = 0;
  while (i < v.size()) {
    // Whole samples only: 4096 at 4 bytes, 5461 at 3, 16384 at 1.
    const std::size_t k = std::min<std::size_t>(v.size() - i, sizeof tmp / bytes);
    for (std::size_t j = 0; j < k; ++j) {
      const std::int32_t s = v[i + j];
      if (s < lo || s > hi) {
        // The samples before the bad one are kept and counted, so the length finalize() writes
        // still matches the data.
        put_bytes(tmp, j * bytes);
        written_ += j;
        throw WavError(fmt::format("sample value {} does not fit {} bits", s, bits));
      }
      std::uint8_t* p = tmp + j * bytes;
      if (bytes == 1) {
        // WAV stores 8-bit samples unsigned around 128: -128 becomes 0, 0 becomes 128 and 127
        // becomes 255.
        p[0] = static_cast<std::uint8_t>(s * (1 << shift) + 128);
      } else {
        // Shifted as unsigned, which keeps the two's complement bits of a negative sample.
        const auto u = static_cast<std::uint32_t>(s) << shift;
        for (unsigned b = 0; b < bytes; ++b) p[b] = static_cast<std::uint8_t>(u >> (8 * b));
      }
    }
    put_bytes(tmp, k * bytes);
    written_ += k;
    i += k;
  }
}

void WavWriter::write_f32(float v) {
  write_f32(std::span<const float>(&v, 1));
}

void WavWriter::write_f32(std::span<const float> v) {
  if (spec_.sample_format != WavSampleFormat::Float) throw WavError(kFormatDiffersText);
  reserve_samples(v.size());
  // On a little-endian host the floats in memory already have the file's byte order and are passed
  // on without a copy into tmp; other hosts take the loop below.
  if constexpr (std::endian::native == std::endian::little) {
    put_bytes(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * 4);
    written_ += v.size();
    return;
  }
  std::uint8_t tmp[4096 * 4];
  std::size_t i = 0;
  while (i < v.size()) {
    const std::size_t k = std::min<std::size_t>(v.size() - i, 4096);
    for (std::size_t j = 0; j < k; ++j) {
      std::uint32_t u;
      std::memcpy(&u, &v[i + j], 4);
      put32(tmp + 4 * j, u);
    }
    put_bytes(tmp, k * 4);
    written_ += k;
    i += k;
  }
}

void WavWriter::write_f32_as_i24(std::span<const float> v) {
  if (spec_.sample_format != WavSampleFormat::Int || spec_.bits_per_sample != 24)
    throw WavError(kFormatDiffersText);
  reserve_samples(v.size());
  std::uint8_t tmp[4096 * 3];
  std::size_t i = 0;
  while (i < v.size()) {
    const std::size_t k = std::min<std::size_t>(v.size() - i, 4096);
    for (std::size_t j = 0; j < k; ++j) {
      // The low three bytes of the two's complement value are the sample: -1.0 gives -8388607,
      // stored as 01 00 80.
      const auto u = static_cast<std::uint32_t>(f32_to_i24(v[i + j]));
      tmp[3 * j] = static_cast<std::uint8_t>(u);
      tmp[3 * j + 1] = static_cast<std::uint8_t>(u >> 8);
      tmp[3 * j + 2] = static_cast<std::uint8_t>(u >> 16);
    }
    put_bytes(tmp, k * 3);
    written_ += k;
    i += k;
  }
}

// The pad byte and the buffer must be out before the seeks, since put_bytes appends at the
// stream's current position. A second call after success does nothing.
void WavWriter::finalize() {
  if (finalized_) return;
  if (!file_) throw WavError("WAV writer is closed");
  const std::uint64_t data = written_ * (container_bits(spec_.bits_per_sample) / 8u);
  // RIFF chunks start on even offsets. One mono 24-bit sample has 3 data bytes and one pad byte:
  // the data length says 3, while the RIFF length counts both, 60 + 3 + 1 = 64.
  if (data & 1u) {
    const std::uint8_t pad = 0;
    put_bytes(&pad, 1);
  }
  flush_buffer();
  std::uint8_t b[4];
  // Closes the stream and marks the writer finalized, so the destructor does not try the header
  // again.
  const auto fail = [this](int e) {
    std::fclose(file_);
    file_ = nullptr;
    finalized_ = true;
    throw WavError(os_error_text(e));
  };
  put32(b, static_cast<std::uint32_t>(header_size_ - 8 + data + (data & 1u)));
  if (std::fseek(file_, 4, SEEK_SET) != 0 || std::fwrite(b, 1, 4, file_) != 4) fail(errno);
  put32(b, static_cast<std::uint32_t>(data));
  // The data length ends the header, at byte 40 in the plain form and 64 in the extensible one.
  if (std::fseek(file_, header_size_ - 4, SEEK_SET) != 0 || std::fwrite(b, 1, 4, file_) != 4)
    fail(errno);
  finalized_ = true;
  // fclose releases the stream even when it fails, so file_ is cleared first and the destructor
  // cannot close it twice.
  std::FILE* f = std::exchange(file_, nullptr);
  if (std::fclose(f) != 0) throw WavError(last_os_error_text());
}
}  // namespace sorvane
