#pragma once
// JitterBuffer: received live-stream packets (decoded, interleaved stereo at the project rate)
// held by sequence number between the stream receiver, which pushes each packet as it arrives, and
// the engine's output callback, which pops them in sequence order.
//
// Playback starts once `target_depth` packets are queued (priming, once per buffer); the depth
// follows the measured arrival intervals (mean m, population deviation s, depth ceil((2s+m)/m)
// held to 3..20). Once primed it plays whatever it holds in order, waits on a gap until the
// smallest stored packet lies more than capacity/2 past the expected one, and holds at most
// `capacity` packets (the oldest is evicted).
//
// Not thread-safe by itself: callers share it as a ReceiverJitter and hold its mutex around
// every operation.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "util/poison_mutex.hpp"

namespace sorvane {

class JitterBuffer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The monotonic clock push() reads; tests inject their own.
  using Clock = std::function<TimePoint()>;

  static constexpr std::size_t kMinDepth = 3;
  static constexpr std::size_t kMaxDepth = 20;
  static constexpr std::size_t kMaxIntervals = 500;
  static constexpr std::size_t kMinIntervalsForDepth = 8;

  // Target depth = min(max(initial_depth, 3), 20).
  JitterBuffer(std::size_t capacity, std::size_t initial_depth, Clock clock = {});

  void push(std::uint32_t seq, std::vector<float> samples);
  // The next packet to play, or nothing (not primed yet, empty, or waiting on a gap).
  std::optional<std::vector<float>> pop();

  // Read-only views for statistics and tests.
  std::size_t size() const noexcept { return packets_.size(); }
  bool contains(std::uint32_t seq) const { return packets_.count(seq) != 0; }
  std::optional<std::uint32_t> expected() const noexcept { return expected_; }
  bool primed() const noexcept { return primed_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t target_depth() const noexcept { return target_depth_; }
  std::size_t interval_count() const noexcept { return intervals_.size(); }

 private:
  void record_arrival(TimePoint now);

  std::map<std::uint32_t, std::vector<float>> packets_;
  std::optional<std::uint32_t> expected_;
  bool primed_ = false;
  std::size_t capacity_;
  std::size_t target_depth_;
  std::optional<TimePoint> last_arrival_;
  std::deque<double> intervals_;
  Clock clock_;
};

// The receiver's capacity and initial target depth.
inline constexpr std::size_t kReceiverJitterCapacity = 40;
inline constexpr std::size_t kReceiverJitterDepth = 13;

// The lock-guarded block shared by the stream receiver and, once attached, the engine. The output
// callback locks `mutex` (blocking) around each pop and stops filling when it is poisoned.
struct ReceiverJitter {
  explicit ReceiverJitter(std::size_t capacity = kReceiverJitterCapacity,
                          std::size_t initial_depth = kReceiverJitterDepth,
                          JitterBuffer::Clock clock = {})
      : buffer(capacity, initial_depth, std::move(clock)) {}
  PoisonMutex mutex;
  JitterBuffer buffer;  // guarded by mutex
};

using SharedJitterBuffer = std::shared_ptr<ReceiverJitter>;

}  // namespace sorvane
