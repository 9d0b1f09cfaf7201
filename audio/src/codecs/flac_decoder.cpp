// FLAC decoding: a FLAC stream from memory or a file into samples or a WAV file, with the checks
// libFLAC leaves to its caller (the encoder is flac_encoder.cpp).
#include <FLAC/stream_decoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <unistd.h>

#include "codecs/flac.hpp"
#include "codecs/wav.hpp"
#include "platform/file.hpp"
#include "util/audio_error.hpp"
#include "util/os_error.hpp"

namespace sorvane {

namespace {

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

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
  bool check_md5 = false;         // the decoded audio must match STREAMINFO's MD5 where set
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
  if (st.check_md5) FLAC__stream_decoder_set_md5_checking(dec.get(), true);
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
  // With checking on, finishing answers false only when the audio differs from a stated MD5.
  if (!FLAC__stream_decoder_finish(dec.get()) && st.check_md5)
    throw AudioError::other("read FLAC block: the audio does not match its MD5 signature");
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

void check_flac_file(const std::filesystem::path& flac_path) {
  std::FILE* f = platform::open_stream(flac_path, "rb");
  if (!f) throw AudioError::other(fmt::format("open FLAC: {}", last_os_error_text()));
  FileByteSource src(f);
  DecodeState st;
  st.check_md5 = true;
  st.on_info = [](const StreamInfo&) {};
  st.on_block = [](const FLAC__int32* const*, unsigned) {};
  run_decode(src, st);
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
