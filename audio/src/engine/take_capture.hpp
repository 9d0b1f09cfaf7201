#pragma once
// Capture of a recording: the input callback that routes, gains and pushes each device block into
// the recording ring, and the drain thread that empties the ring into memory.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/capture_file.hpp"
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "engine/input_assignment.hpp"
#include "engine/monitor_feed.hpp"
#include "engine/spsc_ring.hpp"

namespace sorvane {

// What the drain thread builds and hands back when it ends: the captured samples are in the
// capture file (capture_file.hpp), interleaved, `channels` per frame.
struct TakeCapture {
  std::filesystem::path path;          // where the take file will be written
  std::filesystem::path capture_path;  // the capture file beside it
  std::uint64_t samples = 0;           // samples in the capture file
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  // The capture file could not be written (the system's message); the take is then lost.
  std::string write_error;
  // Samples the ring could not take in time (the disk held it full), silence in the capture.
  std::uint64_t lost_samples = 0;
  // Set when the drain thread ended by an exception; the samples are then not to be used.
  bool drain_failed = false;
};

// Samples per frame recorded for an assignment: 2 for stereo, else 1.
std::uint16_t recording_channels(const InputAssignment& a) noexcept;
// Samples per frame routed for monitoring: 0 for none, 1 for mono, 2 for stereo.
std::uint16_t routed_channels(const InputAssignment& a) noexcept;
// "None", "Mono { channel: 0 }", "Stereo { left: 0, right: 1 }".
std::string assignment_text(const InputAssignment& a);
// 10^(trim / 20) in 32-bit float.
float trim_gain(float trim_db) noexcept;

// Routes one device block (native channels per frame) by the assignment into `out`, times the
// gain. Returns false (out left empty) when a routed channel lies beyond the device's channels.
// `none_fills_silence`: a "none" assignment gives one zero per frame (recording) instead of
// nothing (monitoring).
bool route_input(const float* data, std::size_t samples, std::uint16_t native_channels,
                 const InputAssignment& a, float gain, bool none_fills_silence,
                 std::vector<float>& out) noexcept;

// What the ring could not take in time (the drain held up by a disk for longer than the ring
// holds): owed as silence of its length in its place, so that what comes after it keeps its
// time, and counted for the stop. Samples, whole frames.
struct CaptureGaps {
  std::atomic<std::uint64_t> owed{0};  // silence not yet in the ring (the drain adds it at the end)
  std::atomic<std::uint64_t> lost{0};  // audio lost in all
};

// The recording input callback's state, owned by the input stream for as long as it runs.
struct RecordingInput {
  std::vector<float> scratch;
  std::vector<float> peaks;  // the block's live peaks, reserved at start
  std::shared_ptr<std::atomic<bool>> capture;
  std::shared_ptr<AtomicF32> gain;
  SpscProducer producer;
  MonitorFeedWriter monitor;
  std::shared_ptr<SharedPeaks> live_peaks;
  std::shared_ptr<CaptureGaps> gaps = std::make_shared<CaptureGaps>();
  std::uint16_t native_channels = 0;
  InputAssignment input;
  std::uint16_t rec_channels = 1;
};

// The input stream's data callback while recording. Real-time safe.
void capture_recording_input(RecordingInput& in, const float* data, std::size_t samples) noexcept;

// One value per run of at most 256 frames (of `channels` samples): the largest absolute sample,
// NaN ignored. Appends to `out`.
void block_peaks(std::span<const float> block, std::uint16_t channels, std::vector<float>& out);

// What the drain thread tells its recording about as it goes (each called at most once, on the
// drain thread, never from the input callback).
struct DrainHooks {
  std::function<void()> first_samples;                   // the first samples reached the file
  std::function<void(const std::string&)> write_failed;  // a write failed (the system's message)
  // The input callback's gaps: the silence still owed when the capture ends is written last.
  std::shared_ptr<const CaptureGaps> gaps;
};

// The drain thread's body: moves the ring's samples into the capture file as they come (memory
// stays bounded: the ring's four seconds and the writer's block) until `stop` is raised, then
// empties what is left and closes the file. After a failed write the capture holds what reached
// the file before it (`samples`) and the rest of the input is dropped.
TakeCapture drain_thread_main(TakeCapture capture, SpscConsumer consumer,
                              std::shared_ptr<std::atomic<bool>> stop, CaptureFileWriter writer,
                              DrainHooks hooks = {});

}  // namespace sorvane
