// The virtual host's manual mode: input sources, the output tape and loopback, as the engine's
// tests rely on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codecs/wav.hpp"
#include "engine/virtual_host.hpp"
#include "util/audio_error.hpp"

namespace sorvane {
namespace {

using D = StreamDirection;

struct Streams {
  VirtualHost host;
  std::unique_ptr<HostStream> out, in;
  std::vector<float> captured;  // every input sample, in order
  std::uint64_t out_frames = 0;
  // The output's render that may decline (the every-period pace): it declines each period this
  // many times, scribbling on the buffer, before it renders it.
  int declines = 0;
  int declined = 0;
  std::size_t out_calls = 0, whole_calls = 0;

  // A 2-channel output writing a ramp (frame number on channel 0, its negative on channel 1) and
  // a `in_ch`-channel input collecting everything.
  explicit Streams(std::uint16_t in_ch = 2, std::uint32_t buffer = 8) {
    host.set_devices({{"Out", 0, 2}, {"In", in_ch, 0}}, 1, 0);
    out = host.open_output(
        *host.default_device(D::Output), {2, 48000, buffer},
        [this](float* d, std::size_t n, const StreamTimestamps&) {
          ++out_calls;
          ramp(d, n);
        },
        nullptr);
    out->set_output_whole([this](float* d, std::size_t n, const StreamTimestamps&) {
      ++whole_calls;
      if (declined < declines) {
        ++declined;
        std::fill(d, d + n, 99.0f);
        return false;
      }
      declined = 0;
      ramp(d, n);
      return true;
    });
    in = host.open_input(
        *host.default_device(D::Input), {in_ch, 48000, buffer},
        [this](const float* d, std::size_t n, const StreamTimestamps&) {
          captured.insert(captured.end(), d, d + n);
        },
        nullptr);
    out->start();
    in->start();
  }
  void ramp(float* d, std::size_t n) {
    for (std::size_t i = 0; i < n / 2; ++i, ++out_frames) {
      d[2 * i] = static_cast<float>(out_frames);
      d[2 * i + 1] = -static_cast<float>(out_frames);
    }
  }
  float input(std::size_t frame, std::uint16_t ch, std::uint16_t channels) const {
    return captured.at(frame * channels + ch);
  }
};

TEST(VirtualHost, InputSourcesDeliverTheirSamplesOnTheHostClock) {
  Streams s(5);
  s.host.set_input_source(1, InputSource::constant(0.5f));
  s.host.set_input_source(2, InputSource::impulses({3, 17}, 0.75f));
  s.host.set_input_source(3, InputSource::from_samples({0.1f, 0.2f, 0.3f}, 9));
  s.host.set_input_source(4, InputSource::loopback(1, 5));
  s.host.run(3);
  ASSERT_EQ(s.captured.size(), 24u * 5);
  for (std::size_t f = 0; f < 24; ++f) {
    EXPECT_EQ(s.input(f, 0, 5), 0.0f);
    EXPECT_EQ(s.input(f, 1, 5), 0.5f);
    EXPECT_EQ(s.input(f, 2, 5), f == 3 || f == 17 ? 0.75f : 0.0f) << f;
    const float sample = f >= 9 && f < 12 ? 0.1f * static_cast<float>(f - 8) : 0.0f;
    EXPECT_FLOAT_EQ(s.input(f, 3, 5), sample) << f;
    // Output channel 1 carries -frame; a buffer (8) and five frames late on the input, zeros
    // before.
    EXPECT_EQ(s.input(f, 4, 5), f < 13 ? 0.0f : -static_cast<float>(f - 13)) << f;
  }
  EXPECT_EQ(s.host.frame(), 24u);
}

// The loopback hears the output one buffer late, the round trip the engine makes up for; a
// delay by hand adds to it or takes from it.
TEST(VirtualHost, LoopbackHearsTheOutputOneBufferLate) {
  for (const std::int64_t delay :
       {std::int64_t{0}, std::int64_t{3}, std::int64_t{-8}, std::int64_t{-20}}) {
    SCOPED_TRACE(delay);
    Streams s(1);
    s.host.set_input_source(0, InputSource::loopback(0, delay));
    s.host.run(4);
    const std::int64_t late = std::max<std::int64_t>(0, 8 + delay);
    for (std::int64_t f = 0; f < 32; ++f)
      EXPECT_EQ(s.captured[static_cast<std::size_t>(f)],
                f < late ? 0.0f : static_cast<float>(f - late))
          << f;
  }
}

// In the every-period pace a period the output declines is run again, as if it had not come yet:
// the host clock, the tape, the input and the period's time move on only with the render that
// took it. Without the pace the output's ordinary callback runs and the other is never asked.
TEST(VirtualHost, EveryPeriodPaceRunsADeclinedPeriodAgain) {
  const struct {
    bool pace;
    int declines;  // per period; past 64 the host waits in steps between tries
  } rows[] = {{true, 0}, {true, 1}, {true, 3}, {true, 70}, {false, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "pace " << row.pace << ", declines " << row.declines);
    Streams s(1);
    s.host.set_input_source(0, InputSource::loopback(0));
    s.host.set_every_period(row.pace);
    s.declines = row.declines;
    s.host.run(3);
    EXPECT_EQ(s.host.frame(), 24u);
    const auto tape = s.host.output_tape_channel(0);
    ASSERT_EQ(tape.size(), 24u);
    ASSERT_EQ(s.captured.size(), 24u);
    for (std::size_t f = 0; f < 24; ++f) {
      EXPECT_EQ(tape[f], static_cast<float>(f)) << f;
      EXPECT_EQ(s.captured[f], f < 8 ? 0.0f : static_cast<float>(f - 8)) << f;
    }
    EXPECT_TRUE(s.host.frame_time_ns(23));
    EXPECT_EQ(s.out_calls, row.pace ? 0u : 3u);
    EXPECT_EQ(s.whole_calls, row.pace ? 3u * static_cast<std::size_t>(row.declines + 1) : 0u);
  }
}

TEST(VirtualHost, TapeKeepsEveryFrameAndSilenceWithoutOutput) {
  Streams s;
  s.host.tick();
  s.out.reset();  // closing stops the callbacks
  s.host.tick();
  const auto tape = s.host.output_tape_channel(0);
  ASSERT_EQ(tape.size(), 16u);
  for (std::size_t f = 0; f < 8; ++f) EXPECT_EQ(tape[f], static_cast<float>(f));
  for (std::size_t f = 8; f < 16; ++f) EXPECT_EQ(tape[f], 0.0f);
  EXPECT_EQ(s.out_frames, 8u);
  EXPECT_EQ(s.host.running_streams(D::Output), 0u);
}

TEST(VirtualHost, FrameTimesFollowTheTicksOnTheSteadyClock) {
  Streams s;                              // 8 frames a tick at 48 kHz
  EXPECT_FALSE(s.host.frame_time_ns(0));  // no tick yet
  s.host.tick();
  // The second tick comes at least 2 ms after the first (waited for on the clock itself).
  const auto first = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - first < std::chrono::milliseconds(2)) {
  }
  s.host.tick();
  const auto t0 = s.host.frame_time_ns(0), t3 = s.host.frame_time_ns(3),
             t8 = s.host.frame_time_ns(8);
  ASSERT_TRUE(t0 && t3 && t8);
  EXPECT_EQ(*t3 - *t0, 3 * 1'000'000'000ll / 48000);  // the frame's place in its period
  EXPECT_GE(*t8 - *t0, 2'000'000);                    // the second tick's own instant
  EXPECT_FALSE(s.host.frame_time_ns(16));             // not come round yet
  // Only the last few thousand ticks are remembered.
  s.host.run(5000);
  EXPECT_FALSE(s.host.frame_time_ns(0));
  EXPECT_TRUE(s.host.frame_time_ns(s.host.frame() - 1));
}

TEST(VirtualHost, WavFileSourceReadsOneChannel) {
  const auto path = std::filesystem::temp_directory_path() / "sorvane_vhost_src.wav";
  {
    auto w = WavWriter::create(path.string(), {2, 48000, 32, WavSampleFormat::Float});
    const std::vector<float> frames = {0.1f, -0.1f, 0.2f, -0.2f};
    w.write_f32(frames);
    w.finalize();
  }
  Streams s(1);
  s.host.set_input_source(0, InputSource::wav_file(path.string(), 1, 2));
  s.host.tick();
  EXPECT_EQ(s.captured[1], 0.0f);
  EXPECT_FLOAT_EQ(s.captured[2], -0.1f);
  EXPECT_FLOAT_EQ(s.captured[3], -0.2f);
  EXPECT_EQ(s.captured[4], 0.0f);
  EXPECT_THROW(InputSource::wav_file(path.string(), 2), AudioError);
  EXPECT_THROW(InputSource::wav_file(path.string() + ".missing"), AudioError);
  std::filesystem::remove(path);
}

TEST(VirtualHost, InjectedFailuresAndDeviceSettings) {
  VirtualHost host;
  host.set_devices({{"A", 2, 2}, {std::nullopt, 0, std::nullopt}}, std::nullopt, 1);
  auto outs = host.devices(D::Output);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_FALSE(outs[1].name);
  EXPECT_FALSE(outs[1].output_channels);
  EXPECT_EQ(host.devices(D::Input).size(), 1u);
  EXPECT_FALSE(host.default_device(D::Input));
  host.fail_enumerate("no");
  EXPECT_THROW(host.devices(D::Input), AudioError);
  host.fail_build(D::Input, "busy");
  EXPECT_THROW(host.open_input(outs[0], {2, 48000, 64}, nullptr, nullptr), AudioError);
  host.fail_build(D::Input, std::nullopt);
  host.fail_start(D::Input, "refused");
  auto s = host.open_input(outs[0], {2, 48000, 64}, nullptr, nullptr);
  EXPECT_THROW(s->start(), AudioError);
  EXPECT_EQ(host.running_streams(D::Input), 0u);
  EXPECT_EQ(host.streams_built(D::Input), 1u);
}

}  // namespace
}  // namespace sorvane
