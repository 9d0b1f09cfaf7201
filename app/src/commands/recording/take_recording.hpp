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

}  // namespace sorvane
