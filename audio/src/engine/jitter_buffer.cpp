#include "engine/jitter_buffer.hpp"

#include <algorithm>
#include <cmath>

#include "util/sat_cast.hpp"

namespace sorvane {

JitterBuffer::JitterBuffer(std::size_t capacity, std::size_t initial_depth, Clock clock,
                           std::size_t slot_samples)
    : slots_(capacity),
      target_depth_(std::clamp(initial_depth, kMinDepth, kMaxDepth)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  for (auto& s : slots_) s.samples.reserve(slot_samples);
  conceal_.resize(kConcealPackets);
  for (auto& c : conceal_) c.reserve(slot_samples);
}

std::size_t JitterBuffer::spike_depth(TimePoint now, std::uint32_t seq) {
  // Where this packet stands on the sender's grid (one packet per kPacketTime), unwrapped.
  if (last_seq_) unwrapped_seq_ += serial_delta(seq, *last_seq_);
  last_seq_ = seq;
  const double packet_ms = static_cast<double>(kPacketTime.count());
  const double now_ms = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
  const double transit = now_ms - static_cast<double>(unwrapped_seq_) * packet_ms;
  const double spike = transit - transits_.push(transit);
  // The peak holds, then decays.
  double held = 0.0;
  if (peak_at_) {
    const double since = std::chrono::duration<double>(now - *peak_at_).count();
    const double hold = std::chrono::duration<double>(kPeakHold).count();
    const double half = std::chrono::duration<double>(kPeakHalfLife).count();
    held = since <= hold ? peak_ms_ : peak_ms_ * std::exp2(-(since - hold) / half);
  }
  // Longer than the deepest buffer could cover: an outage. Its backlog follows, each packet a
  // little less late, until the packets are back within the jitter already seen; none of that
  // counts as jitter.
  const double outage_ms = static_cast<double>(kMaxDepth) * packet_ms;
  if (spike > outage_ms) {
    in_outage_ = true;
  } else if (in_outage_ && spike <= std::max(held, packet_ms)) {
    in_outage_ = false;
  }
  if (!in_outage_ && spike >= held) {
    peak_ms_ = spike;
    peak_at_ = now;
    held = spike;
  }
  if (held <= 0.0) return 0;
  return sat_cast<std::size_t>(std::ceil(held / packet_ms)) + 1;
}

void JitterBuffer::record_arrival(TimePoint now, std::uint32_t seq) {
  const std::size_t spikes = spike_depth(now, seq);
  // An outage's pause and the backlog after it say nothing about the pauses between arrivals.
  if (last_arrival_ && !in_outage_) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_arrival_).count();
    const double interval =
        static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    // The longest recent pause sets the excess rule's window.
    longest_interval_ = intervals_.push(interval);
  }
  // The depth covers the delay spikes seen. (The spread of the intervals is no guide: an outage's
  // backlog, many intervals of nothing, would read as jitter and deepen the buffer after it.)
  if (transits_.count() > kMinIntervalsForDepth) {
    target_depth_ = std::min(std::max(spikes, kMinDepth), kMaxDepth);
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
  record_arrival(clock_(), seq);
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

bool JitterBuffer::cut_burst(TimePoint now) noexcept {
  // After an outage (the buffer dry for longer than the deepest buffer covers) its backlog comes
  // at once or in a few rounds: what was due long ago goes, and playback goes on from the newest
  // packets at the depth it played at before (within the target), so the latency is what it was.
  if (!recover_until_ || now > *recover_until_) return false;
  std::size_t keep = target_depth_;
  if (played_depth_ > 0.0) {
    keep =
        std::clamp(static_cast<std::size_t>(std::lround(played_depth_)), kMinDepth, target_depth_);
  }
  if (held_ <= keep) return false;
  underrun_ = 0;
  while (held_ > keep) {
    Slot* s = next_slot();
    *expected_ = s->seq + 1;
    release(*s);
    ++dropped_;
  }
  gap_since_.reset();
  window_start_.reset();
  return true;
}

bool JitterBuffer::play_concealment(std::vector<float>& out) noexcept {
  // The buffer ran dry: the decoder's concealment for the next packet, when it has one (it has
  // for the packets after the last one decoded, which is the last one played).
  const std::int32_t k = serial_delta(*expected_, conceal_from_);
  if (k < 0 || static_cast<std::size_t>(k) >= conceal_count_) return false;
  const auto& c = conceal_[static_cast<std::size_t>(k)];
  const std::size_t n = std::min(out.capacity() - out.size(), c.size());
  out.insert(out.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
  *expected_ += 1;
  ++concealed_;
  return true;
}

void JitterBuffer::set_concealment(std::uint32_t first_seq,
                                   const std::vector<std::vector<float>>& packets) {
  conceal_from_ = first_seq;
  conceal_count_ = std::min(packets.size(), conceal_.size());
  for (std::size_t i = 0; i < conceal_count_; ++i)
    conceal_[i].assign(packets[i].begin(), packets[i].end());
}

bool JitterBuffer::pop_into(std::vector<float>& out) noexcept {
  if (!expected_) return false;
  if (!primed_) {
    if (held_ < target_depth_) return false;
    primed_ = true;
  }
  const TimePoint now = clock_();
  if (dry_since_ && held_ > 0) {
    if (now - *dry_since_ > kMaxDepth * kPacketTime) recover_until_ = now + kBurstWindow;
    dry_since_.reset();
  }
  if (!cut_burst(now)) trim_excess(now);
  Slot* s = find(*expected_);
  if (!s) {
    if (held_ == 0) {
      gap_since_.reset();  // starved, not a gap: wait for whatever comes next
      if (!dry_since_) dry_since_ = now;
      return underrun_ == 0 && play_concealment(out);
    }
    if (!gap_since_) gap_since_ = now;
    // The expected packet is missing: skip it once what is held after it covers the target
    // depth, or once it is a packet time overdue.
    if (held_ < target_depth_ && now - *gap_since_ < kPacketTime) return false;
    s = next_slot();
    ++skipped_;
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
  // The depth it plays at (not while it recovers from an outage).
  if (!recover_until_ || now > *recover_until_) {
    const double d = static_cast<double>(held_);
    played_depth_ =
        played_depth_ == 0.0 ? d : played_depth_ + (d - played_depth_) / kPlayedDepthPops;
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
  for (const auto& c : conceal_) most = std::max(most, c.size());
  out.reserve(most);
  if (!pop_into(out)) return std::nullopt;
  return out;
}

void fill_from_jitter(ReceiverJitter& rx, std::vector<float>& staging,
                      std::size_t samples) noexcept {
  while (staging.size() < samples && staging.size() < staging.capacity()) {
    rx.mutex.lock();
    if (rx.mutex.poisoned()) {
      rx.mutex.unlock();
      break;
    }
    const bool got = rx.buffer.pop_into(staging);
    if (!got && staging.size() < samples) rx.buffer.note_underrun(samples - staging.size());
    rx.mutex.unlock();
    if (!got) break;
  }
}

}  // namespace sorvane
