#include "engine/jitter_buffer.hpp"

#include <algorithm>
#include <cmath>

#include "util/sat_cast.hpp"

namespace sorvane {

namespace {

// Serial-number distance from `from` to `seq`: negative when seq lies before it.
std::int32_t serial_delta(std::uint32_t seq, std::uint32_t from) noexcept {
  return static_cast<std::int32_t>(seq - from);
}

}  // namespace

JitterBuffer::JitterBuffer(std::size_t capacity, std::size_t initial_depth, Clock clock,
                           std::size_t slot_samples)
    : slots_(capacity),
      target_depth_(std::clamp(initial_depth, kMinDepth, kMaxDepth)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  for (auto& s : slots_) s.samples.reserve(slot_samples);
}

void JitterBuffer::record_arrival(TimePoint now) {
  if (last_arrival_) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_arrival_).count();
    const double interval =
        static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    if (interval_count_ == kMaxIntervals) {
      intervals_[interval_head_] = interval;
      interval_head_ = (interval_head_ + 1) % kMaxIntervals;
    } else {
      intervals_[(interval_head_ + interval_count_) % kMaxIntervals] = interval;
      ++interval_count_;
    }
    if (interval_count_ >= kMinIntervalsForDepth) {
      const double count = static_cast<double>(interval_count_);
      // Summed oldest first, as a list of the last intervals would be.
      double sum = 0.0;
      for (std::size_t i = 0; i < interval_count_; ++i) {
        sum += intervals_[(interval_head_ + i) % kMaxIntervals];
      }
      const double mean = sum / count;
      double sq = 0.0;
      longest_interval_ = 0.0;
      for (std::size_t i = 0; i < interval_count_; ++i) {
        const double x = intervals_[(interval_head_ + i) % kMaxIntervals];
        sq += (x - mean) * (x - mean);
        longest_interval_ = std::max(longest_interval_, x);
      }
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

JitterBuffer::Slot* JitterBuffer::find(std::uint32_t seq) noexcept {
  for (auto& s : slots_) {
    if (s.used && s.seq == seq) return &s;
  }
  return nullptr;
}

bool JitterBuffer::contains(std::uint32_t seq) const noexcept {
  for (const auto& s : slots_) {
    if (s.used && s.seq == seq) return true;
  }
  return false;
}

JitterBuffer::Slot* JitterBuffer::next_slot() noexcept {
  Slot* best = nullptr;
  for (auto& s : slots_) {
    if (!s.used) continue;
    if (!best || serial_delta(s.seq, *expected_) < serial_delta(best->seq, *expected_)) best = &s;
  }
  return best;
}

void JitterBuffer::release(Slot& s) noexcept {
  s.used = false;
  s.samples.clear();  // keeps the storage
  --held_;
}

void JitterBuffer::push(std::uint32_t seq, const std::vector<float>& samples) {
  record_arrival(clock_());
  if (!expected_) {
    expected_ = seq;
  } else if (serial_delta(seq, *expected_) < 0) {
    if (primed_) {
      // Older than the next packet to play: its time has passed.
      ++dropped_;
      return;
    }
    expected_ = seq;  // still filling: playback will start from the oldest packet
  }
  Slot* slot = find(seq);  // the same number again replaces the earlier copy
  if (!slot) {
    for (auto& s : slots_) {
      if (!s.used) {
        slot = &s;
        break;
      }
    }
  }
  if (!slot) {
    if (slots_.empty()) return;
    // Full: the oldest packet goes, unless the new one is older still.
    Slot* oldest = next_slot();
    if (serial_delta(seq, *expected_) <= serial_delta(oldest->seq, *expected_)) {
      ++dropped_;
      return;
    }
    release(*oldest);
    ++dropped_;
    slot = oldest;
  }
  if (!slot->used) ++held_;
  slot->used = true;
  slot->seq = seq;
  slot->samples.assign(samples.begin(), samples.end());
}

std::chrono::steady_clock::duration JitterBuffer::hold_window() const noexcept {
  // Long enough to take in the longest pause between arrivals of late, twice over: the depth's
  // low point comes just before the packets that follow such a pause.
  const auto longest = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(2.0 * longest_interval_));
  return std::max<std::chrono::steady_clock::duration>(kExcessHold, longest);
}

void JitterBuffer::start_window(TimePoint now, std::chrono::steady_clock::duration len) noexcept {
  window_start_ = now;
  window_sum_ = 0;
  window_pops_ = 0;
  window_min_ = held_;
  window_len_ = len;
}

void JitterBuffer::trim_excess(TimePoint now) noexcept {
  // The depth each pop finds, over a window: arrivals that come early or late move it around
  // the target; a standing excess (from the priming, or a burst after a stall) keeps its mean
  // above the target and the buffer never runs below the target in the window. Then the next
  // packet to play is dropped (the playout moves one packet closer to real time), and the next
  // window is shorter, so a larger excess goes one packet at a time soon. Arrivals in bursts
  // (the buffer runs low between them) are not an excess: dropping then would cut audio out and
  // leave the next gap to starve the player.
  if (!window_start_) start_window(now, hold_window());
  window_sum_ += held_;
  window_min_ = std::min(window_min_, held_);
  ++window_pops_;
  if (now - *window_start_ < window_len_) return;
  const double mean = static_cast<double>(window_sum_) / static_cast<double>(window_pops_);
  const bool excess = mean > static_cast<double>(target_depth_) && window_min_ >= target_depth_;
  start_window(now, excess ? std::chrono::steady_clock::duration(kExcessStep) : hold_window());
  if (!excess) return;
  if (Slot* s = next_slot()) {
    *expected_ = s->seq + 1;
    release(*s);
    ++dropped_;
    gap_since_.reset();
  }
}

bool JitterBuffer::pop_into(std::vector<float>& out) noexcept {
  if (!expected_) return false;
  if (!primed_) {
    if (held_ < target_depth_) return false;
    primed_ = true;
  }
  const TimePoint now = clock_();
  trim_excess(now);
  Slot* s = find(*expected_);
  if (!s) {
    if (held_ == 0) {
      gap_since_.reset();  // starved, not a gap: wait for whatever comes next
      return false;
    }
    if (!gap_since_) gap_since_ = now;
    // The expected packet is missing: skip it once what is held after it covers the target
    // depth, or once it is a packet time overdue.
    if (held_ < target_depth_ && now - *gap_since_ < kPacketTime) return false;
    s = next_slot();
  }
  gap_since_.reset();
  // After a stall: drop the part of a packet that the silence put the playout off the packet
  // grid by (whole stereo frames), so that later excess drops can take the rest away exactly.
  std::size_t skip = 0;
  if (underrun_ > 0 && !s->samples.empty()) {
    skip = static_cast<std::size_t>(underrun_ % s->samples.size());
    skip -= skip % 2;
    underrun_ = 0;
  }
  const std::size_t room = out.capacity() - out.size();
  const std::size_t n = std::min(room, s->samples.size() - skip);
  const auto from = s->samples.begin() + static_cast<std::ptrdiff_t>(skip);
  out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
  *expected_ = s->seq + 1;  // wraps at 2^32
  release(*s);
  return true;
}

std::optional<std::vector<float>> JitterBuffer::pop() {
  std::vector<float> out;
  std::size_t most = 0;
  for (const auto& s : slots_) most = std::max(most, s.samples.size());
  out.reserve(most);
  if (!pop_into(out)) return std::nullopt;
  return out;
}

}  // namespace sorvane
