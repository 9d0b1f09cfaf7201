// Control changes during playback: 1,000 mixed volume, pan, mute, solo, monitor and arm changes
// at 100 per second while 32 disk tracks play on the virtual host, its period paced like a device.
// Every track plays the same constant, so the output tape shows both faults a listener hears: a
// silent buffer (the output callback met the mix lock busy) and a step (a gain that jumped instead
// of ramping across the buffer). The step of one track switched without a ramp is printed beside
// the largest step seen.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "codecs/wav.hpp"
#include "engine/device_backend.hpp"
#include "engine/engine.hpp"
#include "engine/virtual_host.hpp"

namespace sorvane {
namespace {

constexpr std::uint32_t kPeriod = 512;
constexpr int kTracks = 32;
constexpr int kChanges = 1000;
constexpr float kLevel = 0.01f;

TrackId nth_track(std::uint32_t n) {
  TrackId t;
  t.bytes[0] = 0x5a;
  t.bytes[15] = static_cast<std::uint8_t>(n);
  return t;
}

// A small deterministic generator, so every run makes the same changes.
struct Lcg {
  std::uint32_t s = 12345;
  std::uint32_t next() { return s = s * 1664525u + 1013904223u; }
  float unit() { return static_cast<float>(next() >> 8) / 16777216.0f; }
};

void BM_ControlChangesDuringPlayback(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("sorvane_mix_control_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "level.wav").string();
  {
    // Long enough for the whole run without a loop wrap (a wrap's seek is not what is measured).
    std::vector<float> s(std::size_t{48000} * 20 * 2, kLevel);
    auto w = WavWriter::create(path, WavSpec{2, 48000, 32, WavSampleFormat::Float});
    w.write_f32(s);
    w.finalize();
  }

  std::size_t silent = 0, buffers = 0;
  float largest = 0.0f;
  for (auto _ : state) {
    auto host = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
    AudioEngine engine(std::make_unique<DeviceBackend>(host), EngineConfig{48000, kPeriod, 2});
    for (int i = 0; i < kTracks; ++i) {
      engine.load_track_file(nth_track(static_cast<std::uint32_t>(i)), path, 0);
    }
    engine.ensure_output_stream();

    std::atomic<bool> stop{false};
    std::thread device([&] {
      const auto period = std::chrono::nanoseconds(std::int64_t{kPeriod} * 1'000'000'000 / 48000);
      const auto t0 = std::chrono::steady_clock::now();
      for (std::int64_t n = 1; !stop.load(); ++n) {
        host->tick();
        std::this_thread::sleep_until(t0 + n * period);
      }
    });

    // Let the rings fill before playing, as a session does once it is loaded.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine.play();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t from = (host->frame() / kPeriod + 1) * kPeriod;

    Lcg rng;
    std::vector<bool> muted(kTracks, false), monitored(kTracks, false);
    bool solo = false, armed = false;
    const auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < kChanges; ++c) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10) * c);
      const std::uint32_t which = rng.next() % static_cast<std::uint32_t>(kTracks);
      const TrackId id = nth_track(which);
      switch (c % 6) {
        case 0:
          engine.set_track_volume(id, 0.3f + 0.7f * rng.unit());
          break;
        case 1:
          engine.set_track_pan(id, 2.0f * rng.unit() - 1.0f);
          break;
        case 2: {
          // Track 0 is never muted and is the only one soloed, so something always sounds.
          const std::uint32_t t = 1 + which % (kTracks - 1);
          muted[t] = !muted[t];
          engine.set_track_mute(nth_track(t), muted[t]);
          break;
        }
        case 3:
          solo = !solo;
          engine.set_track_solo(nth_track(0), solo);
          break;
        case 4:
          monitored[which] = !monitored[which];
          engine.set_track_input_monitor(id, monitored[which]);
          break;
        default:
          armed = !armed;
          if (armed) {
            engine.arm_track(nth_track(kTracks - 1));
          } else {
            engine.disarm_track(nth_track(kTracks - 1));
          }
          break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t to = host->frame() / kPeriod * kPeriod;
    stop.store(true);
    device.join();

    const std::vector<float> l = host->output_tape_channel(0);
    const std::vector<float> r = host->output_tape_channel(1);
    for (std::uint64_t b = from; b + kPeriod <= to && b + kPeriod <= l.size(); b += kPeriod) {
      ++buffers;
      bool zero = true;
      for (std::uint64_t f = b; f < b + kPeriod; ++f) zero = zero && l[f] == 0.0f && r[f] == 0.0f;
      if (zero) ++silent;
    }
    for (std::uint64_t f = from + 1; f < to && f < l.size(); ++f) {
      largest = std::max({largest, std::fabs(l[f] - l[f - 1]), std::fabs(r[f] - r[f - 1])});
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  state.counters["silent_buffers"] = static_cast<double>(silent);
  state.counters["buffers"] = static_cast<double>(buffers);
  std::printf("silent buffers in %d control changes: %zu (of %zu buffers)\n", kChanges, silent,
              buffers);
  // Every track at full gain on a side swinging to silence within one buffer is the largest
  // change a ramp can make from one frame to the next.
  std::printf(
      "largest step: %.6f (the ramp allows at most %.6f; one track switched without a "
      "ramp: %.6f)\n",
      static_cast<double>(largest), static_cast<double>(kTracks * kLevel / kPeriod),
      static_cast<double>(kLevel));
}
BENCHMARK(BM_ControlChangesDuringPlayback)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace sorvane
