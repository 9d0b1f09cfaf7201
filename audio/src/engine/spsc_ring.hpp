#pragma once
// A fixed-capacity lock-free ring of f32 samples between exactly one producer thread and one
// consumer thread. Positions run over 0 .. 2*capacity-1 so that a full ring (held == capacity) and
// an empty one (head == tail) are told apart without a spare slot. Each side keeps a cached copy
// of the other side's position and reads the shared one again only when the cache says the ring
// is full (producer) or empty (consumer).
//
// Ordering: the producer writes samples, then publishes tail with a release store; the consumer
// loads tail with acquire before reading them and publishes head with release after; the
// producer loads head with acquire. Neither side ever writes the other's position.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace sorvane {

namespace detail {

struct SpscShared {
  explicit SpscShared(std::uint64_t cap) : capacity(cap) {
    if (cap > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 4 / 2) {
      log_line("capacity overflow");
      std::abort();
    }
    buffer.reset(new float[cap == 0 ? 1 : cap]);
  }

  alignas(128) std::atomic<std::uint64_t> head{0};
  alignas(128) std::atomic<std::uint64_t> tail{0};
  alignas(128) std::unique_ptr<float[]> buffer;
  const std::uint64_t capacity;

  std::uint64_t slot(std::uint64_t pos) const noexcept {
    return pos < capacity ? pos : pos - capacity;
  }
  std::uint64_t advance(std::uint64_t pos, std::uint64_t n) const noexcept {
    pos += n;
    return pos >= 2 * capacity ? pos - 2 * capacity : pos;
  }
  std::uint64_t held(std::uint64_t h, std::uint64_t t) const noexcept {
    return t >= h ? t - h : t + 2 * capacity - h;
  }
};

}  // namespace detail

class SpscProducer {
 public:
  SpscProducer() = default;

  // Stores one sample; false (nothing stored) when the ring is full.
  bool push(float v) noexcept {
    if (!ring_ || !room_for(1)) return false;
    ring_->buffer[ring_->slot(tail_)] = v;
    tail_ = ring_->advance(tail_, 1);
    ring_->tail.store(tail_, std::memory_order_release);
    return true;
  }

  // Stores the whole block and publishes once, or stores nothing when it does not fit.
  bool push_all(const float* data, std::size_t n) noexcept {
    if (!ring_) return n == 0;
    if (n == 0) return true;
    if (!room_for(n)) return false;
    write(data, n);
    ring_->tail.store(tail_, std::memory_order_release);
    return true;
  }
  bool push_all(const std::vector<float>& v) noexcept { return push_all(v.data(), v.size()); }
  // Pushes `n` zeros when they all fit; else nothing.
  bool push_zeros(std::uint64_t n) noexcept {
    if (!ring_) return n == 0;
    if (n == 0) return true;
    if (!room_for(n)) return false;
    const std::uint64_t s = ring_->slot(tail_);
    const std::uint64_t first = std::min<std::uint64_t>(n, ring_->capacity - s);
    std::fill(ring_->buffer.get() + s, ring_->buffer.get() + s + first, 0.0f);
    std::fill(ring_->buffer.get(), ring_->buffer.get() + (n - first), 0.0f);
    tail_ = ring_->advance(tail_, n);
    ring_->tail.store(tail_, std::memory_order_release);
    return true;
  }

  // Free room, read against the shared head afresh.
  std::uint64_t free_space() noexcept {
    if (!ring_) return 0;
    cached_head_ = ring_->head.load(std::memory_order_acquire);
    return ring_->capacity - ring_->held(cached_head_, tail_);
  }

  std::uint64_t capacity() const noexcept { return ring_ ? ring_->capacity : 0; }
  explicit operator bool() const noexcept { return ring_ != nullptr; }

 private:
  friend class SpscRing;
  explicit SpscProducer(std::shared_ptr<detail::SpscShared> r) : ring_(std::move(r)) {}

  bool room_for(std::uint64_t n) noexcept {
    if (ring_->capacity - ring_->held(cached_head_, tail_) >= n) return true;
    cached_head_ = ring_->head.load(std::memory_order_acquire);
    return ring_->capacity - ring_->held(cached_head_, tail_) >= n;
  }
  void write(const float* data, std::uint64_t n) noexcept {
    const std::uint64_t s = ring_->slot(tail_);
    const std::uint64_t first = std::min<std::uint64_t>(n, ring_->capacity - s);
    std::copy(data, data + first, ring_->buffer.get() + s);
    std::copy(data + first, data + n, ring_->buffer.get());
    tail_ = ring_->advance(tail_, n);
  }

  std::shared_ptr<detail::SpscShared> ring_;
  std::uint64_t tail_ = 0;
  std::uint64_t cached_head_ = 0;
};

class SpscConsumer {
 public:
  SpscConsumer() = default;

  std::optional<float> pop() noexcept {
    if (!ring_ || !available_at_least(1)) return std::nullopt;
    const float v = ring_->buffer[ring_->slot(head_)];
    head_ = ring_->advance(head_, 1);
    ring_->head.store(head_, std::memory_order_release);
    return v;
  }

  // Appends up to max samples to out (at most two contiguous copies) and publishes head once.
  std::size_t pop_up_to(std::size_t max, std::vector<float>& out) {
    if (!ring_) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(max, size());
    if (n == 0) return 0;
    const std::size_t at = out.size();
    out.resize(at + n);
    read(out.data() + at, n);
    return n;
  }

  // Copies up to max samples into dst and publishes head once. Never allocates.
  std::size_t pop_into(float* dst, std::size_t max) noexcept {
    if (!ring_) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(max, size());
    if (n > 0) read(dst, n);
    return n;
  }

  // Up to `max` samples at the head, in at most two contiguous runs (the second after the wrap),
  // without consuming them: discard() then moves past what was read. Never allocates.
  struct Runs {
    const float* first = nullptr;
    std::size_t first_n = 0;
    const float* second = nullptr;
    std::size_t second_n = 0;
  };
  Runs peek(std::size_t max) noexcept {
    Runs r;
    if (!ring_) return r;
    const std::uint64_t n = std::min<std::uint64_t>(max, size());
    const std::uint64_t s = ring_->slot(head_);
    const std::uint64_t first = std::min<std::uint64_t>(n, ring_->capacity - s);
    const float* b = ring_->buffer.get();
    r.first = b + s;
    r.first_n = static_cast<std::size_t>(first);
    r.second = b;
    r.second_n = static_cast<std::size_t>(n - first);
    return r;
  }

  // Drops up to max samples unread; returns how many were dropped.
  std::size_t discard(std::size_t max) noexcept {
    if (!ring_) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(max, size());
    if (n > 0) {
      head_ = ring_->advance(head_, n);
      ring_->head.store(head_, std::memory_order_release);
    }
    return n;
  }

  // Pops until empty, discarding everything.
  void clear() noexcept {
    while (discard(std::numeric_limits<std::size_t>::max()) > 0) {
    }
  }

  // Samples held, read against the shared tail afresh.
  std::uint64_t size() noexcept {
    if (!ring_) return 0;
    cached_tail_ = ring_->tail.load(std::memory_order_acquire);
    return ring_->held(head_, cached_tail_);
  }
  bool empty() noexcept { return size() == 0; }
  std::uint64_t capacity() const noexcept { return ring_ ? ring_->capacity : 0; }
  explicit operator bool() const noexcept { return ring_ != nullptr; }

 private:
  friend class SpscRing;
  explicit SpscConsumer(std::shared_ptr<detail::SpscShared> r) : ring_(std::move(r)) {}

  bool available_at_least(std::uint64_t n) noexcept {
    if (ring_->held(head_, cached_tail_) >= n) return true;
    cached_tail_ = ring_->tail.load(std::memory_order_acquire);
    return ring_->held(head_, cached_tail_) >= n;
  }
  void read(float* dst, std::uint64_t n) noexcept {
    const std::uint64_t s = ring_->slot(head_);
    const std::uint64_t first = std::min<std::uint64_t>(n, ring_->capacity - s);
    const float* b = ring_->buffer.get();
    std::copy(b + s, b + s + first, dst);
    std::copy(b, b + (n - first), dst + first);
    head_ = ring_->advance(head_, n);
    ring_->head.store(head_, std::memory_order_release);
  }

  std::shared_ptr<detail::SpscShared> ring_;
  std::uint64_t head_ = 0;
  std::uint64_t cached_tail_ = 0;
};

class SpscRing {
 public:
  // A ring of `capacity` samples; both positions 0. The ring is freed when both handles are gone.
  // A capacity whose byte size does not fit a signed 64-bit size is a fatal error.
  static std::pair<SpscProducer, SpscConsumer> create(std::uint64_t capacity) {
    auto shared = std::make_shared<detail::SpscShared>(capacity);
    return {SpscProducer(shared), SpscConsumer(shared)};
  }
};

}  // namespace sorvane
