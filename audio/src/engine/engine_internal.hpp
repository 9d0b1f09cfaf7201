#pragma once
// Helpers shared by the engine's own source files (not part of its interface).
#include <cstdint>

#include "engine/engine_state.hpp"

namespace sorvane {

// Locks a control-side block. A lock poisoned by a failed holder leaves the engine unusable.
class ControlGuard {
 public:
  explicit ControlGuard(PoisonMutex& m);
  ControlGuard(const ControlGuard&) = delete;
  ControlGuard& operator=(const ControlGuard&) = delete;
  ~ControlGuard() = default;

 private:
  PoisonGuard guard_;
};

// The prev-gains node of a track, made (with nothing stored) when missing. The node's address is
// stable, so the track's TrackMix keeps a pointer to it. Mix lock held.
PrevGain* prev_gain_slot(MixState& mix, const TrackId& id);

// Makes room in the callback's meter lists for every track of mix.tracks, so that the output
// callback never grows them. Mix lock held; takes the meter lock (mix before meters).
void reserve_meter_room(MixState& mix, SharedMeters& meters);

}  // namespace sorvane
