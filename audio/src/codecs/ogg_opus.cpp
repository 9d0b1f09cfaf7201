#include "codecs/ogg_opus.hpp"

#include <fmt/format.h>
#include <ogg/ogg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "codecs/opus.hpp"
#include "codecs/resampler.hpp"
#include "codecs/wav.hpp"
#include "util/audio_error.hpp"
#include "util/os_error.hpp"

namespace sorvane {
namespace {

// libogg writes an audio page once its lacing table holds 255 values; a fill threshold larger
// than any page body keeps its size rule out of the way.
constexpr int kNoFillLimit = 1 << 30;

std::vector<std::uint8_t> opus_head(std::uint8_t channels) {
  std::vector<std::uint8_t> p(19, 0);
  std::memcpy(p.data(), "OpusHead", 8);
  p[8] = 1;         // version
  p[9] = channels;  // channel count
  // pre-skip 0 (10..11)
  const std::uint32_t rate = kOpusRate;
  for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
  // output gain 0 (16..17), mapping family 0 (18)
  return p;
}

std::vector<std::uint8_t> opus_tags() {
  const std::string_view vendor = kOggOpusVendor;
  std::vector<std::uint8_t> p;
  p.reserve(16 + vendor.size());
  p.insert(p.end(), {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'});
  const auto len = static_cast<std::uint32_t>(vendor.size());
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  p.insert(p.end(), vendor.begin(), vendor.end());
  p.insert(p.end(), {0, 0, 0, 0});  // no user comments
  return p;
}

// One logical Ogg stream written to a file page by page.
class OggFileWriter {
 public:
  OggFileWriter(std::FILE* f, std::uint32_t serial) : file_(f) {
    ogg_stream_init(&os_, static_cast<int>(serial));
  }
  ~OggFileWriter() {
    ogg_stream_clear(&os_);
    if (file_) std::fclose(file_);
  }
  OggFileWriter(const OggFileWriter&) = delete;
  OggFileWriter& operator=(const OggFileWriter&) = delete;

  // Writes a header packet on a page of its own. Returns the failure text, if any.
  std::optional<std::string> header(std::vector<std::uint8_t> bytes, bool bos) {
    ogg_packet op{};
    op.packet = bytes.data();
    op.bytes = static_cast<long>(bytes.size());
    op.b_o_s = bos ? 1 : 0;
    op.granulepos = 0;
    op.packetno = packetno_++;
    if (ogg_stream_packetin(&os_, &op) != 0) return "ogg stream refused the packet";
    ogg_page og;
    while (ogg_stream_flush(&os_, &og) != 0) {
      if (auto e = write_page(og)) return e;
    }
    return std::nullopt;
  }

  // Appends an audio packet; writes every page it completes (all pending pages at the end of the
  // stream, followed by a flush to the file).
  std::optional<std::string> audio(std::span<const std::uint8_t> bytes, std::int64_t granule,
                                   bool eos) {
    ogg_packet op{};
    op.packet = const_cast<unsigned char*>(bytes.data());
    op.bytes = static_cast<long>(bytes.size());
    op.e_o_s = eos ? 1 : 0;
    op.granulepos = granule;
    op.packetno = packetno_++;
    if (ogg_stream_packetin(&os_, &op) != 0) return "ogg stream refused the packet";
    ogg_page og;
    while (ogg_stream_pageout_fill(&os_, &og, kNoFillLimit) != 0) {
      if (auto e = write_page(og)) return e;
    }
    if (eos && std::fflush(file_) != 0) return last_os_error_text();
    return std::nullopt;
  }

  // A stream without audio packets still gets an end: one page of no segments flagged as the end
  // of the stream, granule 0.
  std::optional<std::string> empty_end_page() {
    std::array<unsigned char, 27> h{};
    std::memcpy(h.data(), "OggS", 4);
    h[4] = 0;     // version
    h[5] = 0x04;  // end of stream
    // granule 0 (6..13)
    const auto serial = static_cast<std::uint32_t>(os_.serialno);
    for (int i = 0; i < 4; ++i) h[14 + i] = static_cast<unsigned char>(serial >> (8 * i));
    const auto seq = static_cast<std::uint32_t>(os_.pageno);
    for (int i = 0; i < 4; ++i) h[18 + i] = static_cast<unsigned char>(seq >> (8 * i));
    // checksum (22..25) filled below, 0 segments (26)
    ogg_page og{};
    og.header = h.data();
    og.header_len = static_cast<long>(h.size());
    og.body = h.data() + h.size();
    og.body_len = 0;
    ogg_page_checksum_set(&og);
    if (auto e = write_page(og)) return e;
    if (std::fflush(file_) != 0) return last_os_error_text();
    return std::nullopt;
  }

 private:
  std::optional<std::string> write_page(const ogg_page& og) {
    errno = 0;
    if (std::fwrite(og.header, 1, static_cast<std::size_t>(og.header_len), file_) !=
            static_cast<std::size_t>(og.header_len) ||
        std::fwrite(og.body, 1, static_cast<std::size_t>(og.body_len), file_) !=
            static_cast<std::size_t>(og.body_len)) {
      return os_error_text(errno ? errno : EIO);
    }
    return std::nullopt;
  }

  std::FILE* file_;
  ogg_stream_state os_{};
  std::int64_t packetno_ = 0;
};

// Reads the interleaved samples of a WAV file as floats, keeping at most the first two channels.
std::pair<std::vector<float>, WavSpec> read_wav_for_proxy(const std::string& path) {
  std::optional<WavReader> reader;
  try {
    reader.emplace(WavReader::open(path));
  } catch (const WavError& e) {
    throw AudioError::invalid_wav(fmt::format("open WAV: {}", e.what()));
  }
  const WavSpec spec = reader->spec();
  std::vector<float> all;
  try {
    // In blocks: the header's length is not trusted for an allocation up front.
    std::vector<float> block(1 << 16);
    for (;;) {
      const std::size_t n = reader->read_f32(block);
      all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < block.size()) break;
    }
  } catch (const WavError& e) {
    throw AudioError::invalid_wav(e.what());
  }
  if (spec.channels > 2) {
    // A proxy of a multichannel take carries its first two channels.
    const std::size_t ch = spec.channels;
    const std::size_t frames = all.size() / ch;
    std::vector<float> stereo(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
      stereo[2 * f] = all[f * ch];
      stereo[2 * f + 1] = all[f * ch + 1];
    }
    all = std::move(stereo);
  }
  return {std::move(all), spec};
}

// Pulls packets of one logical stream out of an Ogg byte source, reporting damage instead of
// skipping it: a lost sync (bad checksum, garbage between pages), a missing page and a stream
// cut inside a page or a packet all fail.
class OggPacketReader {
 public:
  // `fill` appends up to n bytes at dst and returns the count (0 at the end); it may throw.
  using Fill = std::function<std::size_t(char* dst, std::size_t n)>;

  explicit OggPacketReader(Fill fill) : fill_(std::move(fill)) { ogg_sync_init(&oy_); }
  ~OggPacketReader() {
    ogg_sync_clear(&oy_);
    if (stream_init_) ogg_stream_clear(&os_);
  }
  OggPacketReader(const OggPacketReader&) = delete;
  OggPacketReader& operator=(const OggPacketReader&) = delete;

  enum class Status { Packet, End, Error };
  struct Result {
    Status status;
    std::span<const std::uint8_t> packet;  // valid until the next call
    std::string error;
  };

  Result next() {
    for (;;) {
      if (stream_init_) {
        ogg_packet op;
        const int r = ogg_stream_packetout(&os_, &op);
        if (r == 1) {
          return {Status::Packet,
                  {reinterpret_cast<const std::uint8_t*>(op.packet),
                   static_cast<std::size_t>(op.bytes)},
                  {}};
        }
        if (r < 0) return error("missing page in the Ogg stream (hole in the page sequence)");
      }
      ogg_page og;
      const int r = ogg_sync_pageout(&oy_, &og);
      if (r == 1) {
        if (!stream_init_) {
          ogg_stream_init(&os_, ogg_page_serialno(&og));
          stream_init_ = true;
        }
        if (ogg_page_serialno(&og) != os_.serialno) continue;  // another logical stream
        if (ogg_stream_pagein(&os_, &og) != 0) return error("invalid Ogg page");
        continue;
      }
      if (r < 0) return error("corrupt Ogg data (bad page checksum or lost sync)");
      char* buf = ogg_sync_buffer(&oy_, kReadChunk);
      if (!buf) return error("out of memory");
      std::size_t got = 0;
      try {
        got = fill_(buf, kReadChunk);
      } catch (const std::exception& e) {
        return error(e.what());
      }
      if (got == 0) {
        if (oy_.fill > oy_.returned) return error("truncated Ogg page at the end of the data");
        if (stream_init_ && os_.lacing_returned < os_.lacing_fill) {
          return error("the Ogg stream ends inside a packet");
        }
        return {Status::End, {}, {}};
      }
      ogg_sync_wrote(&oy_, static_cast<long>(got));
    }
  }

 private:
  static constexpr long kReadChunk = 65536;
  static Result error(std::string text) { return {Status::Error, {}, std::move(text)}; }

  Fill fill_;
  ogg_sync_state oy_{};
  ogg_stream_state os_{};
  bool stream_init_ = false;
};

OggOpusAudio decode_packets(OggPacketReader& reader) {
  auto head = reader.next();
  if (head.status != OggPacketReader::Status::Packet) {
    throw AudioError::other("missing OpusHead packet");
  }
  if (head.packet.size() <= 9 || std::memcmp(head.packet.data(), "OpusHead", 8) != 0) {
    throw AudioError::other("invalid OpusHead packet");
  }
  const std::uint8_t channels = head.packet[9];
  if (channels != 1 && channels != 2) {
    throw AudioError::other(fmt::format("unsupported channel count in OpusHead: {}", channels));
  }
  (void)reader.next();  // OpusTags: not examined, whatever it is

  OpusDecoder decoder(kOpusRate, channels);
  OggOpusAudio out;
  out.channels = channels;
  std::vector<float> frame(kOpusFrame * channels);
  for (;;) {
    auto r = reader.next();
    if (r.status == OggPacketReader::Status::End) break;
    if (r.status == OggPacketReader::Status::Error) {
      throw AudioError::other(fmt::format("read ogg packet: {}", r.error));
    }
    std::fill(frame.begin(), frame.end(), 0.0f);
    const std::size_t n = decoder.decode(r.packet, frame);
    out.samples.insert(out.samples.end(), frame.begin(),
                       frame.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

}  // namespace

void encode_wav_to_ogg_opus(const std::string& wav_path, const std::string& ogg_path,
                            std::int32_t bitrate) {
  auto [samples, spec] = read_wav_for_proxy(wav_path);
  const std::uint8_t channels = spec.channels < 2 ? 1 : 2;
  const std::size_t per_packet = kOpusFrame * channels;

  if (spec.sample_rate != kOpusRate) {
    Resampler rs = Resampler::new_file(spec.sample_rate, kOpusRate, channels);
    samples = rs.convert_all(samples);
  }

  OpusEncoder encoder(kOpusRate, channels, bitrate);

  errno = 0;
  std::FILE* f = std::fopen(ogg_path.c_str(), "wb");
  if (!f) {
    throw AudioError::other(
        fmt::format("create opus file: {}", os_error_text(errno ? errno : EIO)));
  }
  OggFileWriter writer(f, kOggOpusSerial);
  if (auto e = writer.header(opus_head(channels), true)) {
    throw AudioError::other(fmt::format("write OpusHead: {}", *e));
  }
  if (auto e = writer.header(opus_tags(), false)) {
    throw AudioError::other(fmt::format("write OpusTags: {}", *e));
  }

  const std::size_t total = samples.size();
  if (total == 0) {
    if (auto e = writer.empty_end_page()) {
      throw AudioError::other(fmt::format("write final opus packet: {}", *e));
    }
    return;
  }
  std::vector<std::uint8_t> packet(kOpusMaxPacket);
  std::int64_t granule = 0;
  std::size_t offset = 0;
  while (offset < total) {
    if (offset + per_packet <= total) {
      const std::size_t n =
          encoder.encode(std::span<const float>(samples).subspan(offset, per_packet), packet);
      granule += static_cast<std::int64_t>(kOpusFrame);
      const bool last = offset + per_packet == total;
      if (auto e = writer.audio(std::span<const std::uint8_t>(packet).first(n), granule, last)) {
        throw AudioError::other(fmt::format("write opus packet: {}", *e));
      }
      offset += per_packet;
    } else {
      std::vector<float> tail(per_packet, 0.0f);
      std::copy(samples.begin() + static_cast<std::ptrdiff_t>(offset), samples.end(), tail.begin());
      const std::size_t n = encoder.encode(tail, packet);
      granule += static_cast<std::int64_t>(kOpusFrame);
      if (auto e = writer.audio(std::span<const std::uint8_t>(packet).first(n), granule, true)) {
        throw AudioError::other(fmt::format("write final opus packet: {}", *e));
      }
      break;
    }
  }
}

OggOpusAudio decode_ogg_opus_bytes(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  OggPacketReader reader([&](char* dst, std::size_t n) {
    const std::size_t k = std::min(n, bytes.size() - pos);
    std::memcpy(dst, bytes.data() + pos, k);
    pos += k;
    return k;
  });
  return decode_packets(reader);
}

void decode_ogg_opus_to_wav(const std::string& ogg_path, const std::string& wav_path,
                            std::uint32_t target_rate) {
  errno = 0;
  std::FILE* f = std::fopen(ogg_path.c_str(), "rb");
  if (!f) {
    throw AudioError::other(fmt::format("open opus file: {}", os_error_text(errno ? errno : EIO)));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
  OggPacketReader reader([&](char* dst, std::size_t n) -> std::size_t {
    errno = 0;
    const std::size_t k = std::fread(dst, 1, n, f);
    if (k == 0 && std::ferror(f)) {
      throw std::runtime_error(os_error_text(errno ? errno : EIO));
    }
    return k;
  });
  OggOpusAudio audio = decode_packets(reader);
  file.reset();

  if (target_rate != kOpusRate) {
    Resampler rs = Resampler::new_file(kOpusRate, target_rate, audio.channels);
    audio.samples = rs.convert_all(audio.samples);
  }

  WavSpec spec;
  spec.channels = audio.channels;
  spec.sample_rate = target_rate;
  spec.bits_per_sample = 24;
  spec.sample_format = WavSampleFormat::Int;
  std::optional<WavWriter> writer;
  try {
    writer.emplace(WavWriter::create(wav_path, spec));
  } catch (const WavError& e) {
    throw AudioError::other(fmt::format("create WAV: {}", e.what()));
  }
  try {
    writer->write_f32_as_i24(audio.samples);
  } catch (const WavError& e) {
    throw AudioError::other(fmt::format("write WAV sample: {}", e.what()));
  }
  try {
    writer->finalize();
  } catch (const WavError& e) {
    throw AudioError::other(fmt::format("finalize WAV: {}", e.what()));
  }
}

}  // namespace sorvane
