#pragma once
// The live-stream sender's tap: the block of samples shared between the engine's output callback
// (which appends its send mix, interleaved stereo at the project rate, once per device buffer while
// the transport plays past the count-in) and the stream sender thread (which moves everything out
// every 5 ms). Both sides hold the lock only to append or to move the samples; a poisoned lock is
// skipped by the callback.
#include <cstddef>
#include <memory>
#include <vector>

#include "util/poison_mutex.hpp"

namespace sorvane {

struct SenderTap {
  PoisonMutex mutex;
  std::vector<float> samples;  // guarded by mutex
};

// Shared by the stream sender and, once attached, by the engine.
using StreamTap = std::shared_ptr<SenderTap>;

// Room reserved up front so that the output callback's appends do not allocate while the sender
// keeps up (the sender empties the list without releasing its storage). 1 s of stereo at 96 kHz.
inline constexpr std::size_t kStreamTapReserve = 2 * 96000;

inline StreamTap make_stream_tap() {
  auto tap = std::make_shared<SenderTap>();
  tap->samples.reserve(kStreamTapReserve);
  return tap;
}

}  // namespace sorvane
