// DeviceBackend over the virtual host: device choice, channel negotiation, the stereo adapter,
// failures, device lists and the latency cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/device_backend.hpp"
#include "engine/virtual_host.hpp"
#include "test_platform.hpp"
#include "util/audio_error.hpp"

namespace sorvane {
namespace {

using D = StreamDirection;

// Each test builds its own rig, so injected failures and device lists don't carry over. The host
// is declared before the backend because members are initialised in declaration order and the
// backend is built from it. The test keeps its share of the host to steer it while the backend
// uses it. The configuration is 48 kHz, 64 frames and 2 channels, so one engine buffer holds 128
// samples.
struct Rig {
  std::shared_ptr<VirtualHost> host = std::make_shared<VirtualHost>();
  DeviceBackend backend{host};
  EngineConfig config{48000, 64, 2};
};

// An engine callback that writes L = 0.25, R = -0.5 in every frame and counts its calls.
OutputCallback stereo_marker(int* calls, std::size_t* last_len = nullptr) {
  // The pointers are captured by value, so the counters they point to must outlive the stream. The
  // unequal left and right values make swapped or duplicated channels show up.
  return [calls, last_len](float* data, std::size_t n) {
    ++*calls;
    if (last_len) *last_len = n;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      data[i] = 0.25f;
      data[i + 1] = -0.5f;
    }
  };
}

// Turns a call's outcome into text that can be compared. Only AudioError is caught; another
// exception type escapes and fails the test. The fixed text at the end makes a comparison fail
// when nothing was thrown.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const AudioError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(DeviceBackend, ChoosesTheNamedDeviceAndFallsBackToTheDefault) {
  Rig r;
  // A device is given as name, input channels, output channels. The two trailing indices are the
  // default input (2, the mic) and the default output (0, the speakers).
  r.host->set_devices({{"Speakers", 0, 2}, {"Headphones", 0, 2}, {"Mic", 1, 0}}, 2, 0);
  int calls = 0;

  r.backend.set_output_device_name("Headphones");
  r.backend.open_output_stream(r.config, stereo_marker(&calls));
  EXPECT_EQ(r.host->last_device_name(D::Output), "Headphones");

  // Matching is exact: neither a prefix nor another case picks the device.
  for (const char* name : {"Headphone", "headphones", "Gone"}) {
    r.backend.set_output_device_name(std::string(name));
    r.backend.open_output_stream(r.config, stereo_marker(&calls));
    EXPECT_EQ(r.host->last_device_name(D::Output), "Speakers") << name;
  }

  // An enumeration failure while choosing is no error either.
  r.host->fail_enumerate("backend went away");
  // The enumeration failure is still in force here, so the name can't be looked up although the
  // device is listed, and the open must settle for the default.
  r.backend.set_output_device_name("Headphones");
  r.backend.open_output_stream(r.config, stereo_marker(&calls));
  EXPECT_EQ(r.host->last_device_name(D::Output), "Speakers");
  // Five opens have succeeded by now, each replacing the one before, so a single stream is left
  // running.
  EXPECT_EQ(r.host->running_streams(D::Output), 1u);
}

// Also through the render that may decline (the every-period pace): a declined period's buffer
// (scribbled on here) never reaches the device.
TEST(DeviceBackend, SixChannelOutputGetsTheMixOnItsFirstTwoChannels) {
  for (const bool pace : {false, true}) {
    SCOPED_TRACE(pace ? "every-period pace, each period declined once" : "device pace");
    Rig r;
    r.host->set_devices({{"Interface", 0, 6}}, std::nullopt, 0);
    r.host->set_every_period(pace);
    int calls = 0, wholes = 0;
    std::size_t len = 0;
    const OutputCallback marker = stereo_marker(&calls, &len);
    bool declined = false;
    r.backend.open_output_stream(r.config, marker, [&](float* data, std::size_t n) {
      ++wholes;
      std::fill(data, data + n, 9.0f);
      // The flag flips before it is tested, so the first try at each period is refused and the
      // second renders it. Three periods therefore make six calls here but only three of the
      // marker.
      declined = !declined;
      if (declined) return false;
      marker(data, n);
      return true;
    });
    ASSERT_EQ(r.host->last_params(D::Output)->channels, 6);
    r.host->run(3);
    EXPECT_EQ(calls, 3);
    // Without the pace the declining render is never asked, and the three marker calls come
    // through the ordinary callback.
    EXPECT_EQ(wholes, pace ? 6 : 0);
    // That is 128 samples, not the 384 that six channels of 64 frames take on the device side.
    EXPECT_EQ(len, 2u * r.config.buffer_size);  // the engine always sees its stereo buffer
    ASSERT_EQ(r.host->output_tape_channels(), 6);
    for (std::uint16_t ch = 0; ch < 6; ++ch) {
      // Channels 2 to 5 must be written as silence, not merely left alone.
      const float want = ch == 0 ? 0.25f : ch == 1 ? -0.5f : 0.0f;
      const auto tape = r.host->output_tape_channel(ch);
      ASSERT_EQ(tape.size(), 3u * r.config.buffer_size);
      for (float v : tape) ASSERT_EQ(v, want) << "channel " << ch;
    }
  }
}

TEST(DeviceBackend, OneAndTwoChannelDevicesAreOpenedInStereo) {
  // A mono device is also asked for two channels: the count is raised to 2, not taken from the
  // device.
  for (std::uint16_t native : {1, 2}) {
    Rig r;
    r.host->set_devices({{"Out", 0, native}}, std::nullopt, 0);
    int calls = 0;
    r.backend.open_output_stream(r.config, stereo_marker(&calls));
    EXPECT_EQ(r.host->last_params(D::Output)->channels, 2) << native;
    r.host->tick();
    EXPECT_EQ(r.host->output_tape_channel(1).back(), -0.5f);
  }
}

TEST(DeviceBackend, UnreadableOutputConfigurationCountsAsStereo) {
  Rig r;
  // The missing output count stands for a configuration that can't be read. The device is still
  // the default, so the open goes ahead.
  r.host->set_devices({{"Out", 0, std::nullopt}}, std::nullopt, 0);
  int calls = 0;
  // Capture has to begin before the open, because the line is logged while the stream is being
  // opened.
  testing::internal::CaptureStderr();
  r.backend.open_output_stream(r.config, stereo_marker(&calls));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[audio-device] opening output stream: requested 2ch, native 2ch, using 2ch"),
            std::string::npos)
      << log;
}

TEST(DeviceBackend, InputIsOpenedWithAllNativeChannelsAndPassedOnUnchanged) {
  Rig r;
  r.host->set_devices({{"Out", 0, 2}, {"Quad In", 4, 0}}, 1, 0);
  // Each channel carries its own number as a constant, so in the interleaved buffer sample i must
  // equal i % 4; sample 6, for example, is channel 2 of frame 1.
  for (std::uint16_t ch = 0; ch < 4; ++ch) r.host->set_input_source(ch, InputSource::constant(ch));
  std::vector<float> got;
  testing::internal::CaptureStderr();
  r.backend.open_input_stream(r.config,
                              [&](const float* d, std::size_t n) { got.assign(d, d + n); });
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[audio-device] opening input stream: 4 native channels"),
            std::string::npos);
  EXPECT_EQ(r.backend.input_channel_count(), 4);
  r.host->tick();
  ASSERT_EQ(got.size(), 4u * r.config.buffer_size);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<float>(i % 4));
}

TEST(DeviceBackend, NoDeviceGivesNoAudioDeviceFound) {
  Rig r;
  r.host->set_devices({}, std::nullopt, std::nullopt);
  int calls = 0;
  EXPECT_EQ(error_text([&] { r.backend.open_output_stream(r.config, stereo_marker(&calls)); }),
            "no audio device found");
  EXPECT_EQ(error_text([&] { r.backend.open_input_stream(r.config, [](const float*, auto) {}); }),
            "no audio device found");
  // With no device to ask, the channel count falls back to 1 instead of throwing.
  EXPECT_EQ(r.backend.input_channel_count(), 1);
  EXPECT_FALSE(r.backend.has_output_stream());
  EXPECT_FALSE(r.backend.has_input_stream());
  // A name that matches nothing, with no default device, is the same.
  r.backend.set_input_device_name("Mic");
  EXPECT_EQ(error_text([&] { r.backend.open_input_stream(r.config, [](const float*, auto) {}); }),
            "no audio device found");
}

TEST(DeviceBackend, AFailedOpenKeepsTheRunningStream) {
  Rig r;
  int first = 0, second = 0;
  r.backend.open_output_stream(r.config, stereo_marker(&first));
  // The new stream can fail when it is built or later when it is started. In both cases the old
  // stream must survive and the error text must be the same.
  for (bool at_start : {false, true}) {
    if (at_start) {
      r.host->fail_start(D::Output, "device busy");
    } else {
      r.host->fail_build(D::Output, "device busy");
    }
    EXPECT_EQ(error_text([&] { r.backend.open_output_stream(r.config, stereo_marker(&second)); }),
              "stream error: device busy");
    // Both failures are cleared, so the next round meets only the one it injects.
    r.host->fail_build(D::Output, std::nullopt);
    r.host->fail_start(D::Output, std::nullopt);
  }
  // The old callback takes both ticks and the new one none, which shows that the failed opens left
  // the original stream connected.
  r.host->run(2);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(r.host->running_streams(D::Output), 1u);
  EXPECT_TRUE(r.backend.has_output_stream());
}

TEST(DeviceBackend, OpeningAgainReplacesAndClosingStops) {
  Rig r;
  int a = 0, b = 0;
  auto counter = [](int* n) { return [n](const float*, std::size_t) { ++*n; }; };
  r.backend.open_input_stream(r.config, counter(&a));
  r.backend.open_input_stream(r.config, counter(&b));
  EXPECT_EQ(r.host->running_streams(D::Input), 1u);
  r.host->tick();
  // The first stream was replaced before any tick, so its callback never ran.
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  r.backend.close_input_stream();
  r.backend.close_input_stream();  // closing twice is fine
  r.host->tick();
  EXPECT_EQ(b, 1);
  EXPECT_EQ(r.host->running_streams(D::Input), 0u);
}

TEST(DeviceBackend, ListsDevicesWithDefaultsAndFallbacks) {
  Rig r;
  // Devices with zero channels in a direction are left out of that list, while an unreadable count
  // keeps the device in both. Inputs thus lose the last entry and outputs the third, leaving three
  // each.
  r.host->set_devices({{"Main", 2, 2},
                       {std::nullopt, std::nullopt, std::nullopt},
                       {"Main", 8, 0},
                       {"Out Only", 0, 4}},
                      0, 0);
  const auto in = r.backend.list_input_devices();
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].id, "Main");
  EXPECT_TRUE(in[0].is_default);
  EXPECT_EQ(in[0].channel_count, 2);
  EXPECT_EQ(in[1].id, "unknown");
  EXPECT_EQ(in[1].name, "Unknown Device");
  EXPECT_FALSE(in[1].is_default);
  EXPECT_EQ(in[1].channel_count, 1);
  // Two devices sharing the default's name are both marked.
  EXPECT_TRUE(in[2].is_default);
  EXPECT_EQ(in[2].channel_count, 8);

  const auto out = r.backend.list_output_devices();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].channel_count, 2);  // unreadable output configuration
  EXPECT_EQ(out[2].name, "Out Only");
  EXPECT_FALSE(out[2].is_default);
  EXPECT_EQ(out[2].channel_count, 4);

  r.host->fail_enumerate("enumeration failed");
  // Listing passes the host's failure on with its text unchanged, whereas opening a stream
  // swallows it and uses the default device.
  EXPECT_EQ(error_text([&] { r.backend.list_input_devices(); }), "enumeration failed");
  EXPECT_EQ(error_text([&] { r.backend.list_output_devices(); }), "enumeration failed");
}

TEST(DeviceBackend, UnreadableDefaultNameMarksNoDeviceDefault) {
  Rig r;
  // Defaults are marked by name. The default output, index 0, has no readable name to match, so
  // not even that device is marked.
  r.host->set_devices({{std::nullopt, 0, 2}, {"", 0, 2}}, std::nullopt, 0);
  const auto out = r.backend.list_output_devices();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].is_default);
  EXPECT_FALSE(out[1].is_default);
}

TEST(DeviceBackend, LatencyIsMeasuredOnceFromTheFirstUsableCallback) {
  Rig r;
  int calls = 0;
  // Timestamps with the playback instant before the callback instant are skipped.
  r.host->set_io_latency(D::Output, -0.001);
  r.backend.open_output_stream(r.config, stereo_marker(&calls));
  r.host->tick();
  // The skipped timestamp leaves the cell at its initial zero and doesn't use up the measurement,
  // so the next tick can still take it.
  EXPECT_EQ(r.backend.output_latency_frames(), 0u);
  r.host->set_io_latency(D::Output, 0.0105);  // 504 frames at 48 kHz
  r.host->tick();
  EXPECT_EQ(r.backend.output_latency_frames(), 504u);
  // Half a second would be 24000 frames, but this stream has already measured, so the value stays
  // at 504.
  r.host->set_io_latency(D::Output, 0.5);
  r.host->tick();
  EXPECT_EQ(r.backend.output_latency_frames(), 504u);

  r.host->set_io_latency(D::Input, 0.002);  // 96 frames
  r.backend.open_input_stream(r.config, [](const float*, std::size_t) {});
  r.host->tick();
  EXPECT_EQ(r.backend.input_latency_frames(), 96u);
  // A new stream measures again; the cell keeps its value until then.
  r.host->set_io_latency(D::Output, 0.001);
  r.backend.open_output_stream(r.config, stereo_marker(&calls));
  EXPECT_EQ(r.backend.output_latency_frames(), 504u);
  // The first callback of the new stream replaces the old value: 0.001 s at 48 kHz is 48 frames.
  r.host->tick();
  EXPECT_EQ(r.backend.output_latency_frames(), 48u);
}

TEST(DeviceBackend, RuntimeStreamErrorsAreLoggedAndTheStreamGoesOn) {
  Rig r;
  int calls = 0;
  r.backend.open_output_stream(r.config, stereo_marker(&calls));
  r.backend.open_input_stream(r.config, [](const float*, std::size_t) {});
  testing::internal::CaptureStderr();
  r.host->raise_stream_error(D::Output, "output underflow");
  r.host->raise_stream_error(D::Input, "input overflow");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[audio-device] audio output stream error: output underflow\n"),
            std::string::npos);
  EXPECT_NE(log.find("[audio-device] audio input stream error: input overflow\n"),
            std::string::npos);
  r.host->tick();
  // Raising the error doesn't run the callback itself; the single call comes from the tick after
  // it.
  EXPECT_EQ(calls, 1);
}

TEST(DeviceBackend, HostIsPickedFromTheEnvironment) {
  const char* old = std::getenv("SORVANE_AUDIO_HOST");
  // The value is copied before the variable is changed, since changing the environment may
  // invalidate the pointer from getenv. Afterwards the pointer is only tested for null.
  const std::string saved = old ? old : "";
  sorvane::test::set_env("SORVANE_AUDIO_HOST", "virtual");
  auto backend = create_device_backend();
  EXPECT_EQ(backend->host().host_name(), "virtual");
  // The real-time virtual host runs its callbacks by itself.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  backend->open_output_stream(EngineConfig{48000, 256, 2}, [&](float*, std::size_t) {
    // Counting under the mutex keeps the waiting thread from missing a notification between
    // checking its condition and going to sleep.
    std::lock_guard lk(mu);
    ++calls;
    cv.notify_all();
  });
  {
    // The inner scope releases the lock before the backend is torn down, because a callback in
    // progress needs the mutex to finish.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return calls.load() >= 3; });
  }
  EXPECT_GE(calls.load(), 3);
  // The callback refers to the counter, mutex and condition variable, which are declared after the
  // backend and would be destroyed before it. Resetting it here ends the stream while they still
  // exist.
  backend.reset();
  // A variable that was unset is removed again rather than set to an empty value.
  if (old) {
    sorvane::test::set_env("SORVANE_AUDIO_HOST", saved);
  } else {
    sorvane::test::unset_env("SORVANE_AUDIO_HOST");
  }
  // The host is chosen anew from the restored environment, so the expected name depends on how the
  // test was launched: with the variable unset, it is "portaudio".
  EXPECT_EQ(make_device_host()->host_name(), old && saved == "virtual" ? "virtual" : "portaudio");
}

}  // namespace
}  // namespace sorvane
