// The input callbacks' cost per 512-frame block at 48 kHz (recording and monitoring), as a share
// of the 10.67 ms period, and the time stop_recording takes to finish a 10-minute stereo take.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "engine/device_backend.hpp"
#include "engine/engine.hpp"
#include "engine/monitoring.hpp"
#include "engine/take_capture.hpp"
#include "engine/take_finalise.hpp"
#include "engine/virtual_host.hpp"

namespace sorvane {
namespace {

constexpr std::size_t kBlock = 512;
constexpr double kBlockPeriodNs = 512.0 / 48000.0 * 1e9;

std::vector<float> device_block(std::uint16_t channels) {
  std::vector<float> b(kBlock * channels);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 101) * 0.005f - 0.25f;
  return b;
}

// Time per block as a percentage of the block's period: iterations / seconds, inverted and
// scaled so that the counter reads (seconds per block) / (period) x 100.
void report_share(benchmark::State& state) {
  state.counters["period_share_pct"] = benchmark::Counter(
      kBlockPeriodNs * 1e-9 / 100.0,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The recording callback with a stereo assignment on a device of `native` channels; the ring is
// emptied as it goes, as the drain thread would.
void BM_RecordingInputCallback(benchmark::State& state) {
  const auto native = static_cast<std::uint16_t>(state.range(0));
  auto [producer, consumer] = SpscRing::create(48000 * 2 * 4);
  auto [feed_w, feed_r] = make_monitor_feed(kMonitorFeedCapacity);
  RecordingInput in;
  in.scratch.reserve(kBlock * 2);
  in.peaks.reserve(4);
  in.capture = std::make_shared<std::atomic<bool>>(true);
  in.gain = std::make_shared<AtomicF32>(1.4f);
  in.producer = std::move(producer);
  in.monitor = std::move(feed_w);
  in.live_peaks = std::make_shared<SharedPeaks>();
  in.native_channels = native;
  in.input = InputAssignment::stereo(0, 1);
  in.rec_channels = 2;
  in.live_peaks->peaks.reserve(1 << 20);
  const auto block = device_block(native);
  MonitorBuffer mb;
  for (auto _ : state) {
    capture_recording_input(in, block.data(), block.size());
    consumer.discard(kBlock * 2);
    feed_r.drain_into(mb, 2 * kBlock * 2);
    if (in.live_peaks->peaks.size() > (1 << 19)) in.live_peaks->peaks.clear();
  }
  report_share(state);
}
BENCHMARK(BM_RecordingInputCallback)->Arg(2)->Arg(8)->Arg(32);

void BM_MonitorInputCallback(benchmark::State& state) {
  const auto native = static_cast<std::uint16_t>(state.range(0));
  auto [feed_w, feed_r] = make_monitor_feed(kMonitorFeedCapacity);
  MonitorInput in;
  in.scratch.reserve(kBlock * 2);
  in.gain = std::make_shared<AtomicF32>(1.4f);
  in.feed = std::move(feed_w);
  in.native_channels = native;
  in.input = InputAssignment::stereo(0, 1);
  const auto block = device_block(native);
  MonitorBuffer mb;
  for (auto _ : state) {
    capture_monitor_input(in, block.data(), block.size());
    feed_r.drain_into(mb, 2 * kBlock * 2);
  }
  report_share(state);
}
BENCHMARK(BM_MonitorInputCallback)->Arg(2)->Arg(8)->Arg(32);

// A real recording of ten minutes of stereo input on the manual virtual host (fed in bursts that
// the drain thread keeps up with), then only stop_recording is timed: the drain thread's end, the
// input close, the placement and the 24-bit take file.
void BM_StopRecordingTenMinuteStereoTake(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("sorvane_recording_bench_" + std::to_string(::getpid()));
  constexpr std::uint64_t kTicks = 48000ull * 600 / kBlock;
  for (auto _ : state) {
    auto host = std::make_shared<VirtualHost>();
    host->set_input_source(0, InputSource::constant(0.25f));
    host->set_input_source(1, InputSource::constant(-0.5f));
    AudioEngine engine(std::make_unique<DeviceBackend>(host), EngineConfig{48000, 512, 2});
    engine.set_recording_dir(dir);
    TrackId t;
    t.bytes[15] = 1;
    engine.set_track_input_assignment(t, InputAssignment::stereo(0, 1));
    engine.arm_track(t);
    engine.ensure_output_stream();
    engine.start_recording();
    for (std::uint64_t i = 0; i < kTicks; ++i) {
      host->tick();
      // Under two seconds of input at a time, then room for the drain thread to catch up. On a
      // loaded machine the drain thread can still miss a burst (this feeds input about 60 times
      // faster than real time), so take_frames tells how much of the ten minutes was kept.
      if (i % 180 == 179) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t0 = std::chrono::steady_clock::now();
    const RecordingResult r = engine.stop_recording();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["take_frames"] = static_cast<double>(r.final_frames);
    std::filesystem::remove(r.wav_path);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_StopRecordingTenMinuteStereoTake)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvane
