#pragma once
// start_recording and stop_recording, and the cutting of a loop recording into one take per pass.
#include <cstdint>
#include <string_view>
#include <vector>

#include "bridge/records.hpp"

namespace sorvane {

class EventSink;
struct AudioState;
struct RecordingResult;

// One pass of a loop recording: where it lies in the combined file and on the timeline.
struct PassSpan {
  std::uint64_t offset = 0;  // first frame within the combined file
  std::uint64_t frames = 0;
  std::uint64_t start_frame = 0;  // timeline frame where it begins
};

// The kept passes of a combined file of `file_frames` frames that starts at timeline frame
// `start`, recorded while looping over [loop_start, loop_end): the first pass runs up to the first
// loop end, every later one is a whole loop (the last may be shorter), and a pass shorter than a
// tenth of the loop is dropped.
std::vector<PassSpan> plan_loop_passes(std::uint64_t file_frames, std::uint64_t start,
                                       std::uint64_t loop_start, std::uint64_t loop_end);

// The reply for a stopped recording: the combined take, and for a loop recording one 32-bit float
// WAV per kept pass beside it (the combined file then deleted). Throws the step's error text.
RecordingSummary summarize_recording(const RecordingResult& result);

RecordingStarted start_recording(AudioState& state, EventSink& events, std::string_view project_id);
RecordingSummary stop_recording(AudioState& state);

}  // namespace sorvane
