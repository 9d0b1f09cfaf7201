#pragma once
// Thin wrappers over libopus: one 20 ms frame of interleaved f32 audio in, one packet out, and
// back. Every failure is AudioError::other with a readable text (libopus status codes are turned
// into the texts of opus_status_text). Each instance belongs to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// libopus's own state types (opus.h declares them as typedefs of these structs).
struct OpusEncoder;
struct OpusDecoder;

namespace sorvane {

// Rate, bitrate and packet-buffer size used for proxy files and the live stream.
inline constexpr std::uint32_t kOpusRate = 48000;
inline constexpr std::int32_t kOpusBitrate = 128000;
inline constexpr std::size_t kOpusMaxPacket = 4000;
// Samples per channel in one 20 ms frame at 48 kHz.
inline constexpr std::size_t kOpusFrame = 960;

// The text for a libopus status code ("Passed buffer was too small", ...).
std::string opus_status_text(int code);

class OpusEncoder {
 public:
  // Fails with "unsupported channel count: {}", "unsupported sample rate for Opus: Invalid Sample
  // Rate: {}", "failed to create Opus encoder: {}" or "failed to set bitrate: {}".
  OpusEncoder(std::uint32_t sample_rate, std::uint8_t channels, std::int32_t bitrate);
  ~OpusEncoder();
  OpusEncoder(OpusEncoder&& other) noexcept;
  OpusEncoder& operator=(OpusEncoder&& other) noexcept;
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  std::uint8_t channels() const noexcept { return channels_; }
  // Samples per channel in one packet (sample_rate / 50).
  std::size_t frame_size() const noexcept { return frame_size_; }
  // The encoder's look-ahead in samples per channel (312 at 48 kHz): how much later the decoded
  // audio comes out than it went in.
  std::size_t lookahead() const;

  // Encodes exactly frame_size() * channels() samples into `out` (at most out.size() bytes) and
  // returns the packet's length. Fails with "expected {} samples, got {}" or "Opus encode error:
  // {}".
  std::size_t encode(std::span<const float> samples, std::span<std::uint8_t> out);

 private:
  ::OpusEncoder* handle_ = nullptr;
  std::uint8_t channels_ = 0;
  std::size_t frame_size_ = 0;
};

class OpusDecoder {
 public:
  // Same channel and rate checks as the encoder; "failed to create Opus decoder: {}".
  OpusDecoder(std::uint32_t sample_rate, std::uint8_t channels);
  ~OpusDecoder();
  OpusDecoder(OpusDecoder&& other) noexcept;
  OpusDecoder& operator=(OpusDecoder&& other) noexcept;
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  std::uint8_t channels() const noexcept { return channels_; }

  // Decodes one packet into `out` (capacity out.size() / channels frames, no FEC) and returns the
  // number of interleaved floats written. Fails with "invalid Opus packet: {}", "invalid output
  // buffer: {}" or "Opus decode error: {}".
  std::size_t decode(std::span<const std::uint8_t> packet, std::span<float> out);
  // The decoder's concealment of one lost packet of out.size() / channels frames, continuing
  // from what it decoded last (its state moves on as if that packet had played). With `next`, the
  // packet after the lost one, its in-band redundancy is used where it carries some (else this is
  // the same concealment). Fails with "Opus decode error: {}".
  std::size_t conceal(std::span<float> out, std::span<const std::uint8_t> next = {});
  // Makes this decoder's state a copy of `other`'s (same channel count and rate): what it decodes
  // or conceals next continues from where `other` stands, and `other` is left as it was.
  void copy_state_from(const OpusDecoder& other);

 private:
  ::OpusDecoder* handle_ = nullptr;
  std::uint8_t channels_ = 0;
};

}  // namespace sorvane
