// The PortAudio host on whatever this machine has: no device at all must give the clean "no audio
// device found"; a device that exists must deliver fixed-size buffers. Where the system's own list
// says there is no output (Windows), the case is skipped before PortAudio starts.
#include <gtest/gtest.h>

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/device_backend.hpp"
#include "engine/portaudio_host.hpp"
#include "test_platform.hpp"
#include "util/audio_error.hpp"

namespace sorvane {
namespace {

TEST(PortAudioHost, ClampsEmulatedChannelCounts) {
  struct Case {
    int reported;
    const char* name;
    bool alsa;
    std::uint16_t want;
  };
  const Case cases[] = {
      {32, "default", true, 2},
      {128, "pulse", true, 2},
      {1, "default", true, 1},
      {0, "pipewire", true, 0},
      {8, "HDA Intel PCH: ALC892 Analog (hw:0,0)", true, 8},
      {1000, "USB Audio (hw:2,0)", true, 64},
      {18, "Focusrite USB ASIO", false, 18},
      {-1, "broken", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_reported_channels(c.reported, c.name, c.alsa), c.want) << c.name;
  }
}

TEST(PortAudioHost, OpensTheDefaultOutputOrReportsNoDevice) {
  // Where the system itself says it has no output, PortAudio is not started only to find none.
  if (sorvane::test::has_default_audio_output() == false) {
    GTEST_SKIP() << "the system lists no audio output device";
  }
  auto host = std::make_shared<PortAudioHost>();
  DeviceBackend backend(host);
  const bool has_output = host->available() && host->default_device(StreamDirection::Output);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::size_t len = 0;
  try {
    backend.open_output_stream(EngineConfig{48000, 512, 2}, [&](float* d, std::size_t n) {
      std::fill(d, d + n, 0.0f);
      std::lock_guard lk(mu);
      ++calls;
      len = n;
      cv.notify_all();
    });
  } catch (const AudioError& e) {
    const std::string text = e.what();
    if (!has_output) {
      EXPECT_EQ(text, "no audio device found");
    } else {
      // A listed device that cannot be opened here (no card behind ALSA's default).
      EXPECT_EQ(text.rfind("stream error: ", 0), 0u) << text;
    }
    GTEST_SKIP() << "no usable output device: " << text;
  }
  std::unique_lock lk(mu);
  cv.wait_for(lk, std::chrono::seconds(120), [&] { return calls >= 3; });
  EXPECT_GE(calls, 3);
  EXPECT_EQ(len, 1024u);
}

// A JACK server of our own on the dummy driver (no sound card needed), ended with the test.
class DummyJack {
 public:
  DummyJack()
      : name_("sorvane_test_" + std::to_string(sorvane::test::current_pid())),
        jackd_((sorvane::test::set_env("JACK_NO_AUDIO_RESERVATION", "1"),
                std::vector<std::string>{"jackd", "-n", name_, "-r", "-d", "dummy", "-r", "48000",
                                         "-p", "512"})) {
    if (jackd_.started()) sorvane::test::set_env("JACK_DEFAULT_SERVER", name_);
  }
  ~DummyJack() {
    sorvane::test::unset_env("JACK_DEFAULT_SERVER");
    jackd_.terminate();
    jackd_.wait();
  }
  bool started() const { return jackd_.started(); }
  bool running() { return jackd_.running(); }

 private:
  std::string name_;
  sorvane::test::ChildProcess jackd_;
};

TEST(PortAudioHost, JackDummyDriverDelivers512FrameBuffers) {
#ifdef _WIN32
  GTEST_SKIP() << "JACK is an audio server of Linux; Windows' device backend is WASAPI";
#endif
  if (!std::filesystem::exists("/usr/bin/jackd")) GTEST_SKIP() << "jackd is not installed";
  DummyJack jack;
  ASSERT_TRUE(jack.started());
  // Wait for the server to take clients.
  std::shared_ptr<PortAudioHost> host;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && jack.running()) {
    host = std::make_shared<PortAudioHost>(paJACK);
    if (host->available() && host->default_device(StreamDirection::Output)) break;
    host.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!host) GTEST_SKIP() << "the JACK dummy server did not come up here";
  DeviceBackend backend(host);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::size_t len = 0;
  backend.open_output_stream(EngineConfig{48000, 512, 2}, [&](float* d, std::size_t n) {
    std::fill(d, d + n, 0.0f);
    std::lock_guard lk(mu);
    ++calls;
    len = n;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(120), [&] { return calls >= 3; });
    EXPECT_GE(calls, 3);
    EXPECT_EQ(len, 1024u);
  }
  backend.close_output_stream();
}

}  // namespace
}  // namespace sorvane
