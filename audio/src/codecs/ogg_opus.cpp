#include "codecs/ogg_opus.hpp"

#include <fmt/format.h>
#include <ogg/ogg.h>

#include <algorithm>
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
#include "codecs/staged_file.hpp"
#include "codecs/wav.hpp"
#include "platform/file.hpp"
#include "util/audio_error.hpp"
#include "util/os_error.hpp"

namespace sorvane {
namespace {

// libogg writes an audio page once its lacing table holds 255 values; a fill threshold larger
// than any page body keeps its size rule out of the way.
constexpr int kNoFillLimit = 1 << 30;

std::vector<std::uint8_t> opus_head(std::uint8_t channels, std::uint16_t pre_skip) {
  std::vector<std::uint8_t> p(19, 0);
  std::memcpy(p.data(), "OpusHead", 8);
  p[8] = 1;         // version
  p[9] = channels;  // channel count
  p[10] = static_cast<std::uint8_t>(pre_skip);
  p[11] = static_cast<std::uint8_t>(pre_skip >> 8);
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

// One logical Ogg stream written page by page to a file the caller owns.
class OggFileWriter {
 public:
  OggFileWriter(std::FILE* f, std::uint32_t serial) : file_(f) {
    ogg_stream_init(&os_, static_cast<int>(serial));
  }
  ~OggFileWriter() { ogg_stream_clear(&os_); }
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
    std::int64_t granule = -1;  // of the page the packet ends, when it is that page's last
    bool eos = false;           // the last packet of the stream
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
                  {},
                  op.granulepos,
                  op.e_o_s != 0};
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
        // Anything after the end of our stream is a second, chained stream, of which only the
        // first would be heard: refuse it rather than pass a shortened take.
        if (ended_) return error("the Ogg data goes on after the end of the stream");
        if (ogg_page_serialno(&og) != os_.serialno) continue;  // another logical stream
        if (ogg_stream_pagein(&os_, &og) != 0) return error("invalid Ogg page");
        if (ogg_page_eos(&og)) ended_ = true;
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
        // A stream cut at a page boundary reads cleanly up to there: only the missing
        // end-of-stream page tells.
        if (stream_init_ && !ended_) return error("the Ogg stream ends without its last page");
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
  bool ended_ = false;  // the end-of-stream page of our stream was read
};

// The audio of a proxy as it is decoded, at 48 kHz, with the pre-skip and the end trimmed.
class DecodedSink {
 public:
  virtual ~DecodedSink() = default;
  virtual void begin(std::uint8_t channels, std::uint16_t pre_skip) = 0;
  virtual void samples(std::span<const float> interleaved) = 0;
};

void decode_packets(OggPacketReader& reader, DecodedSink& sink) {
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
  const std::uint16_t pre_skip =
      head.packet.size() >= 12
          ? static_cast<std::uint16_t>(head.packet[10] | (head.packet[11] << 8))
          : std::uint16_t{0};
  (void)reader.next();  // OpusTags: not examined, whatever it is

  OpusDecoder decoder(kOpusRate, channels);
  sink.begin(channels, pre_skip);
  // Room for the longest packet Opus has (120 ms): proxies of other encoders may carry 40 or
  // 60 ms frames, and the decoder refuses a packet that does not fit.
  constexpr std::size_t kLongestPacket = kOpusRate / 1000 * 120;
  std::vector<float> frame(kLongestPacket * channels);
  // The samples of the page being read are held until the page ends: the last page's granule
  // position may end the audio before its last packet does.
  std::vector<float> held;
  std::uint64_t decoded = 0;  // frames decoded, from the start of the stream
  std::uint64_t passed = 0;   // frames handed on or skipped
  auto pass_on = [&](std::uint64_t upto) {
    // Frames [passed, upto) of the stream, of which the first pre_skip are the encoder's delay;
    // `held` holds the frames from `from` on.
    const std::uint64_t from = decoded - held.size() / channels;
    const std::uint64_t start = std::max({passed, std::uint64_t{pre_skip}, from});
    upto = std::min(upto, decoded);
    if (upto > start) {
      sink.samples(
          std::span<const float>(held).subspan(static_cast<std::size_t>(start - from) * channels,
                                               static_cast<std::size_t>(upto - start) * channels));
    }
    passed = std::max(passed, upto);
    held.clear();
  };
  for (;;) {
    auto r = reader.next();
    if (r.status == OggPacketReader::Status::End) break;
    if (r.status == OggPacketReader::Status::Error) {
      throw AudioError::other(fmt::format("read ogg packet: {}", r.error));
    }
    const std::size_t n = decoder.decode(r.packet, frame);
    held.insert(held.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    decoded += n / channels;
    if (r.eos) {
      // The end granule counts the pre-skip too; one past the decoded audio changes nothing.
      const std::uint64_t end =
          r.granule >= 0 ? std::min(static_cast<std::uint64_t>(r.granule), decoded) : decoded;
      pass_on(std::max(end, decoded - held.size() / channels));
    } else if (r.granule >= 0) {
      pass_on(decoded);
    }
  }
  if (!held.empty()) pass_on(decoded);
}

// Interleaved float samples of a WAV, read in blocks, keeping at most the first two channels.
class ProxySource {
 public:
  explicit ProxySource(const std::filesystem::path& path) {
    try {
      reader_.emplace(WavReader::open(path, 64 * 1024));
    } catch (const WavError& e) {
      throw AudioError::invalid_wav(fmt::format("open WAV: {}", e.what()));
    }
  }
  const WavHeader& header() const { return reader_->header(); }
  const WavSpec& spec() const { return reader_->spec(); }
  // Appends up to `frames` frames (of at most two channels) to `out`; returns the count, 0 at the
  // end of the data.
  std::size_t read(std::size_t frames, std::vector<float>& out) {
    const std::size_t ch = spec().channels;
    block_.resize(frames * ch);
    std::size_t got = 0;
    try {
      got = reader_->read_f32(block_) / ch;
    } catch (const WavError& e) {
      throw AudioError::invalid_wav(e.what());
    }
    if (ch <= 2) {
      out.insert(out.end(), block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(got * ch));
    } else {
      // A proxy of a multichannel take carries its first two channels.
      const std::size_t at = out.size();
      out.resize(at + 2 * got);
      for (std::size_t f = 0; f < got; ++f) {
        out[at + 2 * f] = block_[f * ch];
        out[at + 2 * f + 1] = block_[f * ch + 1];
      }
    }
    return got;
  }

 private:
  std::optional<WavReader> reader_;
  std::vector<float> block_;
};

// Cuts 48 kHz audio into 20 ms packets and writes them. A packet is written once the next one
// exists (or the input ended), so that the last packet can carry the end-of-stream flag.
class PacketWriter {
 public:
  PacketWriter(OpusEncoder& enc, OggFileWriter& writer, std::uint8_t channels)
      : enc_(enc), writer_(writer), per_packet_(kOpusFrame * channels), packet_(kOpusMaxPacket) {}

  // Encodes every whole packet of `pending` and removes it from there.
  void push(std::vector<float>& pending) {
    std::size_t at = 0;
    while (pending.size() - at >= per_packet_) {
      encode(std::span<const float>(pending).subspan(at, per_packet_));
      at += per_packet_;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // The rest of `pending` (less than one packet) becomes a final zero-padded packet; the last
  // packet is written flagged as the end of the stream, with `end_granule` (where the audio
  // ends, counting the pre-skip) as its granule position. There is always a packet: the audio
  // is never empty, and the encoder's look-ahead follows it.
  void finish(const std::vector<float>& pending, std::int64_t end_granule) {
    if (!pending.empty()) {
      std::vector<float> tail(per_packet_, 0.0f);
      std::copy(pending.begin(), pending.end(), tail.begin());
      const std::size_t n = enc_.encode(tail, packet_);
      write_held(false);
      if (auto e =
              writer_.audio(std::span<const std::uint8_t>(packet_).first(n), end_granule, true)) {
        throw AudioError::other(fmt::format("write final opus packet: {}", *e));
      }
      return;
    }
    write_held(true, end_granule);
  }

 private:
  void encode(std::span<const float> samples) {
    const std::size_t n = enc_.encode(samples, packet_);
    write_held(false);
    held_.assign(packet_.begin(), packet_.begin() + static_cast<std::ptrdiff_t>(n));
    have_held_ = true;
  }
  void write_held(bool eos, std::int64_t end_granule = -1) {
    if (!have_held_) return;
    granule_ += static_cast<std::int64_t>(kOpusFrame);
    if (auto e = writer_.audio(held_, eos ? end_granule : granule_, eos)) {
      throw AudioError::other(fmt::format("write opus packet: {}", *e));
    }
    have_held_ = false;
  }

  OpusEncoder& enc_;
  OggFileWriter& writer_;
  std::size_t per_packet_;
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> held_;
  bool have_held_ = false;
  std::int64_t granule_ = 0;
};

constexpr std::size_t kReadFrames = 16384;

}  // namespace

namespace {

void require_proxy_source(const ProxySource& source) {
  const std::uint8_t channels = source.spec().channels < 2 ? 1 : 2;
  // Bounded before anything is written: a rate the engine plays (a 1 Hz header would grow
  // 48,000-fold on its way to 48 kHz), and a proxy that comes back, as the others download it,
  // as a 24-bit WAV at the take's rate.
  require_encodable(source.header(), channels, 3, "create opus file");
  // A stream of no packets is no proxy a player opens: an empty take is not encoded, as no
  // recording of no frames is filed.
  if (source.header().num_frames() == 0)
    throw AudioError::other("the take holds no audio: a WAV of 0 frames gets no proxy");
}

}  // namespace

void check_encodable_to_ogg_opus(const std::filesystem::path& wav_path) {
  require_proxy_source(ProxySource(wav_path));
}

void encode_wav_to_ogg_opus(const std::filesystem::path& wav_path,
                            const std::filesystem::path& ogg_path, std::int32_t bitrate) {
  ProxySource source(wav_path);
  const WavSpec spec = source.spec();
  const std::uint8_t channels = spec.channels < 2 ? 1 : 2;
  require_proxy_source(source);

  // Converted without the converter's delay and to the take's own duration, so that the proxy
  // lines up with the take.
  std::optional<Resampler> rs;
  if (spec.sample_rate != kOpusRate) {
    rs.emplace(Resampler::new_file(spec.sample_rate, kOpusRate, channels));
    rs->remove_delay();
  }

  OpusEncoder encoder(kOpusRate, channels, bitrate);
  // The decoder drops the encoder's look-ahead again (the pre-skip).
  const std::size_t pre_skip = encoder.lookahead();

  StagedFile out(ogg_path);
  if (const int e = out.open(256 * 1024)) {
    throw AudioError::other(fmt::format("create opus file: {}", os_error_text(e)));
  }
  {
    OggFileWriter writer(out.file(), kOggOpusSerial);
    if (auto e = writer.header(opus_head(channels, static_cast<std::uint16_t>(pre_skip)), true)) {
      throw AudioError::other(fmt::format("write OpusHead: {}", *e));
    }
    if (auto e = writer.header(opus_tags(), false)) {
      throw AudioError::other(fmt::format("write OpusTags: {}", *e));
    }
    PacketWriter packets(encoder, writer, channels);
    std::vector<float> input;    // source-rate samples not yet converted
    std::vector<float> pending;  // 48 kHz samples not yet encoded
    input.reserve((kReadFrames + (rs ? rs->chunk_frames() : 0)) * channels);
    pending.reserve(2 * kReadFrames * channels);
    std::uint64_t frames_in = 0;
    for (;;) {
      std::vector<float>& dst = rs ? input : pending;
      const std::size_t got = source.read(kReadFrames, dst);
      if (got == 0) break;
      frames_in += got;
      if (rs) {
        const std::size_t used = rs->process_into(input, pending);
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
      }
      packets.push(pending);
    }
    const std::uint64_t frames = rs ? rs->output_frames_for(frames_in) : frames_in;
    if (rs) rs->finish_exact_into(input, frames, pending);
    // Silence that carries the last samples through the encoder's look-ahead.
    pending.resize(pending.size() + pre_skip * channels, 0.0f);
    packets.push(pending);
    packets.finish(pending, static_cast<std::int64_t>(frames + pre_skip));
  }
  if (const int e = out.commit()) {
    throw AudioError::other(fmt::format("write opus packet: {}", os_error_text(e)));
  }
}

namespace {

struct MemorySink final : DecodedSink {
  OggOpusAudio audio;
  void begin(std::uint8_t channels, std::uint16_t) override { audio.channels = channels; }
  void samples(std::span<const float> s) override {
    audio.samples.insert(audio.samples.end(), s.begin(), s.end());
  }
};

// Converts to the target rate as the packets come and writes 24-bit samples.
class WavFileSink final : public DecodedSink {
 public:
  WavFileSink(std::filesystem::path path, std::uint32_t rate)
      : path_(std::move(path)), rate_(rate) {}

  void begin(std::uint8_t channels, std::uint16_t pre_skip) override {
    channels_ = channels;
    // Proxies that signal their pre-skip are converted without delay and to their duration;
    // the first proxies (pre-skip 0) keep the conversion they were made for.
    exact_ = pre_skip > 0;
    if (rate_ != kOpusRate) {
      rs_.emplace(Resampler::new_file(kOpusRate, rate_, channels));
      if (exact_) rs_->remove_delay();
    }
    WavSpec spec;
    spec.channels = channels;
    spec.sample_rate = rate_;
    spec.bits_per_sample = 24;
    spec.sample_format = WavSampleFormat::Int;
    try {
      writer_.emplace(WavWriter::create(path_, spec));
    } catch (const WavError& e) {
      throw AudioError::other(fmt::format("create WAV: {}", e.what()));
    }
  }

  void samples(std::span<const float> s) override {
    if (!rs_) {
      write(s);
      return;
    }
    frames_in_ += s.size() / channels_;
    input_.insert(input_.end(), s.begin(), s.end());
    if (input_.size() < rs_->chunk_frames() * channels_) return;
    out_.clear();
    const std::size_t used = rs_->process_into(input_, out_);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
    write(out_);
  }

  void finish() {
    if (rs_) {
      out_.clear();
      if (exact_) {
        // The duration at the target rate, rounded down: a take of N frames at its own rate
        // comes back as N frames.
        rs_->finish_exact_into(input_, frames_in_ * rate_ / kOpusRate, out_);
      } else {
        rs_->finish_into(input_, out_);
      }
      write(out_);
    }
    try {
      writer_->finalize();
    } catch (const WavError& e) {
      throw AudioError::other(fmt::format("finalize WAV: {}", e.what()));
    }
  }

 private:
  void write(std::span<const float> s) {
    try {
      writer_->write_f32_as_i24(s);
    } catch (const WavError& e) {
      throw AudioError::other(fmt::format("write WAV sample: {}", e.what()));
    }
  }

  std::filesystem::path path_;
  std::uint32_t rate_;
  std::uint8_t channels_ = 0;
  bool exact_ = false;
  std::uint64_t frames_in_ = 0;
  std::optional<Resampler> rs_;
  std::optional<WavWriter> writer_;
  std::vector<float> input_, out_;
};

}  // namespace

OggOpusAudio decode_ogg_opus_bytes(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  OggPacketReader reader([&](char* dst, std::size_t n) {
    const std::size_t k = std::min(n, bytes.size() - pos);
    if (k) std::memcpy(dst, bytes.data() + pos, k);  // an empty span may have no data at all
    pos += k;
    return k;
  });
  MemorySink sink;
  decode_packets(reader, sink);
  return std::move(sink.audio);
}

void decode_ogg_opus_to_wav(const std::filesystem::path& ogg_path,
                            const std::filesystem::path& wav_path, std::uint32_t target_rate) {
  errno = 0;
  std::FILE* f = platform::open_stream(ogg_path, "rb");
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
  WavFileSink sink(wav_path, target_rate);
  decode_packets(reader, sink);
  file.reset();
  sink.finish();
}

}  // namespace sorvane
