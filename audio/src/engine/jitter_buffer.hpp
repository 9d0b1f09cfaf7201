#pragma once
// JitterBuffer: received live-stream packets (decoded, interleaved stereo at the project rate)
// held by sequence number between the stream receiver, which pushes each packet as it arrives, and
// the engine's output callback, which pops them in sequence order.
//
// Playback starts once `target_depth` packets are queued (priming, once per buffer). From the
// ninth arrival on, the depth covers the delay spikes actually seen, held to 2..20. A packet's
// spike is its transit (arrival minus its place on the sender's 20 ms grid) above the least of the
// last 500. Two kinds are covered:
// - the link's ordinary jitter: the kBaseQuantile of the last 500 ordinary spikes (those not part
//   of a spike event), so a link whose packets scatter by 17 ms plays 2 packets deep;
// - spikes that recur: a run of packets later than the ordinary jitter by more than a packet is
//   one spike event (its peak the largest of them); the second largest peak of the events
//   that began within the last kSpikeMemory is covered, so one stall on its own never raises the
//   depth (it costs a stall, and its backlog is cut), while one that comes again holds it until
//   the events fall out of the memory.
// A spike covers ceil(spike / 20 ms) + 1 packets. A spike longer than the deepest buffer could
// cover is an outage, not jitter: it and the backlog that follows it (until the spikes are short
// again) do not count. Once primed:
// - packets play strictly in order; a packet older than the next one to play is dropped on
//   arrival (it would play the past out of order);
// - a missing packet is skipped once the packets held after it cover the target depth, or once it
//   is a packet time (20 ms) overdue: the first pop that found it missing starts that wait;
// - when the buffer runs dry, the decoder's concealment of the packets after the last one it
//   decoded (set_concealment) plays in their place, so a late packet costs a concealed packet, not
//   silence; the late packet is then dropped when it comes;
// - after the buffer stood dry and silence was filled in (a stall or an outage), the backlog is
//   cut as it comes (for kBurstWindow after an outage, the buffer dry longer than the deepest
//   buffer covers, 400 ms; for kStallBurstWindow after a shorter stall): a packet later than the
//   latency it played at before by more than its leeway goes, however few that leaves, so a
//   stall costs about its own length and an outage's backlog (seconds old) is never heard; when a
//   spike that recurs has just raised the target, the target's worth is kept (no later than that
//   whole depth behind). The first packet played after the silence gives up the silence's part
//   of a packet (below), also after such a cut, so the playout comes back on its grid and not up
//   to a packet deeper;
// - when the depth the pops find stays above the target for a while (its mean over kExcessHold
//   above it, and never below it in that window), one packet is dropped at a time (then one every
//   kExcessStep while still too deep), so latency added by the priming or by a smaller burst
//   returns to the target; arrivals in bursts, which leave the buffer low between them, keep
//   their depth;
// - after a stall, when fewer than the target depth came back (the target rose meanwhile: the
//   spike recurs), playback waits until the target is held again;
// - at most `capacity` packets are held; beyond that the oldest goes;
// - silence the player had to fill in while the buffer stood empty (note_underrun) puts the
//   playout behind by that much; the first packet after it is played without its first
//   (silence mod packet) samples, so the playout is behind by whole packets only.
// Sequence numbers compare in serial-number order (wrapping at 2^32).
//
// Packets live in `capacity` fixed slots whose sample storage is reserved at construction: a pop
// copies into the caller's list and frees nothing, so the output callback neither allocates nor
// frees. Pushes (on the command thread) copy into a slot.
//
// Not thread-safe by itself: callers share it as a ReceiverJitter and hold its mutex around
// every operation.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/sliding_extreme.hpp"
#include "util/poison_mutex.hpp"

namespace sorvane {

// Serial-number distance from `from` to `seq` (wrapping at 2^32): negative when seq lies before
// it.
inline std::int32_t serial_delta(std::uint32_t seq, std::uint32_t from) noexcept {
  return static_cast<std::int32_t>(seq - from);
}

class JitterBuffer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The monotonic clock push() and pop() read; tests inject their own.
  using Clock = std::function<TimePoint()>;

  static constexpr std::size_t kMinDepth = 2;
  static constexpr std::size_t kMaxDepth = 20;
  static constexpr std::size_t kMaxIntervals = 500;
  static constexpr std::size_t kMinIntervalsForDepth = 8;
  // One packet's duration: how long a missing packet is waited for once it is due.
  static constexpr std::chrono::milliseconds kPacketTime{20};
  // The least window over which the depth must stay above the target before a packet is dropped
  // (at least twice the longest recent pause between arrivals), and the shorter window of the
  // drops that follow while it still is.
  static constexpr std::chrono::milliseconds kExcessHold{200};
  static constexpr std::chrono::milliseconds kExcessStep{60};
  // The share of ordinary spikes the depth covers, and the bins (1 ms each) they are counted in;
  // a spike past the last bin counts in it.
  static constexpr double kBaseQuantile = 0.99;
  static constexpr std::size_t kSpikeBins = 401;
  // How long a spike event counts towards the depth, and how many are kept.
  static constexpr std::chrono::seconds kSpikeMemory{10};
  static constexpr std::size_t kSpikeEvents = 32;
  // How long after an outage its backlog is cut, and after a shorter stall.
  static constexpr std::chrono::seconds kBurstWindow{2};
  static constexpr std::chrono::milliseconds kStallBurstWindow{500};
  // The smoothing (in pops) of the latency the buffer plays at, which a cut burst returns to.
  static constexpr double kPlayedLagPops = 50.0;
  static constexpr std::size_t kLagPops = 64;
  // Concealment packets kept for the packets after the last decoded one.
  static constexpr std::size_t kConcealPackets = 3;

  // Target depth = min(max(initial_depth, 3), 20). Each slot reserves `slot_samples` samples.
  JitterBuffer(std::size_t capacity, std::size_t initial_depth, Clock clock = {},
               std::size_t slot_samples = 1920);

  void push(std::uint32_t seq, const std::vector<float>& samples);
  // Appends the next packet to play to `out`, within its reserved room (a packet larger than the
  // room is cut), and returns true; false when there is none (not primed yet, empty, or waiting
  // on a gap). Neither allocates nor frees.
  bool pop_into(std::vector<float>& out) noexcept;
  // The player filled `samples` samples with silence because its pop found nothing to play.
  // Counted only while primed and empty (a stall) or refilling after one, not while waiting on a
  // gap or priming.
  void note_underrun(std::size_t samples) noexcept {
    if (!primed_ || (held_ != 0 && !refilling_)) return;
    if (underrun_ == 0) ++stalls_;
    underrun_ += samples;
    silence_samples_ += samples;
  }
  // The next packet as a list of its own (allocates: not for the output callback).
  std::optional<std::vector<float>> pop();
  // What the decoder would play for packets first_seq, first_seq + 1, ... should they not be
  // there when due (at most kConcealPackets; copied into reserved room). Replaces earlier ones.
  void set_concealment(std::uint32_t first_seq, const std::vector<std::vector<float>>& packets);

  // Read-only views for statistics and tests.
  std::size_t size() const noexcept { return held_; }
  bool contains(std::uint32_t seq) const noexcept;
  std::optional<std::uint32_t> expected() const noexcept { return expected_; }
  bool primed() const noexcept { return primed_; }
  std::size_t capacity() const noexcept { return slots_.size(); }
  std::size_t target_depth() const noexcept { return target_depth_; }
  std::size_t interval_count() const noexcept { return intervals_.count(); }
  // Packets dropped so far: late ones, excess ones, evicted ones.
  std::uint64_t dropped() const noexcept { return dropped_; }
  // Times the primed buffer ran dry, and the samples of silence filled in meanwhile.
  std::uint64_t stalls() const noexcept { return stalls_; }
  std::uint64_t silence_samples() const noexcept { return silence_samples_; }
  // Packets played from the decoder's concealment; missing packets skipped over without it.
  std::uint64_t concealed() const noexcept { return concealed_; }
  std::uint64_t skipped() const noexcept { return skipped_; }
  // The delay spike the depth covers now (ms): the ordinary jitter's, or recurring spikes'.
  double spike_peak_ms() const noexcept { return cover_ms_; }

 private:
  struct Slot {
    std::vector<float> samples;
    std::uint32_t seq = 0;
    bool used = false;
  };
  void record_arrival(TimePoint now, std::uint32_t seq);
  // The depth the spike rule asks for now; notes this arrival's spike.
  std::size_t spike_depth(TimePoint now, std::uint32_t seq);
  void note_ordinary(double spike) noexcept;
  double ordinary_ms() const noexcept;
  double recurring_ms(TimePoint now) const noexcept;
  bool cut_burst(TimePoint now) noexcept;
  std::size_t stall_skip(std::size_t packet_samples) const noexcept;
  double lag_ms(TimePoint now, std::uint32_t seq) const noexcept;
  bool play_concealment(std::vector<float>& out) noexcept;
  // The held slot nearest after `expected_` (the next to play or to skip to); null when empty.
  Slot* next_slot() noexcept;
  Slot* find(std::uint32_t seq) noexcept;
  void release(Slot& s) noexcept;
  void trim_excess(TimePoint now) noexcept;
  std::chrono::steady_clock::duration hold_window() const noexcept;
  void start_window(TimePoint now, std::chrono::steady_clock::duration len) noexcept;

  std::vector<Slot> slots_;
  std::size_t held_ = 0;
  std::optional<std::uint32_t> expected_;
  bool primed_ = false;
  std::size_t target_depth_;
  std::optional<TimePoint> last_arrival_;
  // The longest of the last kMaxIntervals pauses between arrivals (seconds).
  SlidingExtreme<kMaxIntervals, std::greater<double>> intervals_;
  double longest_interval_ = 0.0;
  std::optional<TimePoint> gap_since_;  // the expected packet was first found missing
  // The depth pops found in the current window, for the excess rule.
  std::optional<TimePoint> window_start_;
  std::chrono::steady_clock::duration window_len_{};
  std::size_t window_sum_ = 0;
  std::size_t window_pops_ = 0;
  std::size_t window_min_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t underrun_ = 0;  // silence filled in since the buffer last ran dry
  std::uint64_t stalls_ = 0;
  std::uint64_t silence_samples_ = 0;
  std::uint64_t concealed_ = 0;
  std::uint64_t skipped_ = 0;
  // The spike rule: the least transit (ms, against the sender's grid) of the last kMaxIntervals
  // arrivals.
  SlidingExtreme<kMaxIntervals> transits_;
  double least_transit_ms_ = 0.0;
  std::optional<std::uint32_t> last_seq_;
  std::int64_t unwrapped_seq_ = 0;
  // The last kMaxIntervals ordinary spikes (their bins, in a ring) and how many fall in each bin.
  std::array<std::uint16_t, kMaxIntervals> ordinary_ring_{};
  std::size_t ordinary_next_ = 0;
  std::size_t ordinary_count_ = 0;
  std::array<std::uint16_t, kSpikeBins> ordinary_bins_{};
  // The latest spike events (a ring; event_next_ is where the next one goes).
  struct SpikeEvent {
    TimePoint at{};
    double peak_ms = 0.0;
  };
  std::array<SpikeEvent, kSpikeEvents> events_{};
  std::size_t event_next_ = 0;
  std::size_t event_count_ = 0;
  bool in_event_ = false;
  double last_spike_ms_ = 0.0;
  double cover_ms_ = 0.0;
  bool in_outage_ = false;
  bool refilling_ = false;              // after a stall: waiting to hold the target depth again
  std::optional<TimePoint> dry_since_;  // the primed buffer has stood empty since then
  std::optional<TimePoint>
      recover_until_;  // after a stall or an outage: its backlog is cut till then
  // How long after its place on the sender's grid each packet played, smoothed (ms), and the
  // least of the last kLagPops.
  std::optional<double> played_lag_;
  std::size_t played_depth_ = 0;  // the target depth while it played at that latency
  SlidingExtreme<kLagPops> pop_lags_;
  double least_pop_lag_ms_ = 0.0;
  // Concealment for conceal_from_, conceal_from_ + 1, ... (conceal_count_ of them).
  std::vector<std::vector<float>> conceal_;
  std::uint32_t conceal_from_ = 0;
  std::size_t conceal_count_ = 0;
  Clock clock_;
};

// The receiver's capacity and initial target depth.
inline constexpr std::size_t kReceiverJitterCapacity = 40;
inline constexpr std::size_t kReceiverJitterDepth = 13;

// Samples one 20 ms stereo packet holds at `rate`, with room for the converter's variation.
inline constexpr std::size_t jitter_slot_samples(std::uint32_t rate) noexcept {
  return 2 * (std::size_t{rate} / 50 + 16);
}

// The lock-guarded block shared by the stream receiver and, once attached, the engine. The output
// callback locks `mutex` (blocking) around each pop and stops filling when it is poisoned.
struct ReceiverJitter {
  explicit ReceiverJitter(std::size_t capacity = kReceiverJitterCapacity,
                          std::size_t initial_depth = kReceiverJitterDepth,
                          JitterBuffer::Clock clock = {},
                          std::size_t slot_samples = jitter_slot_samples(48000))
      : buffer(capacity, initial_depth, std::move(clock), slot_samples) {}
  PoisonMutex mutex;
  JitterBuffer buffer;  // guarded by mutex
};

using SharedJitterBuffer = std::shared_ptr<ReceiverJitter>;

// The output callback's pop loop: pops packets into `staging` (within its reserved room) until it
// holds `samples` samples, taking the buffer's lock around each pop; silence the buffer could not
// fill is noted as a stall's. Stops on a poisoned lock. Neither allocates nor frees.
void fill_from_jitter(ReceiverJitter& rx, std::vector<float>& staging,
                      std::size_t samples) noexcept;

}  // namespace sorvane
