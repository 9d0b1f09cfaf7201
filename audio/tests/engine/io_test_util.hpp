#pragma once
// Helpers of the monitoring and recording tests: an engine on the manual virtual host with its
// output looped back into its input, disk tracks settled before the transport runs, and take
// files read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "codecs/wav.hpp"
#include "engine/capture_file.hpp"
#include "engine/take_capture.hpp"
#include "engine/take_finalise.hpp"
#include "engine_test_util.hpp"

namespace sorvane::test {

using D = StreamDirection;

// Waits until the disk thread has served every pending seek of the engine's disk tracks and
// filled their rings with at least `frames` frames (or the rest of the take). Takes a pending
// flush itself, as the output callback would; the manual host runs no callback meanwhile. However
// long the disk thread takes on a loaded machine: CTest's own limit ends a test it never serves.
inline void settle_disk_tracks(AudioEngine& e, std::uint64_t frames) {
  for (;;) {
    {
      PoisonGuard g(e.mix()->mutex);
      if (disk_tracks_ready(e.mix()->state, e.transport()->position.load(), frames)) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A capture of `samples` in its capture file beside `take_path`, as the drain thread leaves it.
inline TakeCapture capture_of(const std::string& take_path, const std::vector<float>& samples,
                              std::uint16_t channels, std::uint32_t rate) {
  TakeCapture c;
  c.path = take_path;
  c.capture_path = capture_file_path(c.path);
  c.sample_rate = rate;
  c.channels = channels;
  CaptureFileWriter w(c.capture_path, channels, rate);
  w.append(samples.data(), samples.size());
  w.close();
  c.samples = w.samples_written();
  return c;
}

// A mono float take of `frames` frames with `value` at each of `impulses`.
inline std::string impulse_wav(const std::string& path, std::uint64_t frames,
                               const std::vector<std::uint64_t>& impulses, float value = 1.0f) {
  std::vector<float> s(frames, 0.0f);
  for (auto f : impulses) s.at(f) = value;
  return write_f32_wav(path, s, 1);
}

// Frame indexes of the samples of one channel whose magnitude exceeds `threshold`.
inline std::vector<std::uint64_t> loud_frames(const WavData& w, std::uint16_t channel,
                                              float threshold = 0.5f) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = channel; i < w.samples.size(); i += w.channels) {
    if (std::fabs(w.samples[i]) > threshold) out.push_back(i / w.channels);
  }
  return out;
}

}  // namespace sorvane::test
