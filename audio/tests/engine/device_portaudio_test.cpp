// The PortAudio host on whatever this machine has: no device at all must give the clean "no audio
// device found"; a device that exists must deliver fixed-size buffers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <portaudio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/device_backend.hpp"
#include "engine/portaudio_host.hpp"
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

// A JACK server of our own on the dummy driver (no sound card needed), ended by its pid.
class DummyJack {
 public:
  DummyJack() {
    name_ = "sorvane_test_" + std::to_string(::getpid());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string n = name_;
    char* argv[] = {const_cast<char*>("jackd"),
                    const_cast<char*>("-n"),
                    n.data(),
                    const_cast<char*>("-r"),
                    const_cast<char*>("-d"),
                    const_cast<char*>("dummy"),
                    const_cast<char*>("-r"),
                    const_cast<char*>("48000"),
                    const_cast<char*>("-p"),
                    const_cast<char*>("512"),
                    nullptr};
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    started_ = posix_spawnp(&pid_, "jackd", &fa, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (started_) setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  }
  ~DummyJack() {
    unsetenv("JACK_DEFAULT_SERVER");
    if (started_) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return started_; }
  bool running() {
    int status = 0;
    return started_ && waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool started_ = false;
};

TEST(PortAudioHost, JackDummyDriverDelivers512FrameBuffers) {
  if (access("/usr/bin/jackd", X_OK) != 0) GTEST_SKIP() << "jackd is not installed";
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
