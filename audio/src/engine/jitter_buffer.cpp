#include "engine/jitter_buffer.hpp"

#include <algorithm>
#include <cmath>

#include "util/sat_cast.hpp"

namespace sorvane {

JitterBuffer::JitterBuffer(std::size_t capacity, std::size_t initial_depth, Clock clock)
    : capacity_(capacity),
      target_depth_(std::clamp(initial_depth, kMinDepth, kMaxDepth)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void JitterBuffer::record_arrival(TimePoint now) {
  if (last_arrival_) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_arrival_).count();
    const double interval =
        static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    if (intervals_.size() >= kMaxIntervals) intervals_.pop_front();
    intervals_.push_back(interval);
    if (intervals_.size() >= kMinIntervalsForDepth) {
      const double count = static_cast<double>(intervals_.size());
      double sum = 0.0;
      for (double x : intervals_) sum += x;
      const double mean = sum / count;
      double sq = 0.0;
      for (double x : intervals_) sq += (x - mean) * (x - mean);
      const double sd = std::sqrt(sq / count);
      if (mean > 0.0) {
        const auto depth = sat_cast<std::size_t>(std::ceil((2.0 * sd + mean) / mean));
        target_depth_ = std::min(std::max(depth, kMinDepth), kMaxDepth);
      } else {
        target_depth_ = kMinDepth;
      }
    }
  }
  last_arrival_ = now;
}

void JitterBuffer::push(std::uint32_t seq, std::vector<float> samples) {
  record_arrival(clock_());
  if (!expected_ || seq < *expected_) expected_ = seq;
  packets_[seq] = std::move(samples);
  while (packets_.size() > capacity_) packets_.erase(packets_.begin());
}

std::optional<std::vector<float>> JitterBuffer::pop() {
  if (!expected_) return std::nullopt;
  if (!primed_) {
    if (packets_.size() < target_depth_) return std::nullopt;
    primed_ = true;
  }
  if (auto it = packets_.find(*expected_); it != packets_.end()) {
    std::vector<float> out = std::move(it->second);
    packets_.erase(it);
    *expected_ += 1;  // wraps at 2^32
    return out;
  }
  if (packets_.empty()) return std::nullopt;
  auto first = packets_.begin();
  const std::uint32_t oldest = first->first;
  const std::uint32_t limit = *expected_ + static_cast<std::uint32_t>(capacity_ / 2);
  if (oldest > limit) {
    std::vector<float> out = std::move(first->second);
    packets_.erase(first);
    expected_ = oldest + 1;
    return out;
  }
  return std::nullopt;
}

}  // namespace sorvane
