/*
 * Wraps libopus encoder and decoder states in move-only owners, so that every libopus status code
 * surfaces as an AudioError text instead of a return value. Constructors check the format first,
 * then create the state, and only a fully set up state is stored in handle_. From there encode,
 * decode and conceal convert between interleaved sample counts, which callers use, and frames per
 * channel, which libopus counts in. Codec state carries over from one call to the next, so packets
 * must pass through an instance in stream order.
 */
#include "codecs/opus.hpp"

#include <fmt/format.h>
#include <opus.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "util/audio_error.hpp"

namespace sorvane {

// OPUS_OK has no case and would read "Unknown Opus error code 0", which is why the constructors
// substitute OPUS_ALLOC_FAIL when creation gives a null state without an error.
std::string opus_status_text(int code) {
  switch (code) {
    case OPUS_BAD_ARG:
      return "Passed argument violated Opus' specified requirements";
    case OPUS_BUFFER_TOO_SMALL:
      return "Passed buffer was too small";
    case OPUS_INTERNAL_ERROR:
      return "Internal error inside Opus occured";
    case OPUS_INVALID_PACKET:
      return "Opus received a packet violating requirements";
    case OPUS_UNIMPLEMENTED:
      return "Unimplemented code branch was attempted to be executed";
    case OPUS_INVALID_STATE:
      return "Opus-type instance is in an invalid state";
    case OPUS_ALLOC_FAIL:
      return "Opus was unable to allocate memory";
    default:
      return fmt::format("Unknown Opus error code {}", code);
  }
}

namespace {

// libopus takes lengths as signed 32-bit values; a larger size_t could turn negative or wrap in
// the cast, so sizes are compared with this first.
constexpr std::size_t kI32Max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Runs before any state exists, so a refusal has nothing to release. The divisions by channels_
// further down rely on only 1 or 2 getting through here.
void check_channels_and_rate(std::uint32_t sample_rate, std::uint8_t channels) {
  if (channels != 1 && channels != 2) {
    throw AudioError::other(fmt::format("unsupported channel count: {}", channels));
  }
  switch (sample_rate) {
    case 8000:
    case 12000:
    case 16000:
    case 24000:
    case 48000:
      return;
    default:
      throw AudioError::other(fmt::format("unsupported sample rate for Opus: {}",
                                          fmt::format("Invalid Sample Rate: {}", sample_rate)));
  }
}

}  // namespace

OpusEncoder::OpusEncoder(std::uint32_t sample_rate, std::uint8_t channels, std::int32_t bitrate) {
  check_channels_and_rate(sample_rate, channels);
  int err = OPUS_OK;
  ::OpusEncoder* enc = opus_encoder_create(static_cast<opus_int32>(sample_rate), channels,
                                           OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || enc == nullptr) {
    if (enc) opus_encoder_destroy(enc);
    throw AudioError::other(fmt::format("failed to create Opus encoder: {}",
                                        opus_status_text(err != OPUS_OK ? err : OPUS_ALLOC_FAIL)));
  }
  const int rc = opus_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate)));
  if (rc != OPUS_OK) {
    // A throwing constructor never reaches its destructor, so the state has to be released by hand
    // on this path.
    opus_encoder_destroy(enc);
    throw AudioError::other(fmt::format("failed to set bitrate: {}", opus_status_text(rc)));
  }
  handle_ = enc;
  channels_ = channels;
  // 20 ms is a fiftieth of a second: 48000 / 50 = 960 and 8000 / 50 = 160. Each accepted rate
  // divides without remainder.
  frame_size_ = sample_rate / 50;
}

OpusEncoder::~OpusEncoder() {
  if (handle_) opus_encoder_destroy(handle_);
}

// The source is left with a null handle, so its destructor frees nothing. It can still be
// destroyed or assigned to, but must not encode.
OpusEncoder::OpusEncoder(OpusEncoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      channels_(other.channels_),
      frame_size_(other.frame_size_) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& other) noexcept {
  // Without this test, self-assignment would destroy the state and then keep the dangling pointer.
  if (this != &other) {
    if (handle_) opus_encoder_destroy(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    channels_ = other.channels_;
    frame_size_ = other.frame_size_;
  }
  return *this;
}

std::size_t OpusEncoder::encode(std::span<const float> samples, std::span<std::uint8_t> out) {
  // Counts all channels together: 960 * 2 = 1920 floats for stereo at 48 kHz. A short last block
  // must be padded by the caller.
  const std::size_t expected = frame_size_ * channels_;
  if (samples.size() != expected) {
    throw AudioError::other(fmt::format("expected {} samples, got {}", expected, samples.size()));
  }
  // Capping the capacity only understates the room available, so an oversized buffer is accepted
  // here rather than refused.
  const auto max_bytes = static_cast<opus_int32>(std::min(out.size(), kI32Max));
  // libopus needs a real pointer even for an empty buffer; it refuses the zero size itself.
  std::uint8_t no_room = 0;
  const opus_int32 n =
      opus_encode_float(handle_, samples.data(), static_cast<int>(samples.size() / channels_),
                        out.empty() ? &no_room : out.data(), max_bytes);
  if (n < 0) {
    throw AudioError::other(fmt::format("Opus encode error: {}", opus_status_text(n)));
  }
  return static_cast<std::size_t>(n);
}

// A failed query yields 0 instead of throwing, which the caller cannot tell apart from no
// look-ahead.
std::size_t OpusEncoder::lookahead() const {
  opus_int32 v = 0;
  if (opus_encoder_ctl(handle_, OPUS_GET_LOOKAHEAD(&v)) != OPUS_OK || v < 0) return 0;
  return static_cast<std::size_t>(v);
}

OpusDecoder::OpusDecoder(std::uint32_t sample_rate, std::uint8_t channels) {
  check_channels_and_rate(sample_rate, channels);
  int err = OPUS_OK;
  ::OpusDecoder* dec = opus_decoder_create(static_cast<opus_int32>(sample_rate), channels, &err);
  if (err != OPUS_OK || dec == nullptr) {
    if (dec) opus_decoder_destroy(dec);
    throw AudioError::other(fmt::format("failed to create Opus decoder: {}",
                                        opus_status_text(err != OPUS_OK ? err : OPUS_ALLOC_FAIL)));
  }
  handle_ = dec;
  channels_ = channels;
}

OpusDecoder::~OpusDecoder() {
  if (handle_) opus_decoder_destroy(handle_);
}

OpusDecoder::OpusDecoder(OpusDecoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), channels_(other.channels_) {}

OpusDecoder& OpusDecoder::operator=(OpusDecoder&& other) noexcept {
  if (this != &other) {
    if (handle_) opus_decoder_destroy(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    channels_ = other.channels_;
  }
  return *this;
}

std::size_t OpusDecoder::decode(std::span<const std::uint8_t> packet, std::span<float> out) {
  // libopus takes a zero-length packet as a lost one and would return concealment audio, so an
  // empty packet is refused here; conceal is the deliberate way to ask for that.
  if (packet.empty()) {
    throw AudioError::other("invalid Opus packet: Passed packet contained no elements");
  }
  if (packet.size() > kI32Max) {
    throw AudioError::other(fmt::format(
        "invalid Opus packet: packet length {} exceeds the largest signed 32-bit value {}",
        packet.size(), kI32Max));
  }
  if (out.size() > kI32Max) {
    throw AudioError::other(fmt::format(
        "invalid output buffer: signal length {} exceeds the largest signed 32-bit value {}",
        out.size(), kI32Max));
  }
  float no_room = 0.0f;  // as in encode: never hand libopus a null buffer
  // The capacity is passed in frames, rounded down: 1921 floats in stereo give room for 960
  // frames. The final 0 turns off the use of in-band redundancy.
  const int frames = opus_decode_float(
      handle_, packet.data(), static_cast<opus_int32>(packet.size()),
      out.empty() ? &no_room : out.data(), static_cast<int>(out.size() / channels_), 0);
  if (frames < 0) {
    throw AudioError::other(fmt::format("Opus decode error: {}", opus_status_text(frames)));
  }
  // Back from frames to floats: 960 stereo frames are returned as 1920.
  return static_cast<std::size_t>(frames) * channels_;
}

// The size of `out` decides how much audio is made up, so it must match the lost packet's
// duration. `next` is only searched for redundancy about the lost packet; its own audio still
// needs a decode call afterwards.
std::size_t OpusDecoder::conceal(std::span<float> out, std::span<const std::uint8_t> next) {
  float no_room = 0.0f;
  // An oversized `next` is ignored, not refused, and falls back to plain concealment, which
  // libopus is asked for with a null packet of length 0.
  const bool fec = !next.empty() && next.size() <= kI32Max;
  const int frames = opus_decode_float(
      handle_, fec ? next.data() : nullptr, fec ? static_cast<opus_int32>(next.size()) : 0,
      out.empty() ? &no_room : out.data(), static_cast<int>(out.size() / channels_), fec ? 1 : 0);
  if (frames < 0) {
    throw AudioError::other(fmt::format("Opus decode error: {}", opus_status_text(frames)));
  }
  return static_cast<std::size_t>(frames) * channels_;
}

void OpusDecoder::copy_state_from(const OpusDecoder& other) {
  // The block's size depends on the channel count, so with differing counts the copy would run
  // past the smaller block or leave part of the larger one stale.
  if (other.channels_ != channels_)
    throw AudioError::other("Opus decoder copy: channel counts differ");
  // libopus keeps a decoder in one flat block (its parts placed by offsets within it, its
  // pointers only to constant tables), so a copy of the block is a decoder of its own.
  std::memcpy(handle_, other.handle_, static_cast<std::size_t>(opus_decoder_get_size(channels_)));
}

}  // namespace sorvane
