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
    : rate_(project_rate), decoder_(make_receiver_decoder()), ahead_(make_receiver_decoder()) {
  if (rate_ != kOpusRate) resampler_.emplace(Resampler::new_streaming(kOpusRate, rate_, 2));
  jitter_ = std::make_shared<ReceiverJitter>(kReceiverJitterCapacity, kReceiverJitterDepth,
                                             std::move(clock), jitter_slot_samples(rate_));
}

std::vector<float> StreamReceiver::convert(std::vector<float> decoded, Resampler* resampler) {
  // One 20 ms packet is one converter chunk; a shorter packet is not converted (and lost).
  if (!resampler) return decoded;
  return resampler->process(decoded).first;
}

void StreamReceiver::push_packet(std::uint32_t seq, std::span<const std::uint8_t> bytes) {
  std::lock_guard decoder_lock(decoder_mu_);
  std::vector<std::pair<std::uint32_t, std::vector<float>>> out;
  try {
    // Packets lost on the way just before this one: concealed in order (the last one from this
    // packet's redundancy where it has some), so the decoder moves through them as the player will.
    if (last_seq_) {
      // Widened first: a packet half the sequence range away would overflow the subtraction.
      const std::int64_t missing = std::int64_t{serial_delta(seq, *last_seq_)} - 1;
      if (missing > 0 && static_cast<std::size_t>(missing) <= JitterBuffer::kConcealPackets) {
        for (std::int64_t k = missing; k >= 1; --k) {
          std::vector<float> c(kOpusFrame * 2, 0.0f);
          c.resize(decoder_.conceal(c, k == 1 ? bytes : std::span<const std::uint8_t>{}));
          out.emplace_back(seq - static_cast<std::uint32_t>(k), std::move(c));
        }
      }
    }
    std::vector<float> decoded(kOpusFrame * 2, 0.0f);
    decoded.resize(decoder_.decode(bytes, decoded));
    out.emplace_back(seq, std::move(decoded));
  } catch (const AudioError& e) {
    log_line(fmt::format("[stream-receiver] decode error: {}", e.what()));
    return;
  }
  if (!last_seq_ || serial_delta(seq, *last_seq_) > 0) last_seq_ = seq;
  // What the decoder would play next should the following packets be late: a copy conceals them,
  // through a copy of the converter, so neither the decoder nor the converter moves on.
  std::vector<std::vector<float>> ahead;
  {
    std::lock_guard resampler_lock(resampler_mu_);
    for (auto& [s, samples] : out)
      samples = convert(std::move(samples), resampler_ ? &*resampler_ : nullptr);
    if (seq == *last_seq_) {
      ahead_.copy_state_from(decoder_);
      std::optional<Resampler> conv = resampler_;
      for (std::size_t k = 0; k < JitterBuffer::kConcealPackets; ++k) {
        std::vector<float> c(kOpusFrame * 2, 0.0f);
        try {
          c.resize(ahead_.conceal(c));
        } catch (const AudioError&) {
          break;
        }
        c = convert(std::move(c), conv ? &*conv : nullptr);
        if (c.empty()) break;
        ahead.push_back(std::move(c));
      }
    }
  }
  PoisonGuard jitter_lock(jitter_->mutex);
  for (auto& [s, samples] : out) {
    if (!samples.empty()) jitter_->buffer.push(s, samples);
  }
  if (!ahead.empty()) jitter_->buffer.set_concealment(seq + 1, ahead);
}

}  // namespace sorvane
