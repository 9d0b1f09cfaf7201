#include "streaming/stream_receiver.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "util/audio_error.hpp"
#include "util/log.hpp"

namespace sorvane {

namespace {
OpusDecoder make_receiver_decoder() {
  try {
    return OpusDecoder(kOpusRate, 2);
  } catch (const AudioError& e) {
    throw std::runtime_error(fmt::format("failed to create Opus decoder: {}", e.what()));
  }
}
}  // namespace

StreamReceiver::StreamReceiver(std::uint32_t project_rate, JitterBuffer::Clock clock)
    : rate_(project_rate), decoder_(make_receiver_decoder()) {
  if (rate_ != kOpusRate) resampler_.emplace(Resampler::new_streaming(kOpusRate, rate_, 2));
  jitter_ = std::make_shared<ReceiverJitter>(kReceiverJitterCapacity, kReceiverJitterDepth,
                                             std::move(clock), jitter_slot_samples(rate_));
}

void StreamReceiver::push_packet(std::uint32_t seq, std::span<const std::uint8_t> bytes) {
  std::lock_guard decoder_lock(decoder_mu_);
  std::vector<float> decoded(kOpusFrame * 2, 0.0f);
  try {
    decoded.resize(decoder_.decode(bytes, decoded));
  } catch (const AudioError& e) {
    log_line(fmt::format("[stream-receiver] decode error: {}", e.what()));
    return;
  }
  std::vector<float> samples;
  {
    std::lock_guard resampler_lock(resampler_mu_);
    if (!resampler_) {
      samples = std::move(decoded);
    } else {
      // One 20 ms packet is one converter chunk; a shorter packet is not converted (and lost).
      samples = resampler_->process(decoded).first;
    }
  }
  if (samples.empty()) return;
  PoisonGuard jitter_lock(jitter_->mutex);
  jitter_->buffer.push(seq, samples);
}

}  // namespace sorvane
