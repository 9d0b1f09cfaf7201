#pragma once
// The least (or, with std::greater, the largest) of the last N values pushed, in constant time
// per push (amortized): a monotonic queue of the values that can still become the extreme, in a
// ring of N fixed entries, so a push never allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace sorvane {

template <std::size_t N, class Better = std::less<double>>
class SlidingExtreme {
  static_assert(N > 0);

 public:
  // Adds a value (the oldest of N + 1 leaves the window) and returns the window's extreme.
  double push(double v) noexcept {
    const std::uint64_t at = next_++;
    // Out of the window first, so that the ring has room for the new entry.
    while (size_ > 0 && ring_[head_].at + N <= at) {
      head_ = (head_ + 1) % N;
      --size_;
    }
    // A value no better than the new one can never be the extreme again: the new one outlives it.
    while (size_ > 0 && !Better{}(ring_[(head_ + size_ - 1) % N].value, v)) --size_;
    ring_[(head_ + size_) % N] = {at, v};
    ++size_;
    return ring_[head_].value;
  }
  // How many values the window holds (at most N).
  std::size_t count() const noexcept { return next_ < N ? static_cast<std::size_t>(next_) : N; }

 private:
  struct Entry {
    std::uint64_t at = 0;  // the push it came with
    double value = 0.0;
  };
  std::array<Entry, N> ring_{};
  std::size_t head_ = 0;  // the oldest entry, the extreme
  std::size_t size_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace sorvane
