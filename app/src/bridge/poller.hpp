#pragma once
// The playhead poller: a detached thread that emits "transport-position" about every 33 ms while
// the engine plays or monitors, then one closing event with playing false, zero meters and no
// recording peaks, and ends. Each start gets a new generation; a poller runs only while its
// generation is the current one, so a restart replaces the old poller instead of racing it.
#include <string>

#include "bridge/events.hpp"
#include "state.hpp"

namespace sorvane {

// Starts a poller anew (the one running, if any, stops at its next cycle without an event) and
// returns at once. Call it after releasing the engine slot.
void spawn_playhead_poller(EventSink& events, AudioState& state);

// Pollers of `state` whose thread has not yet finished (tests).
int live_playhead_pollers(const AudioState& state);

}  // namespace sorvane
