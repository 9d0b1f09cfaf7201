// FLAC encoding: samples or a WAV file into a FLAC stream with the fixed settings (the decoder is
// flac_decoder.cpp).
#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <unistd.h>

#include "codecs/flac.hpp"
#include "codecs/read_ahead.hpp"
#include "codecs/staged_file.hpp"
#include "codecs/wav.hpp"
#include "platform/file.hpp"
#include "util/audio_error.hpp"
#include "util/os_error.hpp"

namespace sorvane {

namespace {

// Turns integer PCM into a FLAC stream through libFLAC, into either a byte vector or a staged
// file. Both entry points set up an EncodeSink, build a FlacStreamEncoder around it and call
// start, process and finish in that order, while libFLAC hands its output back through the sink
// callbacks. The sink needs its target before start, since that call already writes. Encoder
// failures surface as AudioError, and a file error recorded in the sink takes precedence over the
// encoder's own state. The WAV route reads ahead on a helper thread and commits its file only
// after finish has succeeded.
constexpr unsigned kBlockSize = 4096;

// Where the encoder's bytes go: a byte vector, or a buffered file (which also takes the
// encoder's seek back to STREAMINFO at the end).
struct EncodeSink {
  // Not owned, and used only while `file` is null. It points at the vector itself, so reallocation
  // during growth does no harm.
  std::vector<std::uint8_t>* bytes = nullptr;
  // Offset of the next write into `bytes`; in file mode the FILE keeps its own position.
  std::size_t pos = 0;
  // Not owned; a non-null value switches all three callbacks to file mode.
  std::FILE* file = nullptr;
  int file_error = 0;  // errno of the first failed file operation
};

FLAC__StreamEncoderWriteStatus sink_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                          size_t n, uint32_t, uint32_t, void* client) {
  auto* s = static_cast<EncodeSink*>(client);
  if (s->file) {
    // A short write counts as failure; EIO stands in if errno is zero, so file_error is nonzero
    // after any failure here.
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
      // After a seek back, existing bytes are overwritten and the vector grows only for the
      // excess: with 100 bytes, 16 at position 26 fit in place, while 20 at position 90 resize it
      // to 110.
      if (s->pos + n > b.size()) b.resize(s->pos + n);
      std::memcpy(b.data() + s->pos, buffer, n);
    }
    s->pos += n;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  } catch (...) {
    // libFLAC is C code, so an exception such as a failed allocation must become a status here
    // instead of unwinding through it.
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
  // Seeking exactly to the end is allowed and makes the next write append; anything beyond would
  // leave a gap.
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

std::string encoder_state_text(const FLAC__StreamEncoder* e) {
  return FLAC__stream_encoder_get_resolved_state_string(e);
}

// An initialised encoder with the fixed settings, writing into `sink`.
class FlacStreamEncoder {
 public:
  // Keeps a reference to `sink`, which must therefore outlive this object. Nothing is written yet,
  // so the sink's target may still be unset.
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
    // The setters work only before initialisation, hence here and not after start. With blocks of
    // 4096, partition order 6 allows up to 64 residual partitions of 64 samples each.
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
    // The seek and tell callbacks are what let libFLAC return to STREAMINFO at the end; the null
    // is the unused metadata callback.
    const FLAC__StreamEncoderInitStatus st =
        FLAC__stream_encoder_init_stream(e, sink_write, sink_seek, sink_tell, nullptr, &sink_);
    if (st != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      // Only this status leaves the detail in the encoder's state; the others explain themselves.
      const std::string why = st == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR
                                  ? encoder_state_text(e)
                                  : FLAC__StreamEncoderInitStatusString[st];
      throw AudioError::other(fmt::format("FLAC config verify: {}", why));
    }
  }

  // Encodes whole frames of interleaved samples.
  void process(std::span<const std::int32_t> samples) {
    FLAC__StreamEncoder* e = enc_.get();
    // The division drops an incomplete last frame: 7 stereo samples give 3 frames. Callers feeding
    // a stream in pieces must cut it at frame boundaries.
    const std::size_t frames = samples.size() / channels_;
    std::size_t done = 0;
    while (done < frames) {
      // At most 65536 frames per call, so the count fits uint32_t. For 100000 stereo frames the
      // calls take 65536 and 34464, the second starting at sample 131072.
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
    // Read before finish, which resets the encoder and would lose the reason for a failed process
    // call.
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
  // The guard avoids a division by zero; the constructor then rejects 0 channels with a proper
  // error.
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
  // Optional so that the reader can be built inside the try block yet outlive it.
  std::optional<WavReader> reader;
  try {
    reader.emplace(WavReader::open(wav_path, 64 * 1024));
  } catch (const WavError& e) {
    throw AudioError::invalid_wav(fmt::format("open WAV: {}", e.what()));
  }
  const WavSpec spec = reader->spec();
  const bool is_float = spec.sample_format == WavSampleFormat::Float;
  // Float samples are converted to 24-bit integers below. The byte width passed on is rounded up,
  // so 20 bits count as 3 bytes.
  const std::uint16_t bits = is_float ? 24 : spec.bits_per_sample;
  // A rate the engine plays, and a master that exports back into a WAV, before anything is
  // written.
  require_encodable(reader->header(), spec.channels, static_cast<std::uint16_t>((bits + 7) / 8),
                    "write FLAC file");

  EncodeSink sink;
  // Built before the output is opened, so unsupported settings throw without touching the
  // destination.
  std::optional<FlacStreamEncoder> enc;
  enc.emplace(spec.channels, spec.sample_rate, bits, reader->header().num_frames(), sink);

  StagedFile out(flac_path);
  if (const int e = out.open(256 * 1024)) {
    throw AudioError::other(fmt::format("write FLAC file: {}", os_error_text(e)));
  }
  // Must precede start: until then the sink has neither a file nor a vector to write to.
  sink.file = out.file();
  enc->start();

  // The WAV is read and converted one block ahead, on a helper thread, while libFLAC encodes.
  constexpr std::size_t kBlock = 65536;  // samples, all channels together
  // Rounded down to whole frames, or process would drop samples at each block's end and shift the
  // channels: 6 channels give 65532. The encoder's constructor has already refused 0 channels, so
  // the modulo is defined.
  const std::size_t block = kBlock - kBlock % spec.channels;
  std::vector<float> fblock(is_float ? block : 0);  // the helper's own
  WavReader& wav = *reader;
  // The callback borrows the reader and fblock, both declared earlier so that they outlive
  // `ahead`. While it runs, this thread must leave them alone.
  ReadAhead<std::int32_t> ahead(block, [&wav, &fblock, is_float](std::span<std::int32_t> out) {
    try {
      if (!is_float) return wav.read_i32(out);
      const std::size_t got = wav.read_f32(std::span<float>(fblock).first(out.size()));
      // Only the `got` samples actually read are converted; the rest of fblock may be left from an
      // earlier block.
      for (std::size_t i = 0; i < got; ++i) out[i] = f32_to_i24(fblock[i]);
      return got;
    } catch (const WavError& e) {
      throw AudioError::invalid_wav(e.what());
    }
  });
  for (;;) {
    const std::span<const std::int32_t> samples = ahead.next();
    // An empty block marks the end of the WAV data.
    if (samples.empty()) break;
    enc->process(samples);
  }
  // Has to come before the commit, because it still writes the last block and goes back to
  // STREAMINFO.
  enc->finish();
  enc.reset();
  if (const int e = out.commit()) {
    throw AudioError::other(fmt::format("write FLAC file: {}", os_error_text(e)));
  }
}

}  // namespace sorvane
