#pragma once
// StreamReceiver: a listener's side of the live stream. Each received packet (the Opus bytes
// without their sequence prefix) is decoded as 20 ms of 48 kHz stereo, converted to the project
// rate when that differs, and pushed under its sequence number into the jitter buffer that the
// engine's output callback plays from. Packets that cannot be decoded are logged and dropped.
//
// Losses are concealed by the decoder, not played as silence: a few packets missing before the
// one that arrives (dropped on the way as stale) are concealed in order first; and after each
// packet a copy of the decoder conceals the next few, which the jitter buffer plays should they
// be late (the real decoder goes on from the packets that do arrive).
//
// push_packet runs with the stream slot held; inside, the lock order is decoder, converter
// (released), jitter buffer. The output callback takes only the jitter buffer's lock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "codecs/opus.hpp"
#include "codecs/resampler.hpp"
#include "engine/jitter_buffer.hpp"

namespace sorvane {

class StreamReceiver {
 public:
  // Fails with "failed to create Opus decoder: {}" or, for a project rate the converter cannot
  // take, "failed to create resampler". `clock` is the jitter buffer's (tests inject one).
  explicit StreamReceiver(std::uint32_t project_rate, JitterBuffer::Clock clock = {});

  void push_packet(std::uint32_t seq, std::span<const std::uint8_t> bytes);

  // The jitter buffer the engine is given by engine_attach_stream_receiver.
  const SharedJitterBuffer& jitter() const noexcept { return jitter_; }
  std::uint32_t project_rate() const noexcept { return rate_; }

 private:
  // At the project rate (empty when the converter holds it back).
  std::vector<float> convert(std::vector<float> decoded, Resampler* resampler);

  std::uint32_t rate_;
  std::mutex decoder_mu_;
  OpusDecoder decoder_;
  OpusDecoder ahead_;  // the copy that conceals the packets after the last one decoded
  std::optional<std::uint32_t> last_seq_;
  std::mutex resampler_mu_;
  std::optional<Resampler> resampler_;
  SharedJitterBuffer jitter_;
};

}  // namespace sorvane
