#pragma once
// The cutting of a loop recording into one take per pass, used when a recording stops and when an
// interrupted one is finished (take_recovery.hpp).
#include <cstdint>
#include <vector>

#include "bridge/records.hpp"

namespace sorvane {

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

// The shortest loop that is cut into passes: 100 ms at the take's rate. A shorter loop region
// (a slip of the mouse, one frame) would cut a recording into thousands of files; its recording
// stays one take.
std::uint64_t min_loop_pass_frames(std::uint32_t sample_rate);
// Whether a recording of `frames` frames made while looping over [loop_start, loop_end) is one
// to cut: the loop on, not empty, shorter than the recording (its length still to be held
// against min_loop_pass_frames).
bool loop_cuts_recording(bool loop_enabled, std::uint64_t loop_start, std::uint64_t loop_end,
                         std::uint64_t frames);

// The reply for a stopped recording: the combined take, and for a loop recording one 32-bit float
// WAV per kept pass beside it (the combined file then deleted). Throws the step's error text.
// When the combined take has a recording note (engine/recording_note.hpp), the split is made safe
// against a crash: the pass ids are noted first (a second run reuses them and overwrites what a
// first run left), every pass gets a note of its own before the combined file goes, and the
// combined take's note goes last.
RecordingSummary summarize_recording(const RecordingResult& result);

}  // namespace sorvane
