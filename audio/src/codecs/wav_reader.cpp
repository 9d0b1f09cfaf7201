// Reading WAV files: the header (RIFF, its chunks, the plain and extensible formats) and the
// samples, one by one or in bulk, as integers or floats.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "codecs/wav.hpp"
#include "codecs/wav_internal.hpp"
#include "platform/paths.hpp"
#include "util/audio_error.hpp"
#include "util/log.hpp"

namespace sorvane {

namespace {

constexpr const char* kEofText = "failed to fill whole buffer";
constexpr const char* kUnsupportedText = "The wave format of the file is not supported.";
constexpr const char* kTooWideText = "The sample has more bits than the destination type.";

[[noreturn]] void ill_formed(const char* what) {
  throw WavError(std::string("Ill-formed WAVE file: ") + what);
}

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

float wav_int_to_f32(std::int32_t v, std::uint16_t bits) noexcept {
  const std::uint32_t divisor = 1u << ((bits - 1u) & 31u);
  return static_cast<float>(v) / static_cast<float>(divisor);
}

// ---------------------------------------------------------------------------------------------
// Header

namespace {

void read_exact_from(WavReader::Source& s, std::uint8_t* dst, std::size_t n) {
  if (s.read_some(dst, n) != n) throw WavError(kEofText);
}

void skip_bytes(WavReader::Source& s, std::uint64_t n) {
  std::uint8_t tmp[512];
  while (n > 0) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof tmp));
    read_exact_from(s, tmp, k);
    n -= k;
  }
}

struct FmtInfo {
  WavSpec spec;
  std::uint16_t bytes_per_sample = 0;
  std::uint16_t block_align = 0;
};

FmtInfo read_fmt_chunk(WavReader::Source& s, std::uint32_t chunk_len) {
  if (chunk_len < 16) ill_formed("invalid fmt chunk size");
  std::uint8_t b[16];
  read_exact_from(s, b, 16);
  std::uint32_t consumed = 16;
  const std::uint16_t format_tag = le16(b);
  const std::uint16_t n_channels = le16(b + 2);
  const std::uint32_t rate = le32(b + 4);
  const std::uint32_t byte_rate = le32(b + 8);
  const std::uint16_t block_align = le16(b + 12);
  const std::uint16_t bits = le16(b + 14);

  constexpr std::uint16_t kPcm = 0x0001, kFloat = 0x0003, kExtensible = 0xFFFE;
  // The format comes first: a compressed format (ADPCM, A-law, ...) has its own block and byte
  // rate rules, and its fields would otherwise be faulted as PCM ones.
  if (format_tag != kPcm && format_tag != kFloat && format_tag != kExtensible)
    throw WavError(kUnsupportedText);
  std::uint8_t ext[24];
  bool have_ext = false;
  if (format_tag == kExtensible && chunk_len >= 40) {
    read_exact_from(s, ext, 24);
    consumed += 24;
    have_ext = true;
    std::array<std::uint8_t, 16> sub{};
    std::memcpy(sub.data(), ext + 8, 16);
    if (le16(ext) == 22 && sub != kSubtypePcm && sub != kSubtypeFloat)
      throw WavError(kUnsupportedText);
  }

  if (n_channels == 0) ill_formed("file contains zero channels");
  // Each frame is the same container once per channel: anything else has no frame boundaries
  // a reader could keep to.
  if (block_align % n_channels != 0) ill_formed("block align is not a whole sample per channel");
  const std::uint16_t bytes_per_sample = static_cast<std::uint16_t>(block_align / n_channels);
  // Bits may be fewer than the container holds (24 bits in 4 bytes), never more.
  if (static_cast<std::uint32_t>(bits) > static_cast<std::uint32_t>(bytes_per_sample) * 8u)
    ill_formed("sample bits exceeds size of sample");
  // A container wider than any sample's (16 bits in 6 bytes) is no layout of those bits: said as
  // such, not as samples too wide to read. Integers that are that wide keep their own text.
  if (format_tag == kPcm && bytes_per_sample > 4 &&
      static_cast<std::uint32_t>(bytes_per_sample) * 8u != bits)
    ill_formed("block align does not match bits per sample");
  if (static_cast<std::uint64_t>(byte_rate) !=
      static_cast<std::uint64_t>(block_align) * static_cast<std::uint64_t>(rate))
    ill_formed("inconsistent fmt chunk");
  if (bits % 8 != 0) ill_formed("bits per sample is not a multiple of 8");
  if (bits == 0) ill_formed("bits per sample is 0");

  FmtInfo info;
  info.spec.channels = n_channels;
  info.spec.sample_rate = rate;
  info.spec.bits_per_sample = bits;
  info.spec.sample_format = WavSampleFormat::Int;
  info.bytes_per_sample = bytes_per_sample;
  info.block_align = block_align;

  switch (format_tag) {
    case kPcm: {
      if (chunk_len != 16 && chunk_len != 18 && chunk_len != 40)
        ill_formed("unexpected fmt chunk size");
      if (chunk_len >= 18) {
        std::uint8_t cb[2];
        read_exact_from(s, cb, 2);
        consumed += 2;
        if (chunk_len == 18 && le16(cb) != 0) ill_formed("unexpected WAVEFORMATEX size");
        // The extended form is only defined for 8 and 16 bits; 24-bit files of this form exist
        // and read fine.
        if (bits != 8 && bits != 16 && bits != 24) ill_formed("bits per sample is not 8 or 16");
      }
      break;
    }
    case kFloat: {
      if (chunk_len != 16 && chunk_len != 18) ill_formed("unexpected fmt chunk size");
      if (chunk_len == 18) {
        std::uint8_t cb[2];
        read_exact_from(s, cb, 2);
        consumed += 2;
        if (le16(cb) != 0) ill_formed("unexpected WAVEFORMATEX size");
      }
      // 32-bit floats, and the 64-bit ones of tools that keep double precision (read as 32-bit).
      if (bits != 32 && bits != 64) ill_formed("bits per sample is not 32");
      // Floats in a wider container are not a layout anyone writes.
      if (bytes_per_sample != bits / 8) throw WavError(kUnsupportedText);
      info.spec.sample_format = WavSampleFormat::Float;
      break;
    }
    case kExtensible: {
      if (!have_ext) ill_formed("unexpected fmt chunk size");
      if (le16(ext) != 22) ill_formed("unexpected WAVEFORMATEXTENSIBLE size");
      const std::uint16_t valid_bits = le16(ext + 2);
      std::array<std::uint8_t, 16> sub{};
      std::memcpy(sub.data(), ext + 8, 16);
      if (sub == kSubtypePcm) {
        info.spec.sample_format = WavSampleFormat::Int;
      } else if (sub == kSubtypeFloat) {
        info.spec.sample_format = WavSampleFormat::Float;
      } else {
        throw WavError(kUnsupportedText);
      }
      // Valid bits of 0 means "as many as the container".
      if (valid_bits != 0) {
        if (valid_bits > bits) ill_formed("sample bits exceeds size of sample");
        info.spec.bits_per_sample = valid_bits;
      }
      if (info.spec.sample_format == WavSampleFormat::Float &&
          ((info.spec.bits_per_sample != 32 && info.spec.bits_per_sample != 64) ||
           bytes_per_sample * 8u != info.spec.bits_per_sample))
        ill_formed("bits per sample is not 32");
      break;
    }
  }
  // Skip whatever the chunk holds beyond the structure read, and the RIFF pad byte.
  skip_bytes(s, static_cast<std::uint64_t>(chunk_len - consumed) + (chunk_len & 1u));
  return info;
}

// Writers that stream to a pipe cannot go back to fill in the lengths and leave 0 or 0xFFFFFFFF
// in the data chunk's: for those two values the data runs to the end of the file, in whole frames.
// A stated 0 is taken as it is when the RIFF length accounts for the whole file (an empty take
// followed by other chunks).
std::uint32_t placeholder_data_length(WavReader::Source& s, std::uint64_t data_offset,
                                      std::uint32_t len, std::uint32_t riff_len,
                                      std::uint16_t block_align) {
  if (len != 0 && len != 0xFFFFFFFFu) return len;
  const std::uint64_t total = s.size_hint();
  if (total == std::numeric_limits<std::uint64_t>::max() || total <= data_offset) return len;
  if (len == 0 && static_cast<std::uint64_t>(riff_len) + 8 == total) return len;
  std::uint64_t avail = total - data_offset;
  avail = std::min<std::uint64_t>(avail, 0xFFFFFFFFu);
  avail -= avail % block_align;
  return static_cast<std::uint32_t>(avail);
}

WavHeader parse_header(WavReader::Source& s) {
  std::uint8_t b[12];
  read_exact_from(s, b, 4);
  // The 64-bit forms of RIFF (files past 4 GiB) keep their lengths in a chunk of their own.
  if (std::memcmp(b, "RF64", 4) == 0 || std::memcmp(b, "BW64", 4) == 0)
    throw WavError(fmt::format("{} files (WAV with 64-bit lengths) are not supported",
                               std::string_view(reinterpret_cast<const char*>(b), 4)));
  if (std::memcmp(b, "RIFF", 4) != 0) ill_formed("no RIFF tag found");
  read_exact_from(s, b, 8);
  if (std::memcmp(b + 4, "WAVE", 4) != 0) ill_formed("no WAVE tag found");
  const std::uint32_t riff_len = le32(b);

  bool have_fmt = false;
  FmtInfo fmt;
  for (;;) {
    std::uint8_t ch[8];
    read_exact_from(s, ch, 8);
    const std::uint32_t len = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      fmt = read_fmt_chunk(s, len);
      have_fmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!have_fmt) ill_formed("missing fmt chunk");
      WavHeader h;
      h.spec = fmt.spec;
      h.bytes_per_sample = fmt.bytes_per_sample;
      h.block_align = fmt.block_align;
      h.data_offset = s.offset();
      h.data_length = placeholder_data_length(s, h.data_offset, len, riff_len, fmt.block_align);
      if (h.data_length % fmt.bytes_per_sample != 0)
        ill_formed("data chunk length is not a multiple of sample size");
      // Every frame must be whole.
      if (h.num_samples() % fmt.spec.channels != 0) ill_formed("invalid data chunk length");
      // A file that ends before its data chunk does (what a recorder that crashed leaves) holds
      // the frames that are there.
      const std::uint64_t total = s.size_hint();
      if (total != std::numeric_limits<std::uint64_t>::max() &&
          h.data_offset + h.data_length > total) {
        h.stated_frames = h.num_frames();
        std::uint64_t avail = total > h.data_offset ? total - h.data_offset : 0;
        avail -= avail % fmt.block_align;
        h.data_length = static_cast<std::uint32_t>(avail);
      }
      return h;
    } else {
      skip_bytes(s, static_cast<std::uint64_t>(len) + (len & 1u));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

WavReader::WavReader(std::unique_ptr<Source> src) : src_(std::move(src)) {
  header_ = parse_header(*src_);
}
WavReader::WavReader(WavReader&&) noexcept = default;
WavReader& WavReader::operator=(WavReader&&) noexcept = default;
WavReader::~WavReader() = default;

WavReader WavReader::open(const std::filesystem::path& path, std::size_t buffer_size) {
  return WavReader(open_wav_file_source(path, buffer_size));
}

WavReader WavReader::from_bytes(std::span<const std::uint8_t> bytes) {
  return WavReader(wav_bytes_source(bytes));
}

std::uint64_t WavReader::size_hint() const {
  const std::uint64_t total = src_->size_hint();
  const std::uint64_t here = src_->offset();
  return total > here ? total - here : 0;
}

void WavReader::read_exact(std::uint8_t* dst, std::size_t n) {
  read_exact_from(*src_, dst, n);
}

namespace {

// Signed value of one little-endian container of `bytes` bytes holding `bits` valid bits in its
// upper part (WAV samples are left-justified in their container).
inline std::int64_t decode_int(const std::uint8_t* p, unsigned bytes, unsigned bits) {
  switch (bytes) {
    case 1:
      return (static_cast<std::int64_t>(p[0]) - 128) >> (8 - bits);
    case 2:
      return static_cast<std::int16_t>(le16(p)) >> (16 - bits);
    case 3: {
      const std::uint32_t u = static_cast<std::uint32_t>(p[0]) << 8 |
                              static_cast<std::uint32_t>(p[1]) << 16 |
                              static_cast<std::uint32_t>(p[2]) << 24;
      return static_cast<std::int32_t>(u) >> (32 - bits);
    }
    case 4:
      return static_cast<std::int32_t>(le32(p)) >> (32 - bits);
    default:
      return 0;
  }
}

}  // namespace

bool WavReader::next_i32(std::int32_t& out) {
  if (pos_ >= len()) return false;
  const WavSpec& sp = header_.spec;
  if (sp.sample_format != WavSampleFormat::Int) throw WavError(kFormatDiffersText);
  if (sp.bits_per_sample > 32 || header_.bytes_per_sample > 4) throw WavError(kTooWideText);
  std::uint8_t b[4];
  read_exact(b, header_.bytes_per_sample);
  out = static_cast<std::int32_t>(decode_int(b, header_.bytes_per_sample, sp.bits_per_sample));
  ++pos_;
  return true;
}

namespace {

// One stored float sample, 32 or 64 bits little-endian, as a 32-bit float (a double rounded to
// the nearest).
inline float decode_float(const std::uint8_t* p, unsigned bytes) {
  if (bytes == 8) {
    const std::uint64_t u =
        static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
    double d;
    std::memcpy(&d, &u, 8);
    return static_cast<float>(d);
  }
  const std::uint32_t u = le32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

}  // namespace

bool WavReader::next_raw_f32(float& out) {
  if (pos_ >= len()) return false;
  if (header_.spec.sample_format != WavSampleFormat::Float) throw WavError(kFormatDiffersText);
  std::uint8_t b[8];
  read_exact(b, header_.bytes_per_sample);
  out = decode_float(b, header_.bytes_per_sample);
  ++pos_;
  return true;
}

bool WavReader::next_f32(float& out) {
  if (header_.spec.sample_format == WavSampleFormat::Float) return next_raw_f32(out);
  std::int32_t v;
  if (!next_i32(v)) return false;
  out = wav_int_to_f32(v, header_.spec.bits_per_sample);
  return true;
}

template <typename T, typename Convert>
std::size_t WavReader::read_bulk(std::span<T> out, std::string* error, Convert&& conv) {
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining()));
  const unsigned bps = header_.bytes_per_sample;
  if (bps == 0 || bps > 8) throw WavError(kTooWideText);
  std::uint8_t tmp[16384];
  const std::size_t per = sizeof tmp / bps;
  std::size_t done = 0;
  while (done < want) {
    const std::size_t k = std::min(per, want - done);
    std::size_t got = 0;
    try {
      got = src_->read_some(tmp, k * bps);
    } catch (const WavError& e) {
      if (!error) throw;
      *error = e.what();  // keep what was read before the fault
      return done;
    }
    const std::size_t whole = got / bps;
    for (std::size_t i = 0; i < whole; ++i) out[done + i] = conv(tmp + i * bps);
    done += whole;
    pos_ += whole;
    if (got != k * bps) {
      // The data ended inside the chunk; a partial sample is lost with it.
      if (error) {
        *error = kEofText;
        return done;
      }
      throw WavError(kEofText);
    }
  }
  return done;
}

std::size_t WavReader::read_i32(std::span<std::int32_t> out) {
  const WavSpec& sp = header_.spec;
  if (remaining() == 0 || out.empty()) return 0;
  if (sp.sample_format != WavSampleFormat::Int) throw WavError(kFormatDiffersText);
  if (sp.bits_per_sample > 32 || header_.bytes_per_sample > 4) throw WavError(kTooWideText);
  const unsigned bytes = header_.bytes_per_sample, bits = sp.bits_per_sample;
  return read_bulk(out, nullptr, [bytes, bits](const std::uint8_t* p) {
    return static_cast<std::int32_t>(decode_int(p, bytes, bits));
  });
}

std::size_t WavReader::read_f32_impl(std::span<float> out, std::string* error) {
  const WavSpec& sp = header_.spec;
  if (remaining() == 0 || out.empty()) return 0;
  if (sp.sample_format == WavSampleFormat::Float) {
    if (header_.bytes_per_sample == 8)
      return read_bulk(out, error, [](const std::uint8_t* p) { return decode_float(p, 8); });
    return read_bulk(out, error, [](const std::uint8_t* p) { return decode_float(p, 4); });
  }
  if (sp.bits_per_sample > 32 || header_.bytes_per_sample > 4) {
    if (error) {
      *error = kTooWideText;
      return 0;
    }
    throw WavError(kTooWideText);
  }
  const unsigned bytes = header_.bytes_per_sample, bits = sp.bits_per_sample;
  const float divisor = static_cast<float>(1u << ((bits - 1u) & 31u));
  return read_bulk(out, error, [bytes, bits, divisor](const std::uint8_t* p) {
    return static_cast<float>(decode_int(p, bytes, bits)) / divisor;
  });
}

std::size_t WavReader::read_f32(std::span<float> out) {
  return read_f32_impl(out, nullptr);
}

std::size_t WavReader::read_f32_some(std::span<float> out, std::string& error) {
  error.clear();
  try {
    return read_f32_impl(out, &error);
  } catch (const WavError& e) {
    error = e.what();
    return 0;
  }
}

void WavReader::seek_frame(std::uint64_t frame) {
  const std::uint64_t frames = header_.num_frames();
  frame = std::min(frame, frames);
  src_->seek(header_.data_offset + frame * header_.block_align);
  pos_ = frame * header_.spec.channels;
}

void require_encodable(const WavHeader& header, std::uint16_t decoded_channels,
                       std::uint16_t decoded_bytes_per_sample, const char* step) {
  try {
    require_playable_rate(header.spec.sample_rate);
  } catch (const WavError& e) {
    throw AudioError::invalid_wav(e.what());
  }
  // Frames below 2^32 and a few bytes per frame: no overflow.
  const std::uint64_t bytes =
      header.num_frames() * decoded_channels * static_cast<std::uint64_t>(decoded_bytes_per_sample);
  try {
    require_wav_data_fits(bytes, 68);
  } catch (const WavError& e) {
    throw AudioError::other(fmt::format("{}: {}", step, e.what()));
  }
}

void log_if_shorter_than_header(const std::filesystem::path& path, const WavHeader& header) {
  if (!header.shorter_than_stated()) return;
  log_line(fmt::format(
      "[audio] {}: the file is shorter than its header: {} of {} frames are there, reading those",
      platform::path_to_utf8(path), header.num_frames(), header.stated_frames));
}

// ---------------------------------------------------------------------------------------------
// Whole-file decoding

namespace {

WavData decode_all(WavReader& r) {
  WavData d;
  d.sample_rate = r.spec().sample_rate;
  d.channels = r.spec().channels;
  // A header may claim more than the file holds: never reserve past what is there.
  const std::uint64_t bps = r.header().bytes_per_sample;
  const std::uint64_t fits = r.size_hint() / bps;
  d.samples.resize(static_cast<std::size_t>(std::min<std::uint64_t>(r.len(), fits)));
  std::size_t got = r.read_f32(d.samples);
  if (got < d.samples.size()) throw WavError(kEofText);  // cannot happen; keeps the invariant
  if (r.remaining() > 0) {
    // The header claims more than the size suggests: read on, which fails at the end.
    float x;
    while (r.next_f32(x)) d.samples.push_back(x);
  }
  return d;
}

}  // namespace

WavData decode_wav_bytes(std::span<const std::uint8_t> bytes) {
  try {
    WavReader r = WavReader::from_bytes(bytes);
    return decode_all(r);
  } catch (const WavError& e) {
    throw AudioError::invalid_wav(e.what());
  }
}

WavData read_wav_samples(const std::filesystem::path& path) {
  try {
    WavReader r = WavReader::open(path, 64 * 1024);
    return decode_all(r);
  } catch (const WavOsError& e) {
    throw AudioError::invalid_wav(fmt::format("cannot read file: {}", e.what()));
  } catch (const WavError& e) {
    throw AudioError::invalid_wav(e.what());
  }
}

}  // namespace sorvane
