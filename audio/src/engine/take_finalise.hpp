#pragma once
// Take finalisation: where a stopped recording lands on the timeline and the 24-bit take file.
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/engine_state.hpp"
#include "util/uuid.hpp"

namespace sorvane {

struct TakeCapture;

// What AudioEngine::stop_recording returns.
struct RecordingResult {
  bool loop_active = false;  // loop on with loop_start < loop_end when recording stopped
  std::uint64_t loop_start = 0;
  std::uint64_t loop_end = 0;
  std::filesystem::path wav_path;
  Uuid take_id;
  TrackId track_id;
  std::uint64_t final_frames = 0;  // frames in the take file
  std::uint64_t start_frame = 0;   // timeline frame of the file's first frame: the snapped beat
  std::uint16_t channels = 1;
  // Frames of input the capture could not take in time (a disk that held it past the ring's
  // seconds): silence in the take, in their place.
  std::uint64_t lost_frames = 0;
};

// Where a capture of `frames` frames lands. Captured frame i was played at timeline frame
// rec_start - latency_total + i; the file starts at `snapped`, the beat nearest to rec_start. The
// file drops the `trim` captured frames that lie before the beat and, when the capture began
// after the beat (by more than the latency), starts with `lead_silence` frames of silence so that
// the audio stays where it was played.
struct TakePlacement {
  std::uint64_t frames_per_beat = 0;
  std::uint64_t beat = 0;  // 0-based index of the snapped beat
  std::uint64_t snapped = 0;
  std::int64_t beat_adjust = 0;  // rec_start - snapped
  std::uint64_t trim = 0;
  std::uint64_t lead_silence = 0;
  std::uint64_t final_frames = 0;  // lead_silence + frames - trim
};

TakePlacement place_take(std::uint64_t rec_start, std::uint64_t latency_total, std::uint32_t bpm,
                         std::uint32_t sample_rate, std::uint64_t frames) noexcept;

// Writes `lead_silence` frames of silence and then the capture's frames from `trim` onward, read
// back from its capture file, as a 24-bit integer PCM WAV at capture.path. Returns the path; throws
// AudioError::other with "failed to create WAV: {}", "WAV write error: {}" or "WAV finalize error:
// {}".
std::filesystem::path write_take_wav(const TakeCapture& capture, std::uint64_t trim,
                                     std::uint64_t lead_silence = 0);

}  // namespace sorvane
