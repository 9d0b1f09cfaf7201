#pragma once
// The path of monitored input from an input callback to the output callback.
//
// The input callback must not depend on the mix lock (the output callback holds it for most of
// its render, so a try-lock there drops most buffers), so it pushes each routed block into a
// single-producer single-consumer ring and never waits. The output callback, holding the mix lock,
// moves the ring's contents into MixState::monitor_buffer and keeps at most about two of its own
// buffers there, dropping the oldest: a backlog built up while nothing consumed (a count-in, a
// busy lock) would otherwise keep the monitor late for good.
//
// When the ring is full the producer drops its block and marks the feed overflowed; the consumer
// then throws away what it holds (it is older than anything still to come) and starts again with
// the newest input.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "engine/spsc_ring.hpp"

namespace sorvane {

class MonitorFeedWriter {
 public:
  MonitorFeedWriter() = default;
  // Real-time safe: stores the whole block or drops it.
  void push(const float* data, std::size_t n) noexcept {
    if (!overflow_ || n == 0) return;
    if (!producer_.push_all(data, n)) overflow_->store(true, std::memory_order_release);
  }
  explicit operator bool() const noexcept { return overflow_ != nullptr; }

 private:
  friend std::pair<MonitorFeedWriter, class MonitorFeedReader> make_monitor_feed(std::uint64_t);
  SpscProducer producer_;
  std::shared_ptr<std::atomic<bool>> overflow_;
};

class MonitorFeedReader {
 public:
  MonitorFeedReader() = default;

  // Moves everything the feed holds into `buf` (a MonitorBuffer), then drops the oldest samples of
  // `buf` beyond `keep`. Call with the mix lock held; never allocates.
  template <class Buffer>
  void drain_into(Buffer& buf, std::size_t keep) noexcept {
    if (!overflow_) return;
    if (overflow_->exchange(false, std::memory_order_acq_rel)) {
      consumer_.clear();
      buf.clear();
    }
    float chunk[512];
    std::size_t n;
    while ((n = consumer_.pop_into(chunk, sizeof chunk / sizeof chunk[0])) > 0) {
      buf.append(chunk, n);
    }
    if (buf.size() > keep) buf.consume(buf.size() - keep);
  }

  // Drops what the feed holds (with the mix lock held, as the only consumer).
  void clear() noexcept {
    if (overflow_) consumer_.clear();
  }
  explicit operator bool() const noexcept { return overflow_ != nullptr; }

 private:
  friend std::pair<MonitorFeedWriter, MonitorFeedReader> make_monitor_feed(std::uint64_t);
  SpscConsumer consumer_;
  std::shared_ptr<std::atomic<bool>> overflow_;
};

// A feed of `capacity` samples.
inline std::pair<MonitorFeedWriter, MonitorFeedReader> make_monitor_feed(std::uint64_t capacity) {
  auto [p, c] = SpscRing::create(capacity);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  MonitorFeedWriter w;
  w.producer_ = std::move(p);
  w.overflow_ = flag;
  MonitorFeedReader r;
  r.consumer_ = std::move(c);
  r.overflow_ = std::move(flag);
  return {std::move(w), std::move(r)};
}

// Samples of one feed: the monitor buffer's cap, so a full feed never holds more than it could.
inline constexpr std::uint64_t kMonitorFeedCapacity = 48000;

// The backlog the output callback keeps: two of its buffers of `frames` frames.
inline std::size_t monitor_backlog_samples(std::size_t frames, std::uint16_t channels) noexcept {
  return 2 * frames * channels;
}

}  // namespace sorvane
