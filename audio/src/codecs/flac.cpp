#include "codecs/flac.hpp"

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <unistd.h>

#include "codecs/read_ahead.hpp"
#include "codecs/staged_file.hpp"
#include "codecs/wav.hpp"
#include "platform/file.hpp"
#include "util/audio_error.hpp"
#include "util/os_error.hpp"

namespace sorvane {

namespace {

constexpr unsigned kBlockSize = 4096;

// ---------------------------------------------------------------------------------------------
// Encoding

// Where the encoder's bytes go: a byte vector, or a buffered file (which also takes the
// encoder's seek back to STREAMINFO at the end).
struct EncodeSink {
  std::vector<std::uint8_t>* bytes = nullptr;
  std::size_t pos = 0;
  std::FILE* file = nullptr;
  int file_error = 0;  // errno of the first failed file operation
};

FLAC__StreamEncoderWriteStatus sink_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                          size_t n, uint32_t, uint32_t, void* client) {
  auto* s = static_cast<EncodeSink*>(client);
  if (s->file) {
    if (std::fwrite(buffer, 1, n, s->file) != n) {
      s->file_error = errno ? errno : EIO;
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  try {
    auto& b = *s->bytes;
    if (s->pos == b.size()) {
      b.insert(b.end(), buffer, buffer + n);
    } else {
      if (s->pos + n > b.size()) b.resize(s->pos + n);
      std::memcpy(b.data() + s->pos, buffer, n);
    }
    s->pos += n;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  } catch (...) {
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
}

FLAC__StreamEncoderSeekStatus sink_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                        void* client) {
  auto* s = static_cast<EncodeSink*>(client);
  if (s->file) {
    if (fseeko(s->file, static_cast<off_t>(offset), SEEK_SET) != 0) {
      s->file_error = errno ? errno : EIO;
      return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    }
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  if (offset > s->bytes->size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  s->pos = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus sink_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                        void* client) {
  auto* s = static_cast<EncodeSink*>(client);
  if (s->file) {
    const off_t at = ftello(s->file);
    if (at < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(at);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }
  *offset = s->pos;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

std::string encoder_state_text(const FLAC__StreamEncoder* e) {
  return FLAC__stream_encoder_get_resolved_state_string(e);
}

// An initialised encoder with the fixed settings, writing into `sink`.
class FlacStreamEncoder {
 public:
  FlacStreamEncoder(std::uint16_t channels, std::uint32_t sample_rate,
                    std::uint16_t bits_per_sample, std::uint64_t frames_estimate, EncodeSink& sink)
      : channels_(channels), sink_(sink) {
    // The settings, checked before the encoder sees them.
    if (channels < 1 || channels > FLAC__MAX_CHANNELS)
      throw AudioError::other(
          fmt::format("FLAC config verify: unsupported channel count: {}", channels));
    if (bits_per_sample < FLAC__MIN_BITS_PER_SAMPLE || bits_per_sample > FLAC__MAX_BITS_PER_SAMPLE)
      throw AudioError::other(
          fmt::format("FLAC config verify: unsupported bits per sample: {}", bits_per_sample));
    if (!FLAC__format_sample_rate_is_valid(sample_rate))
      throw AudioError::other(
          fmt::format("FLAC config verify: unsupported sample rate: {}", sample_rate));

    enc_.reset(FLAC__stream_encoder_new());
    if (!enc_) throw AudioError::other("FLAC config verify: cannot create encoder");
    FLAC__StreamEncoder* e = enc_.get();
    const bool ok = FLAC__stream_encoder_set_channels(e, channels) &&
                    FLAC__stream_encoder_set_bits_per_sample(e, bits_per_sample) &&
                    FLAC__stream_encoder_set_sample_rate(e, sample_rate) &&
                    FLAC__stream_encoder_set_streamable_subset(e, false) &&
                    FLAC__stream_encoder_set_blocksize(e, kBlockSize) &&
                    // Independent, left/side, right/side and mid/side are all tried.
                    FLAC__stream_encoder_set_do_mid_side_stereo(e, channels == 2) &&
                    FLAC__stream_encoder_set_loose_mid_side_stereo(e, false) &&
                    FLAC__stream_encoder_set_apodization(e, "tukey(0.4)") &&
                    FLAC__stream_encoder_set_max_lpc_order(e, 10) &&
                    FLAC__stream_encoder_set_qlp_coeff_precision(e, 15) &&
                    FLAC__stream_encoder_set_do_qlp_coeff_prec_search(e, false) &&
                    FLAC__stream_encoder_set_do_exhaustive_model_search(e, false) &&
                    FLAC__stream_encoder_set_min_residual_partition_order(e, 0) &&
                    FLAC__stream_encoder_set_max_residual_partition_order(e, 6) &&
                    FLAC__stream_encoder_set_total_samples_estimate(e, frames_estimate);
    if (!ok) throw AudioError::other(fmt::format("FLAC config verify: {}", encoder_state_text(e)));
  }

  // Starts the stream: the marker and STREAMINFO go to the sink at once.
  void start() {
    FLAC__StreamEncoder* e = enc_.get();
    const FLAC__StreamEncoderInitStatus st =
        FLAC__stream_encoder_init_stream(e, sink_write, sink_seek, sink_tell, nullptr, &sink_);
    if (st != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      const std::string why = st == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR
                                  ? encoder_state_text(e)
                                  : FLAC__StreamEncoderInitStatusString[st];
      throw AudioError::other(fmt::format("FLAC config verify: {}", why));
    }
  }

  // Encodes whole frames of interleaved samples.
  void process(std::span<const std::int32_t> samples) {
    FLAC__StreamEncoder* e = enc_.get();
    const std::size_t frames = samples.size() / channels_;
    std::size_t done = 0;
    while (done < frames) {
      const std::size_t n = std::min<std::size_t>(frames - done, kBlockSize * 16);
      if (!FLAC__stream_encoder_process_interleaved(e, samples.data() + done * channels_,
                                                    static_cast<uint32_t>(n))) {
        fail("FLAC encode error: {}");
      }
      done += n;
    }
  }

  // Writes the last block and rewrites STREAMINFO (total samples, MD5) through the sink.
  void finish() {
    if (!FLAC__stream_encoder_finish(enc_.get())) fail("FLAC write to sink: {}");
  }

 private:
  [[noreturn]] void fail(const char* step) {
    // A failed file write is the file's fault, not the encoder's.
    if (sink_.file_error != 0)
      throw AudioError::other(fmt::format("write FLAC file: {}", os_error_text(sink_.file_error)));
    const std::string why = encoder_state_text(enc_.get());
    FLAC__stream_encoder_finish(enc_.get());
    throw AudioError::other(fmt::format(fmt::runtime(step), why));
  }

  std::size_t channels_;
  EncodeSink& sink_;
  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> enc_;
};

}  // namespace

std::vector<std::uint8_t> encode_flac_bytes(std::span<const std::int32_t> samples,
                                            std::uint16_t channels, std::uint32_t sample_rate,
                                            std::uint16_t bits_per_sample) {
  std::vector<std::uint8_t> bytes;
  EncodeSink sink;
  sink.bytes = &bytes;
  const std::uint64_t frames = channels ? samples.size() / channels : 0;
  FlacStreamEncoder enc(channels, sample_rate, bits_per_sample, frames, sink);
  // About the size of the stream for typical material; grows as needed.
  bytes.reserve(samples.size() * bits_per_sample / 16 + 8192);
  enc.start();
  enc.process(samples);
  enc.finish();
  return bytes;
}

void encode_wav_to_flac(const std::filesystem::path& wav_path,
                        const std::filesystem::path& flac_path) {
  std::optional<WavReader> reader;
  try {
    reader.emplace(WavReader::open(wav_path, 64 * 1024));
  } catch (const WavError& e) {
    throw AudioError::invalid_wav(fmt::format("open WAV: {}", e.what()));
  }
  const WavSpec spec = reader->spec();
  const bool is_float = spec.sample_format == WavSampleFormat::Float;
  const std::uint16_t bits = is_float ? 24 : spec.bits_per_sample;
  // A rate the engine plays, and a master that exports back into a WAV, before anything is
  // written.
  require_encodable(reader->header(), spec.channels, static_cast<std::uint16_t>((bits + 7) / 8),
                    "write FLAC file");

  EncodeSink sink;
  std::optional<FlacStreamEncoder> enc;
  enc.emplace(spec.channels, spec.sample_rate, bits, reader->header().num_frames(), sink);

  StagedFile out(flac_path);
  if (const int e = out.open(256 * 1024)) {
    throw AudioError::other(fmt::format("write FLAC file: {}", os_error_text(e)));
  }
  sink.file = out.file();
  enc->start();

  // The WAV is read and converted one block ahead, on a helper thread, while libFLAC encodes.
  constexpr std::size_t kBlock = 65536;  // samples, all channels together
  const std::size_t block = kBlock - kBlock % spec.channels;
  std::vector<float> fblock(is_float ? block : 0);  // the helper's own
  WavReader& wav = *reader;
  ReadAhead<std::int32_t> ahead(block, [&wav, &fblock, is_float](std::span<std::int32_t> out) {
    try {
      if (!is_float) return wav.read_i32(out);
      const std::size_t got = wav.read_f32(std::span<float>(fblock).first(out.size()));
      for (std::size_t i = 0; i < got; ++i) out[i] = f32_to_i24(fblock[i]);
      return got;
    } catch (const WavError& e) {
      throw AudioError::invalid_wav(e.what());
    }
  });
  for (;;) {
    const std::span<const std::int32_t> samples = ahead.next();
    if (samples.empty()) break;
    enc->process(samples);
  }
  enc->finish();
  enc.reset();
  if (const int e = out.commit()) {
    throw AudioError::other(fmt::format("write FLAC file: {}", os_error_text(e)));
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

// A stream cut before its first frame, whether it is read from a file or from memory.
constexpr const char* kCutMetadataText = "stream ends inside its metadata";

// Where the decoder's bytes come from.
struct ByteSource {
  virtual ~ByteSource() = default;
  // Up to n bytes; 0 at the end. Faults throw AudioError texts via std::runtime_error.
  virtual std::size_t read(std::uint8_t* dst, std::size_t n) = 0;
  virtual bool seek(std::uint64_t pos) = 0;
  virtual std::uint64_t tell() const = 0;
  virtual std::optional<std::uint64_t> length() const = 0;
  virtual bool eof() const = 0;
  // Up to n bytes at `pos`, leaving the read position alone.
  virtual std::size_t read_at(std::uint64_t pos, std::uint8_t* dst, std::size_t n) = 0;
};

class MemByteSource final : public ByteSource {
 public:
  explicit MemByteSource(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t read(std::uint8_t* dst, std::size_t n) override {
    n = std::min(n, b_.size() - pos_);
    if (n) std::memcpy(dst, b_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool seek(std::uint64_t pos) override {
    if (pos > b_.size()) return false;
    pos_ = static_cast<std::size_t>(pos);
    return true;
  }
  std::uint64_t tell() const override { return pos_; }
  std::optional<std::uint64_t> length() const override { return b_.size(); }
  bool eof() const override { return pos_ >= b_.size(); }
  std::size_t read_at(std::uint64_t pos, std::uint8_t* dst, std::size_t n) override {
    if (pos >= b_.size()) return 0;
    n = std::min<std::size_t>(n, b_.size() - static_cast<std::size_t>(pos));
    std::memcpy(dst, b_.data() + pos, n);
    return n;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

class FileByteSource final : public ByteSource {
 public:
  explicit FileByteSource(std::FILE* f) : f_(f) {}
  ~FileByteSource() override { std::fclose(f_); }
  std::size_t read(std::uint8_t* dst, std::size_t n) override {
    const std::size_t got = std::fread(dst, 1, n, f_);
    if (got < n && std::ferror(f_)) throw std::runtime_error(last_os_error_text());
    return got;
  }
  bool seek(std::uint64_t pos) override {
    return fseeko(f_, static_cast<off_t>(pos), SEEK_SET) == 0;
  }
  std::uint64_t tell() const override { return static_cast<std::uint64_t>(ftello(f_)); }
  std::optional<std::uint64_t> length() const override {
    const off_t here = ftello(f_);
    if (fseeko(f_, 0, SEEK_END) != 0) return std::nullopt;
    const off_t end = ftello(f_);
    fseeko(f_, here, SEEK_SET);
    return static_cast<std::uint64_t>(end);
  }
  bool eof() const override { return std::feof(f_) != 0; }
  std::size_t read_at(std::uint64_t pos, std::uint8_t* dst, std::size_t n) override {
    const ssize_t r = platform::pread_file(fileno(f_), dst, n, pos);
    return r < 0 ? 0 : static_cast<std::size_t>(r);
  }

 private:
  std::FILE* f_;
};

// What libFLAC does not check itself: the stream must open with the marker and a STREAMINFO
// block, and hold at most one STREAMINFO and one Vorbis comment block. A STREAMINFO behind
// another block is named as such, not as missing. Leaves the source at 0.
void preparse_metadata(ByteSource& s) {
  const std::optional<std::uint64_t> length = s.length();
  auto read_or_cut = [&](std::uint8_t* dst, std::size_t n) {
    if (s.read(dst, n) != n) throw std::runtime_error(kCutMetadataText);
  };
  std::uint8_t m[4];
  read_or_cut(m, 4);
  if (std::memcmp(m, "ID3", 3) == 0)
    throw std::runtime_error("stream starts with ID3 header rather than FLAC header");
  if (std::memcmp(m, "fLaC", 4) != 0) throw std::runtime_error("invalid stream header");
  bool first = true, comment = false, info = false, info_late = false;
  for (;;) {
    std::uint8_t h[4];
    read_or_cut(h, 4);
    const bool last = (h[0] & 0x80) != 0;
    const unsigned type = h[0] & 0x7F;
    const std::uint32_t len =
        static_cast<std::uint32_t>(h[1]) << 16 | static_cast<std::uint32_t>(h[2]) << 8 | h[3];
    if (type == 0) {
      if (info) throw std::runtime_error("encountered second streaminfo block");
      info = true;
      info_late = !first;
    }
    if (type == 4) {
      if (comment) throw std::runtime_error("encountered second Vorbis comment block");
      comment = true;
    }
    if (type == 127) throw std::runtime_error("invalid metadata block type");
    if (type == 0 && len != 34) throw std::runtime_error("invalid streaminfo block length");
    first = false;
    // A file can be sought past its end; the block must lie inside it.
    const std::uint64_t next = s.tell() + len;
    if ((length && next > *length) || !s.seek(next)) throw std::runtime_error(kCutMetadataText);
    if (last) break;
  }
  if (!info) throw std::runtime_error("streaminfo block missing");
  if (info_late) throw std::runtime_error("streaminfo block is not the first metadata block");
  if (!s.seek(0)) throw std::runtime_error("cannot rewind the stream");
}

const char* decoder_error_text(FLAC__StreamDecoderErrorStatus st) {
  switch (st) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
      return "lost sync: the stream holds data that is not FLAC frames";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
      return "corrupted frame header";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
      return "frame CRC mismatch";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
      return "unparseable stream";
    default:
      return "corrupted metadata block";
  }
}

struct StreamInfo {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  std::uint64_t total = 0;  // per channel; 0 = unknown
  // An old form of variable block size says so only by these two differing, not in the frames.
  bool variable_blocks = false;
};

// One decode: the source, STREAMINFO once it is read, and the per-block sink.
struct DecodeState {
  ByteSource* src = nullptr;
  std::optional<StreamInfo> info;
  std::function<void(const StreamInfo&)> on_info;
  std::function<void(const FLAC__int32* const* buf, unsigned n)> on_block;
  std::uint64_t next_sample = 0;  // per channel, of the next frame expected
  std::uint64_t frames_done = 0;  // frames handed over so far
  std::uint32_t first_block = 0;  // the first frame's block size
  std::uint64_t frame_start = 0;  // byte offset of the frame being decoded
  std::string error;              // first failure, with its step
  std::string pending_exception;  // sink failure text (already with its step)
};

FLAC__StreamDecoderReadStatus dec_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                       size_t* bytes, void* client) {
  auto* st = static_cast<DecodeState*>(client);
  try {
    const std::size_t got = st->src->read(buffer, *bytes);
    *bytes = got;
    return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                    : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  } catch (const std::exception& e) {
    if (st->error.empty()) st->error = fmt::format("read FLAC block: {}", e.what());
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
}
FLAC__StreamDecoderSeekStatus dec_seek(const FLAC__StreamDecoder*, FLAC__uint64 off, void* c) {
  return static_cast<DecodeState*>(c)->src->seek(off) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                      : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
}
FLAC__StreamDecoderTellStatus dec_tell(const FLAC__StreamDecoder*, FLAC__uint64* off, void* c) {
  *off = static_cast<DecodeState*>(c)->src->tell();
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}
FLAC__StreamDecoderLengthStatus dec_length(const FLAC__StreamDecoder*, FLAC__uint64* len, void* c) {
  const auto l = static_cast<DecodeState*>(c)->src->length();
  if (!l) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
  *len = *l;
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}
FLAC__bool dec_eof(const FLAC__StreamDecoder*, void* c) {
  return static_cast<DecodeState*>(c)->src->eof();
}

void dec_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* c) {
  auto* st = static_cast<DecodeState*>(c);
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO || st->info) return;
  StreamInfo info;
  info.channels = static_cast<std::uint16_t>(m->data.stream_info.channels);
  info.sample_rate = m->data.stream_info.sample_rate;
  info.bits = static_cast<std::uint16_t>(m->data.stream_info.bits_per_sample);
  info.total = m->data.stream_info.total_samples;
  info.variable_blocks = m->data.stream_info.min_blocksize != m->data.stream_info.max_blocksize;
  st->info = info;
}

void dec_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* c) {
  auto* st = static_cast<DecodeState*>(c);
  if (st->error.empty()) st->error = fmt::format("read FLAC block: {}", decoder_error_text(status));
}

// The coded number of the frame whose header starts at `pos`, and whether its blocking-strategy
// bit says it is a sample number (a stream of variable block size) rather than a frame number;
// nothing when the header cannot be read there.
struct CodedNumber {
  bool variable = false;
  std::uint64_t value = 0;
};
std::optional<CodedNumber> coded_frame_number(ByteSource& src, std::uint64_t pos) {
  std::uint8_t h[12];
  if (src.read_at(pos, h, sizeof h) != sizeof h) return std::nullopt;
  if (h[0] != 0xFF || (h[1] & 0xFE) != 0xF8) return std::nullopt;
  const bool variable = h[1] & 1;
  // UTF-8-like coding: the count of leading ones gives the length.
  const std::uint8_t lead = h[4];
  int extra = 0;
  std::uint64_t v;
  if (lead < 0x80) {
    v = lead;
  } else {
    while (extra < 7 && (lead & (0x80 >> (extra + 1)))) ++extra;
    if (extra == 0 || extra > 6) return std::nullopt;
    v = lead & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
      if ((h[5 + i] & 0xC0) != 0x80) return std::nullopt;
      v = v << 6 | (h[5 + i] & 0x3F);
    }
  }
  return CodedNumber{variable, v};
}

FLAC__StreamDecoderWriteStatus dec_write(const FLAC__StreamDecoder* decoder,
                                         const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* c) {
  auto* st = static_cast<DecodeState*>(c);
  if (!st->error.empty() || !st->info) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const StreamInfo& info = *st->info;
  // A frame of another format (a rate, channel count or depth that differs from STREAMINFO)
  // would end up in the WAV under the wrong header.
  if (frame->header.channels != info.channels || frame->header.bits_per_sample != info.bits ||
      frame->header.sample_rate != info.sample_rate) {
    st->error = "read FLAC block: frame does not match STREAMINFO";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // A frame that does not start where the last one ended means frames are missing. libFLAC
  // renumbers the frames it hands over, so the number is read from the frame's own header: a
  // sample number must be the samples so far, a frame number the frames so far (the block size
  // STREAMINFO states need not be the frames' own). As libFLAC reads it, the number is a sample
  // number when the frame's bit says so or when STREAMINFO's smallest and largest block sizes
  // differ (the old form of variable block size, whose frames leave the bit clear); a stream of
  // that old form whose numbers still count frames (a fixed stream with sloppy sizes) passes too.
  const std::uint64_t first = st->next_sample;
  FLAC__uint64 end = 0;
  if (FLAC__stream_decoder_get_decode_position(decoder, &end)) {
    const auto coded = coded_frame_number(*st->src, st->frame_start);
    st->frame_start = end;
    const bool by_sample = coded && (coded->variable || info.variable_blocks);
    const bool follows =
        coded &&
        (by_sample ? coded->value == first || (!coded->variable && coded->value == st->frames_done)
                   : coded->value == st->frames_done);
    if (coded && !follows) {
      const std::uint64_t block = st->frames_done ? st->first_block : frame->header.blocksize;
      const std::uint64_t stated = by_sample ? coded->value : coded->value * block;
      st->error = fmt::format("read FLAC block: frames missing before sample {}", stated);
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
  }
  if (st->frames_done++ == 0) st->first_block = frame->header.blocksize;
  std::uint64_t n = frame->header.blocksize;
  st->next_sample += n;
  if (info.total != 0) {
    const std::uint64_t owed =
        info.total > first ? info.total - first : 0;  // samples beyond the total are dropped
    n = std::min(n, owed);
  }
  try {
    if (n) st->on_block(buffer, static_cast<unsigned>(n));
  } catch (const std::exception& e) {
    st->error = e.what();
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Runs the decode; throws AudioError with the step's text on the first failure.
void run_decode(ByteSource& src, DecodeState& st) {
  try {
    preparse_metadata(src);
  } catch (const std::exception& e) {
    throw AudioError::other(fmt::format("open FLAC: {}", e.what()));
  }
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> dec(FLAC__stream_decoder_new());
  if (!dec) throw AudioError::other("open FLAC: cannot create decoder");
  st.src = &src;
  const auto init =
      FLAC__stream_decoder_init_stream(dec.get(), dec_read, dec_seek, dec_tell, dec_length, dec_eof,
                                       dec_write, dec_metadata, dec_error, &st);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    throw AudioError::other(
        fmt::format("open FLAC: {}", FLAC__StreamDecoderInitStatusString[init]));
  const bool meta_ok = FLAC__stream_decoder_process_until_end_of_metadata(dec.get());
  if (!meta_ok || !st.info || !st.error.empty()) {
    const std::string why = !st.error.empty() ? st.error.substr(st.error.find(": ") + 2)
                                              : std::string("streaminfo block missing");
    throw AudioError::other(fmt::format("open FLAC: {}", why));
  }
  if (st.info->channels == 0 || st.info->bits == 0)
    throw AudioError::other("open FLAC: invalid STREAMINFO");
  FLAC__uint64 pos = 0;
  if (FLAC__stream_decoder_get_decode_position(dec.get(), &pos)) st.frame_start = pos;
  st.on_info(*st.info);
  const bool ok = FLAC__stream_decoder_process_until_end_of_stream(dec.get());
  if (!st.error.empty()) throw AudioError::other(st.error);
  if (!ok)
    throw AudioError::other(
        fmt::format("read FLAC block: {}",
                    FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(dec.get())]));
  // A stream cut short (a damaged or partial download) must not pass as a shorter take.
  if (st.info->total != 0 && st.next_sample < st.info->total)
    throw AudioError::other(fmt::format("read FLAC block: stream ends after {} of {} samples",
                                        st.next_sample, st.info->total));
  FLAC__stream_decoder_finish(dec.get());
}

}  // namespace

FlacAudio decode_flac_bytes(std::span<const std::uint8_t> bytes) {
  MemByteSource src(bytes);
  FlacAudio out;
  DecodeState st;
  st.on_info = [&](const StreamInfo& i) {
    out.channels = i.channels;
    out.sample_rate = i.sample_rate;
    out.bits_per_sample = i.bits;
    // Never trust the stated total for an allocation beyond what the bytes could hold.
    const std::uint64_t cap = std::min<std::uint64_t>(i.total * i.channels, bytes.size() * 8);
    out.samples.reserve(static_cast<std::size_t>(cap));
  };
  st.on_block = [&](const FLAC__int32* const* buf, unsigned n) {
    for (unsigned j = 0; j < n; ++j)
      for (unsigned c = 0; c < out.channels; ++c) out.samples.push_back(buf[c][j]);
  };
  run_decode(src, st);
  return out;
}

void decode_flac_to_wav(const std::filesystem::path& flac_path,
                        const std::filesystem::path& wav_path) {
  std::FILE* f = platform::open_stream(flac_path, "rb");
  if (!f) throw AudioError::other(fmt::format("open FLAC: {}", last_os_error_text()));
  FileByteSource src(f);
  std::optional<WavWriter> writer;
  std::vector<std::int32_t> frame;
  DecodeState st;
  st.on_info = [&](const StreamInfo& i) {
    try {
      // A stated length whose WAV could not be written is refused before anything is.
      const std::uint64_t bytes_per_sample = (i.bits + 7u) / 8u;
      require_wav_data_fits(i.total > UINT64_MAX / 8 / std::max<std::uint16_t>(i.channels, 1)
                                ? UINT64_MAX
                                : i.total * i.channels * bytes_per_sample,
                            44);
      writer.emplace(
          WavWriter::create(wav_path, {i.channels, i.sample_rate, i.bits, WavSampleFormat::Int}));
    } catch (const WavError& e) {
      throw AudioError::other(fmt::format("create WAV: {}", e.what()));
    }
  };
  st.on_block = [&](const FLAC__int32* const* buf, unsigned n) {
    const unsigned ch = st.info->channels;
    frame.resize(static_cast<std::size_t>(n) * ch);
    for (unsigned j = 0; j < n; ++j)
      for (unsigned c = 0; c < ch; ++c) frame[j * ch + c] = buf[c][j];
    try {
      writer->write_i32(frame);
    } catch (const WavError& e) {
      throw std::runtime_error(fmt::format("write WAV sample: {}", e.what()));
    }
  };
  run_decode(src, st);
  try {
    writer->finalize();
  } catch (const WavError& e) {
    throw AudioError::other(fmt::format("finalize WAV: {}", e.what()));
  }
}

}  // namespace sorvane
