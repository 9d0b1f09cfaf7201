// Output callback cost per 512-frame buffer at 48 kHz against the 10.67 ms period, beside the
// floor of a plain gain-pan-sum over the same data; the disk thread's refill throughput; and the
// time until every track sounds again after a loop wrap.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "codecs/wav.hpp"
#include "engine/device_backend.hpp"
#include "engine/disk_io.hpp"
#include "engine/engine.hpp"
#include "engine/engine_internal.hpp"
#include "engine/mix_kernel.hpp"
#include "engine/render.hpp"
#include "engine/virtual_host.hpp"

namespace sorvane {
namespace {

constexpr std::size_t kFrames = 512;
constexpr double kPeriodNs = 512.0 / 48000.0 * 1e9;

TrackId track_id(std::uint32_t n) {
  TrackId t;
  t.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  t.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  t.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  t.bytes[15] = static_cast<std::uint8_t>(n);
  return t;
}

struct Scratch {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("sorvane_engine_bench_" + std::to_string(::getpid()));
  Scratch() { std::filesystem::create_directories(dir); }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string stereo_file(std::uint32_t n, std::size_t frames) {
    const std::string path = (dir / ("t" + std::to_string(n) + ".wav")).string();
    if (!std::filesystem::exists(path)) {
      std::vector<float> s(frames * 2);
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 97) * 0.001f;
      auto w = WavWriter::create(path, WavSpec{2, 48000, 32, WavSampleFormat::Float});
      w.write_f32(s);
      w.finalize();
    }
    return path;
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The output callback over N stereo disk tracks whose rings the benchmark keeps full.
struct RenderRig {
  OutputBinding b;
  std::vector<SpscProducer> producers;
  std::vector<float> block = std::vector<float>(kFrames * 2, 0.05f);

  RenderRig(int tracks, bool solo, bool monitor) {
    b.transport = std::make_shared<TransportState>();
    b.mix = std::make_shared<SharedMix>();
    b.meters = std::make_shared<SharedMeters>();
    b.mix->state.click = ClickGenerator::for_rate(48000);
    MixState& mix = b.mix->state;
    for (int i = 0; i < tracks; ++i) {
      auto [p, c] = SpscRing::create(2 * kPlaybackRingFrames);
      DiskMixSource d;
      d.consumer = std::move(c);
      d.cells = std::make_shared<DiskTrackCells>();
      d.length_frames = 1ull << 40;
      d.ring_channels = 2;
      TrackMix t;
      t.source = std::move(d);
      t.track_id = track_id(static_cast<std::uint32_t>(i));
      t.channels = 2;
      t.volume = 0.8f;
      t.pan = static_cast<float>(i % 5) * 0.4f - 0.8f;
      t.solo = solo && i % 4 == 0;
      t.monitor = monitor && i == 0;
      t.prev = prev_gain_slot(mix, t.track_id);
      mix.tracks.push_back(std::move(t));
      producers.push_back(std::move(p));
    }
    reserve_meter_room(mix, *b.meters);
    mix.input_channels = 2;
    b.transport->monitor_active = monitor;
    b.transport->playing = true;
    top_up();
  }
  void top_up() {
    for (auto& p : producers) {
      while (p.push_all(block)) {
      }
    }
  }
  void feed_monitor() {
    if (!b.transport->monitor_active.load()) return;
    b.mix->state.monitor_buffer.append(block.data(), block.size());
  }
};

void BM_RenderOutput(benchmark::State& state) {
  const int tracks = static_cast<int>(state.range(0));
  RenderRig rig(tracks, state.range(1) != 0, state.range(2) != 0);
  std::vector<float> out(kFrames * 2);
  double total_ns = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    if (++n % 150 == 0) rig.top_up();  // rings hold 187 buffers
    rig.feed_monitor();
    const auto t0 = std::chrono::steady_clock::now();
    render_output(rig.b, out.data(), out.size());
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out.data());
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    total_ns += ns;
    state.SetIterationTime(ns * 1e-9);
  }
  state.counters["pct_of_period"] = total_ns / static_cast<double>(n) / kPeriodNs * 100.0;
}
BENCHMARK(BM_RenderOutput)
    ->ArgNames({"tracks", "solo", "monitor"})
    ->ArgsProduct({{1, 8, 32, 128}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The floor: only the gain-pan-sum of the same amount of stereo data with each track's peak, read
// as the engine reads it: straight from N playback rings of the engine's size, kept full the same
// way, so the data comes as cold as the output callback finds it. It runs the engine's own inner
// loop (the fastest one this machine has) with steady gains and nothing around it, so it is a
// lower bound of the callback's work, not a slower plain loop.
void BM_GainPanSumFloor(benchmark::State& state) {
  const int tracks = static_cast<int>(state.range(0));
  std::vector<SpscProducer> producers;
  std::vector<SpscConsumer> consumers;
  const std::vector<float> block(kFrames * 2, 0.05f);
  for (int i = 0; i < tracks; ++i) {
    auto [p, c] = SpscRing::create(2 * kPlaybackRingFrames);
    producers.push_back(std::move(p));
    consumers.push_back(std::move(c));
  }
  auto top_up = [&] {
    for (auto& p : producers) {
      while (p.push_all(block)) {
      }
    }
  };
  top_up();
  std::vector<GainRamp> gains(tracks);
  for (int i = 0; i < tracks; ++i) {
    const float pan = static_cast<float>(i % 5) * 0.4f - 0.8f;
    const float gl = 0.8f * (1.0f - std::max(pan, 0.0f));
    const float gr = 0.8f * (1.0f + std::min(pan, 0.0f));
    gains[i] = GainRamp{gl, gl, gr, gr, static_cast<float>(kFrames), true};
  }
  std::vector<float> out(kFrames * 2);
  std::vector<PeakPair> peaks(tracks);
  double total_ns = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    if (++n % 150 == 0) top_up();  // as the engine's rig: rings hold 187 buffers
    const auto t0 = std::chrono::steady_clock::now();
    std::fill(out.begin(), out.end(), 0.0f);
    for (int t = 0; t < tracks; ++t) {
      // The rings hold whole stereo frames, so a wrap splits the buffer between two frames.
      const SpscConsumer::Runs runs = consumers[t].peek(kFrames * 2);
      PeakPair peak;
      mix_frames_stereo(out.data(), 0, runs.first, runs.first_n / 2, 2, gains[t], peak);
      if (runs.second_n > 0) {
        mix_frames_stereo(out.data(), runs.first_n / 2, runs.second, runs.second_n / 2, 2, gains[t],
                          peak);
      }
      peaks[t] = peak;
      consumers[t].discard(kFrames * 2);
    }
    benchmark::DoNotOptimize(peaks.data());
    benchmark::DoNotOptimize(out.data());
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    total_ns += ns;
    state.SetIterationTime(ns * 1e-9);
  }
  state.counters["pct_of_period"] = total_ns / static_cast<double>(n) / kPeriodNs * 100.0;
}
BENCHMARK(BM_GainPanSumFloor)
    ->ArgNames({"tracks"})
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// One refill cycle over N stereo slots whose rings are emptied between cycles. The thread sleeps
// 5 ms after each cycle and gives each slot at most 2,048 stereo frames per cycle, so a track
// keeps up in real time while 2,048 frames / (5 ms + cycle time) >= 48,000 frames/s.
void BM_DiskRefillCycle(benchmark::State& state) {
  const int tracks = static_cast<int>(state.range(0));
  constexpr std::size_t kFileFrames = 48000;
  auto replies = std::make_shared<DiskResponseChannel>();
  DiskWorker worker(replies);
  std::vector<DiskResponse::PlaybackOpened> slots;
  for (int i = 0; i < tracks; ++i) {
    const auto path = scratch().stereo_file(static_cast<std::uint32_t>(i), kFileFrames);
    worker.handle(DiskCommand{
        DiskCommand::OpenPlayback{path, kFileFrames, 0, static_cast<std::uint32_t>(i), 2}});
    DiskResponse r{DiskResponse::Error{}};
    replies->try_recv(r);
    slots.push_back(std::move(std::get<DiskResponse::PlaybackOpened>(r.v)));
  }
  double total_ns = 0;
  std::uint64_t frames = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& s : slots) {
      s.consumer.clear();
      if (s.cells->flush_pending()) s.cells->flush_taken.store(s.cells->flush_raised.load());
      if (worker.slot(static_cast<std::uint32_t>(&s - slots.data()))->read_frame >= kFileFrames)
        s.cells->request_seek(0);
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    worker.refill_cycle();
    const auto t1 = std::chrono::steady_clock::now();
    total_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    ++n;
    for (auto& s : slots) frames += s.consumer.size() / 2;
  }
  const double cycle_ns = total_ns / static_cast<double>(n);
  state.counters["frames_per_s"] = static_cast<double>(frames) / (total_ns * 1e-9);
  state.counters["cycle_ms"] = cycle_ns * 1e-6;
  // Tracks this cycle time would still keep in real time (each slot's share grows with them).
  const double per_track_ns = cycle_ns / tracks;
  state.counters["realtime_tracks"] = (2048.0 / 48000.0 * 1e9 - 5e6) / per_track_ns;
}
BENCHMARK(BM_DiskRefillCycle)
    ->ArgNames({"tracks"})
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond);

// From a loop wrap (the position jumps back and every disk track is asked to seek) until every
// track sounds again, with the engine's own disk thread and the output callback run at the pace
// of a real 512-frame period. Reported in milliseconds and in periods.
void BM_LoopWrapRecovery(benchmark::State& state) {
  const int tracks = static_cast<int>(state.range(0));
  auto host = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
  AudioEngine engine(std::make_unique<DeviceBackend>(host), EngineConfig{48000, 512, 2});
  for (int i = 0; i < tracks; ++i) {
    engine.load_track_file(track_id(static_cast<std::uint32_t>(i)),
                           scratch().stereo_file(static_cast<std::uint32_t>(i), 48000), 0);
  }
  OutputBinding b{engine.transport(), engine.mix(), engine.meters(), 2};
  std::vector<float> out(kFrames * 2);
  engine.play();
  auto all_sound = [&] {
    render_output(b, out.data(), out.size());
    PoisonGuard g(engine.meters()->mutex);
    for (const auto& m : engine.meters()->state.tracks) {
      if (m.peak_l == 0.0f && m.peak_r == 0.0f) return false;
    }
    return !engine.meters()->state.tracks.empty();
  };
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(kPeriodNs));
  double periods_total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    engine.set_position(1000);
    int periods = 1;
    while (!all_sound()) {
      std::this_thread::sleep_until(t0 + periods * period);
      ++periods;
    }
    const auto t1 = std::chrono::steady_clock::now();
    periods_total += periods;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["periods"] = periods_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoopWrapRecovery)
    ->ArgNames({"tracks"})
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// Keeps each run's time (in the benchmark's unit) by its full name, for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration ||
          (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median"))
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace sorvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sorvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The output callback beside its floor, the same tracks without solo or monitor.
  std::printf("\n");
  for (int tracks : {1, 8, 32, 128}) {
    const std::string n = std::to_string(tracks);
    auto ours =
        reporter.times.find("BM_RenderOutput/tracks:" + n + "/solo:0/monitor:0/manual_time");
    auto floor = reporter.times.find("BM_GainPanSumFloor/tracks:" + n + "/manual_time");
    if (ours == reporter.times.end() || floor == reporter.times.end() || floor->second <= 0)
      continue;
    std::printf("mix %3d tracks: %8.2f us, floor %8.2f us, ratio %.2f\n", tracks, ours->second,
                floor->second, ours->second / floor->second);
  }
  benchmark::Shutdown();
  return 0;
}
