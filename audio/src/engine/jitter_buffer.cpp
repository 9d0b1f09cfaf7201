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

void JitterBuffer::note_ordinary(double spike) noexcept {
  const auto bin = static_cast<std::uint16_t>(std::clamp(std::ceil(spike), 0.0, kSpikeBins - 1.0));
  if (ordinary_count_ == ordinary_ring_.size()) {
    --ordinary_bins_[ordinary_ring_[ordinary_next_]];
  } else {
    ++ordinary_count_;
  }
  ordinary_ring_[ordinary_next_] = bin;
  ordinary_next_ = (ordinary_next_ + 1) % ordinary_ring_.size();
  ++ordinary_bins_[bin];
}

double JitterBuffer::ordinary_ms() const noexcept {
  // The least spike that kBaseQuantile of the ordinary spikes stay within.
  if (ordinary_count_ == 0) return 0.0;
  const auto want =
      static_cast<std::size_t>(std::ceil(kBaseQuantile * static_cast<double>(ordinary_count_)));
  std::size_t seen = 0;
  for (std::size_t b = 0; b < kSpikeBins; ++b) {
    seen += ordinary_bins_[b];
    if (seen >= want) return static_cast<double>(b);
  }
  return static_cast<double>(kSpikeBins - 1);
}

double JitterBuffer::recurring_ms(TimePoint now) const noexcept {
  // The second largest peak of the recent events: a spike seen at least twice.
  double first = 0.0;
  double second = 0.0;
  for (std::size_t i = 0; i < event_count_; ++i) {
    const SpikeEvent& e = events_[i];
    if (now - e.at > kSpikeMemory) continue;
    if (e.peak_ms > first) {
      second = first;
      first = e.peak_ms;
    } else if (e.peak_ms > second) {
      second = e.peak_ms;
    }
  }
  return second;
}

std::size_t JitterBuffer::spike_depth(TimePoint now, std::uint32_t seq) {
  // Where this packet stands on the sender's grid (one packet per kPacketTime), unwrapped.
  if (last_seq_) unwrapped_seq_ += serial_delta(seq, *last_seq_);
  last_seq_ = seq;
  const double packet_ms = static_cast<double>(kPacketTime.count());
  const double now_ms = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
  const double transit = now_ms - static_cast<double>(unwrapped_seq_) * packet_ms;
  least_transit_ms_ = transits_.push(transit);
  const double spike = transit - least_transit_ms_;
  const double ordinary = ordinary_ms();
  // Longer than the deepest buffer could cover: an outage. Its backlog follows, each packet a
  // little less late, until the packets are back within the jitter already seen; none of that
  // counts as jitter.
  const double outage_ms = static_cast<double>(kMaxDepth) * packet_ms;
  if (spike > outage_ms) {
    in_outage_ = true;
  } else if (in_outage_ && spike <= std::max(cover_ms_, packet_ms)) {
    in_outage_ = false;
  }
  if (in_outage_) {
    in_event_ = false;
  } else if (spike > std::max(ordinary, packet_ms) + packet_ms ||
             (in_event_ && spike <= last_spike_ms_ - packet_ms / 2.0)) {
    // Later than the ordinary jitter by more than a packet: a spike event, with the rest of its
    // burst (the packets held up by one stall arrive one after another, each a packet less late).
    if (!in_event_) {
      events_[event_next_] = {now, spike};
      event_next_ = (event_next_ + 1) % events_.size();
      event_count_ = std::min(event_count_ + 1, events_.size());
      in_event_ = true;
    } else {
      SpikeEvent& e = events_[(event_next_ + events_.size() - 1) % events_.size()];
      e.peak_ms = std::max(e.peak_ms, spike);
    }
  } else {
    in_event_ = false;
    note_ordinary(spike);
  }
  last_spike_ms_ = spike;
  cover_ms_ = std::max(ordinary_ms(), recurring_ms(now));
  return sat_cast<std::size_t>(std::ceil(cover_ms_ / packet_ms)) + 1;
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
    // Not when the packets would then be popped before the jitter covered lets them come: the
    // depth the pops find says how many wait, not how late they play (the pops fall on the
    // player's buffers, not on the packets' grid, so the earliest of the recent ones counts).
    const double packet_ms = static_cast<double>(kPacketTime.count());
    if (least_pop_lag_ms_ - packet_ms < least_transit_ms_ + cover_ms_) return;
    *expected_ = s->seq + 1;
    release(*s);
    ++dropped_;
    gap_since_.reset();
  }
}

double JitterBuffer::lag_ms(TimePoint now, std::uint32_t seq) const noexcept {
  // How long after its place on the sender's grid (as the arrivals place it) packet seq is now.
  const double now_ms = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
  const std::int64_t at = unwrapped_seq_ + (last_seq_ ? serial_delta(seq, *last_seq_) : 0);
  return now_ms - static_cast<double>(at) * static_cast<double>(kPacketTime.count());
}

std::size_t JitterBuffer::stall_skip(std::size_t packet_samples) const noexcept {
  // The part of a packet (whole stereo frames) that the silence put the playout off the packet
  // grid by.
  auto skip = static_cast<std::size_t>(underrun_ % packet_samples);
  return skip - skip % 2;
}

bool JitterBuffer::cut_burst(TimePoint now) noexcept {
  // After an outage or a stall (the buffer dry, silence filled in) its backlog comes at once or
  // in a few rounds: what is later than the playout latency before by more than its leeway goes,
  // however few that leaves, so the latency is what it was and nothing stale is heard. When a
  // spike that recurs has just raised the target depth, the target's worth of the backlog is
  // kept (it covers the next such spike), but nothing later than that whole depth behind.
  if (!recover_until_ || now > *recover_until_ || !played_lag_) return false;
  const double packet_ms = static_cast<double>(kPacketTime.count());
  const bool risen = target_depth_ > played_depth_;
  bool cut = false;
  while (held_ > 0) {
    Slot* s = next_slot();
    // A packet's leeway: the pops fall on the player's buffers, not on the packets' grid. After
    // silence its part of a packet comes off the start of the next one played (pop_into), so the
    // playout is back on its grid of whole packets: that packet plays that much earlier, and the
    // one that lands within half a packet of the latency before is the one to keep.
    double lag = lag_ms(now, s->seq);
    double leeway = packet_ms;
    if (underrun_ > 0 && !s->samples.empty()) {
      lag -= packet_ms * static_cast<double>(stall_skip(s->samples.size())) /
             static_cast<double>(s->samples.size());
      leeway = packet_ms / 2.0;
    }
    if (lag <= *played_lag_ + leeway) break;
    const double deepest =
        *played_lag_ + leeway + (risen ? static_cast<double>(target_depth_) * packet_ms : 0.0);
    if (held_ <= target_depth_ && lag <= deepest) break;
    *expected_ = s->seq + 1;
    release(*s);
    ++dropped_;
    cut = true;
  }
  if (!cut) return false;
  // The decoder's concealment carries on from the newest packet it decoded, which may just have
  // gone as stale: it would play that past.
  conceal_count_ = 0;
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
    // Back from an outage, or from a stall that silence filled in: the backlog is stale.
    if (now - *dry_since_ > kMaxDepth * kPacketTime) {
      recover_until_ = now + kBurstWindow;
    } else if (underrun_ > 0) {
      recover_until_ = now + kStallBurstWindow;
    }
    // A stall with the target deeper than what came back (a spike that recurs has just raised
    // it): the playout waits until it holds the target, so the next such spike is covered.
    refilling_ = underrun_ > 0 && held_ < target_depth_;
    dry_since_.reset();
  }
  if (refilling_) {
    if (held_ < target_depth_) return false;
    refilling_ = false;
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
    skip = stall_skip(s->samples.size());
    underrun_ = 0;
  }
  const double lag = lag_ms(now, s->seq);
  least_pop_lag_ms_ = pop_lags_.push(lag);
  // The latency it plays at (not while it recovers from a stall or an outage).
  if (!recover_until_ || now > *recover_until_) {
    played_lag_ = played_lag_ ? *played_lag_ + (lag - *played_lag_) / kPlayedLagPops : lag;
    played_depth_ = target_depth_;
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
