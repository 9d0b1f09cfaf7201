#pragma once
// start_recording and stop_recording; the cutting of a loop recording into one take per pass is
// in loop_passes.hpp, shared with the recovery of interrupted recordings.
#include <cstdint>
#include <string_view>
#include <vector>

#include "bridge/records.hpp"
#include "commands/session_store/loop_passes.hpp"

namespace sorvane {

class EventSink;
struct AudioState;
struct RecordingResult;

RecordingStarted start_recording(AudioState& state, EventSink& events, std::string_view project_id);
RecordingSummary stop_recording(AudioState& state);
// Ends a recording that must not become a take (another participant's take began first): the
// engine and its transport stop, and the take file and its note go, so nothing is filed and
// nothing is left for a recovery. Answers whether a recording ran.
bool discard_recording(AudioState& state);

}  // namespace sorvane
