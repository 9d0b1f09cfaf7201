// The take file that finalisation writes, to the byte, for recordings that trim, pad, snap to a
// beat and run long enough for the capture to pass through several flushes of the capture file.
// The checksums were taken when the capture was still held in memory until the stop; however
// the samples travel, the take file must stay the same.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "io_test_util.hpp"

namespace sorvane::test {
namespace {

std::uint64_t fnv1a(const std::vector<std::uint8_t>& b) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t c : b) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::vector<std::uint8_t> bytes_of(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// One channel of deterministic input, with values beyond full scale and a NaN now and then.
std::vector<float> input_channel(std::uint32_t seed, std::size_t frames) {
  std::vector<float> v(frames);
  std::uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    const std::uint32_t k = s >> 8;
    x = k % 1009 == 0   ? std::numeric_limits<float>::quiet_NaN()
        : k % 1013 == 0 ? 1.75f
                        : static_cast<float>(k % 30001) / 15000.0f - 1.0f;
  }
  return v;
}

struct Case {
  std::string name;
  bool stereo;
  std::uint64_t start;
  std::int64_t manual;
  std::size_t ticks;
  std::uint64_t frames, start_frame;
  std::uint64_t checksum;
};

TEST(TakeGolden, FinalisedTakeFilesAreUnchanged) {
  const Case cases[] = {
      // Trimmed (latency and beat), about 2.7 s of stereo: several flushes.
      {"stereo, before a beat", true, 95800, 0, 250, 127288, 96000, 13926081005495305019ull},
      // Started after the beat by more than the latency: leading silence.
      {"mono, padded", false, 100000, 0, 120, 64928, 96000, 1171840124303847176ull},
      // Manual latency below zero: nothing to compensate.
      {"mono, negative latency", false, 48000, -1000, 97, 49664, 48000, 8450658078556966248ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    TempDir dir;
    AudioEngine& e = *rig;
    const std::size_t n = (c.ticks + 2) * 512;
    rig.host->set_input_source(0, InputSource::from_samples(input_channel(1, n)));
    rig.host->set_input_source(1, InputSource::from_samples(input_channel(2, n)));
    e.set_recording_dir(dir.file("takes"));
    e.set_manual_latency(c.manual);
    e.set_position(c.start);
    const TrackId t = tid(5);
    e.set_track_input_assignment(
        t, c.stereo ? InputAssignment::stereo(0, 1) : InputAssignment::mono(1));
    e.set_track_input_trim(t, 3.0f);
    e.arm_track(t);
    e.ensure_output_stream();
    e.start_recording();
    rig.host->run(c.ticks);
    testing::internal::CaptureStderr();
    const RecordingResult r = e.stop_recording();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.start_frame, c.start_frame);
    EXPECT_EQ(r.final_frames, c.frames);
    EXPECT_EQ(r.channels, c.stereo ? 2 : 1);
    const auto b = bytes_of(r.wav_path);
    EXPECT_EQ(b.size(), 68 + r.final_frames * r.channels * 3);
    EXPECT_EQ(fnv1a(b), c.checksum);
  }
}

// While a recording runs, its samples go to a capture file as they come; what a crash leaves is a
// readable WAV holding the input up to the last flushed second. The stop removes it once the take
// file holds everything.
TEST(CaptureFile, ARunningRecordingIsAReadableWavUpToItsLastFlush) {
  EngineRig rig;
  TempDir dir;
  AudioEngine& e = *rig;
  std::vector<float> input(200000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) / 262144.0f;
  rig.host->set_input_source(0, InputSource::from_samples(input));
  e.set_recording_dir(dir.file("takes"));
  e.arm_track(tid(5));  // mono, device channel 0
  e.ensure_output_stream();
  const Uuid take = e.start_recording();
  const auto capture =
      std::filesystem::path(dir.file("takes")) / fmt::format("{}.capture.wav", take.to_string());
  rig.host->run(300);  // 3.2 s of input into the ring; the drain thread writes it out
  // Wait for the drain thread's flushes to cover two seconds.
  WavData w;
  for (;;) {  // however long the drain thread takes on this machine
    try {
      w = read_wav_samples(capture.string());
      if (w.samples.size() >= 2 * 48000) break;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(w.samples.size(), 2u * 48000);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.sample_rate, 48000u);
  // The input as it came, from the first captured frame on.
  const auto first = static_cast<std::size_t>(w.samples[0] * 262144.0f);
  for (std::size_t i = 0; i < w.samples.size(); ++i) {
    ASSERT_EQ(w.samples[i], input[first + i]) << i;
  }
  testing::internal::CaptureStderr();
  const RecordingResult r = e.stop_recording();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(capture));
  EXPECT_TRUE(std::filesystem::exists(r.wav_path));
}

}  // namespace
}  // namespace sorvane::test
