// The store's main-thread operations on a large project: a manifest of 100 three-minute stereo
// takes with 4000-bin peaks each. Each operation runs beside the floor for the same bytes (read
// the file; read it and write it back synced), and the ratios are printed at the end. The
// "OpenSession" rows are the manifest steps of opening a session. The "Cold" rows drop the manifest
// the store keeps in memory first (a project opened for the first time since the app started).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bridge/dialogs.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"
#include "codecs/wav.hpp"
#include "command_list.hpp"
#include "commands/app_settings/app_settings.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/session_store_commands.hpp"
#include "engine/recording_note.hpp"
#include "state.hpp"
#include "util/store_fs.hpp"

namespace fs = std::filesystem;
using namespace sorvane;

namespace {

constexpr const char* kProject = "bench-project";

std::vector<float> random_peaks(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(4000);
  for (auto& x : v) x = d(rng);
  return v;
}

LocalTake make_take(int i, std::mt19937& rng) {
  LocalTake t;
  t.take_id = fmt::format("00000000-0000-4000-8000-{:012}", i);
  t.track_id = fmt::format("10000000-0000-4000-8000-{:012}", i % 8);
  t.wav_path = fmt::format("/home/user/Music/Song/Track-{}/Song_Track-{}_01_B1.1_T{}.wav", i % 8,
                           i % 8, i / 8 + 1);
  t.start_frame = 48000ull * i;
  t.duration_frames = 48000ull * 180;
  t.duration_ms = 180000;
  t.sample_rate = 48000;
  t.peaks = random_peaks(rng);
  t.peaks_l = random_peaks(rng);
  t.peaks_r = random_peaks(rng);
  t.channels = 2;
  return t;
}

struct Setup {
  fs::path dir;
  std::size_t manifest_bytes = 0;
  SaveLocalTakeArgs take_args;
  Setup() {
    dir = fs::temp_directory_path() / fmt::format("sorvane-bench-store-{}", ::getpid());
    fs::create_directories(dir);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    std::mt19937 rng(7);
    ProjectManifest m;
    m.project_name = "Song";
    m.sample_rate = 48000;
    for (int i = 0; i < 100; ++i) m.takes.push_back(make_take(i, rng));
    save_manifest(kProject, m);
    manifest_bytes = fs::file_size(manifest_path(kProject));
    const LocalTake& last = m.takes.back();
    take_args.project_id = kProject;
    take_args.take_id = last.take_id;  // saved again: the manifest keeps its size
    take_args.track_id = last.track_id;
    take_args.wav_path = last.wav_path;  // not on disk here: nothing to move
    take_args.start_frame = last.start_frame;
    take_args.duration_frames = last.duration_frames;
    take_args.sample_rate = 48000;
    take_args.project_name = "Song";
    take_args.track_name = "Track";
    take_args.track_number = 1;
    take_args.bpm = 120;
    take_args.beats_per_bar = 4;
    take_args.channels = 2;
    take_args.peaks = last.peaks;
    take_args.peaks_l = last.peaks_l;
    take_args.peaks_r = last.peaks_r;
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string read_all(const fs::path& p) {
  std::string s;
  int fd = ::open(p.c_str(), O_RDONLY);
  s.resize(fs::file_size(p));
  std::size_t got = 0;
  while (got < s.size()) {
    ssize_t n = ::read(fd, s.data() + got, s.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return s;
}

void BM_LoadManifest(benchmark::State& st) {
  setup();
  for (auto _ : st) benchmark::DoNotOptimize(load_manifest(kProject));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * setup().manifest_bytes));
}

// A manifest this process has not read or written before: the whole text is parsed.
void BM_LoadManifestCold(benchmark::State& st) {
  setup();
  for (auto _ : st) {
    forget_kept_manifest();
    benchmark::DoNotOptimize(load_manifest(kProject));
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * setup().manifest_bytes));
}

// The two manifest steps of opening a session: the project's details set again (the same ones),
// then the manifest read for its takes.
void BM_OpenSessionManifest(benchmark::State& st) {
  setup();
  for (auto _ : st) {
    set_manifest_project_info(kProject, "Song", 120, "4/4", 48000);
    benchmark::DoNotOptimize(load_manifest(kProject));
  }
}

// The same, the first time the project is opened since the app started.
void BM_OpenSessionManifestCold(benchmark::State& st) {
  setup();
  for (auto _ : st) {
    forget_kept_manifest();
    set_manifest_project_info(kProject, "Song", 120, "4/4", 48000);
    benchmark::DoNotOptimize(load_manifest(kProject));
  }
}

void BM_FloorRead(benchmark::State& st) {
  const fs::path p = manifest_path(setup().take_args.project_id);
  for (auto _ : st) benchmark::DoNotOptimize(read_all(p));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * setup().manifest_bytes));
}

void BM_SaveViewState(benchmark::State& st) {
  setup();
  SessionViewState vs;
  for (auto _ : st) {
    vs.position_frames += 1;
    save_view_state(kProject, vs);
  }
}

// The first save after the app starts: parse, format every take, write.
void BM_SaveViewStateCold(benchmark::State& st) {
  setup();
  SessionViewState vs;
  for (auto _ : st) {
    forget_kept_manifest();
    vs.position_frames += 1;
    save_view_state(kProject, vs);
  }
}

void BM_SaveLocalTake(benchmark::State& st) {
  AudioState state;
  for (auto _ : st) benchmark::DoNotOptimize(save_local_take(state, setup().take_args));
}

// The least a read-change-write of the manifest costs: read the bytes, write them to a new file
// with an fsync, rename it over, and sync the folder.
void BM_FloorReadWriteSync(benchmark::State& st) {
  const fs::path p = manifest_path(kProject);
  const fs::path tmp = fs::path(p).replace_extension("floor.tmp");
  const fs::path dir = p.parent_path();
  for (auto _ : st) {
    std::string bytes = read_all(p);
    store_fs::write_file_synced(tmp, bytes);
    store_fs::rename_file(tmp, fs::path(p).replace_extension("floor"));
    store_fs::sync_dir(dir);
  }
}

// A session of 64 tracks with 5 takes each, saved through the dispatcher as the page calls it:
// how long invoke holds the calling (GTK main) thread, and how long until the answer comes.
constexpr const char* kBig = "bench-64x5";

struct BigSession {
  std::size_t bytes = 0;
  SaveLocalTakeArgs take_args;
  BigSession() {
    setup();
    std::mt19937 rng(9);
    ProjectManifest m;
    m.project_name = "Song";
    m.sample_rate = 48000;
    for (int i = 0; i < 64 * 5; ++i) {
      LocalTake t = make_take(i, rng);
      t.track_id = fmt::format("10000000-0000-4000-8000-{:012}", i % 64);
      m.takes.push_back(std::move(t));
    }
    save_manifest(kBig, m);
    bytes = fs::file_size(manifest_path(kBig));
    take_args = setup().take_args;
    take_args.project_id = kBig;
    take_args.take_id = m.takes.back().take_id;
    take_args.track_id = m.takes.back().track_id;
  }
};
BigSession& big() {
  static BigSession b;
  return b;
}

struct MainThread {
  AudioState state;
  FunctionEventSink events{[](std::string_view, std::string) {}};
  NoDialogs dialogs;
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  Dispatcher dispatcher{build_command_table(), CommandContext{state, events, dialogs},
                        [this](std::function<void()> f) {
                          f();
                          std::lock_guard lock(mu);
                          ++answered;
                          cv.notify_all();
                        }};
  // One call: the time invoke takes on this thread is what the benchmark counts; the wait for
  // the answer is not.
  void call(benchmark::State& st, const char* cmd, const std::string& args) {
    int before;
    {
      std::lock_guard lock(mu);
      before = answered;
    }
    bool ok = true;
    dispatcher.invoke(cmd, args, [&ok](Reply r) { ok = r.ok; });
    st.PauseTiming();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answered > before; });
    if (!ok) st.SkipWithError("the command failed");
    st.ResumeTiming();
  }
};

void BM_SaveViewStateMainThread64x5(benchmark::State& st) {
  big();
  MainThread main;
  std::uint64_t pos = 0;
  for (auto _ : st)
    main.call(
        st, "save_view_state",
        fmt::format(R"({{"projectId":"{}","viewState":{{"positionFrames":{}}}}})", kBig, ++pos));
}

void BM_SaveLocalTakeMainThread64x5(benchmark::State& st) {
  big();
  MainThread main;
  const SaveLocalTakeArgs& a = big().take_args;
  nlohmann::json args = {{"projectId", a.project_id},
                         {"takeId", a.take_id},
                         {"trackId", a.track_id},
                         {"wavPath", a.wav_path},
                         {"startFrame", a.start_frame},
                         {"durationFrames", a.duration_frames},
                         {"sampleRate", a.sample_rate},
                         {"projectName", a.project_name},
                         {"trackName", a.track_name},
                         {"trackNumber", a.track_number},
                         {"bpm", a.bpm},
                         {"beatsPerBar", a.beats_per_bar},
                         {"channels", a.channels},
                         {"peaks", *a.peaks},
                         {"peaksL", *a.peaks_l},
                         {"peaksR", *a.peaks_r}};
  const std::string text = args.dump();
  for (auto _ : st) main.call(st, "save_local_take", text);
}

// The whole save of the 64 x 5 manifest, wherever it runs.
void BM_SaveViewState64x5(benchmark::State& st) {
  big();
  SessionViewState vs;
  for (auto _ : st) {
    vs.position_frames += 1;
    save_view_state(kBig, vs);
  }
}

void BM_FloorReadWriteSync64x5(benchmark::State& st) {
  big();
  const fs::path p = manifest_path(kBig);
  const fs::path tmp = fs::path(p).replace_extension("floor.tmp");
  const fs::path dir = p.parent_path();
  for (auto _ : st) {
    std::string bytes = read_all(p);
    store_fs::write_file_synced(tmp, bytes);
    store_fs::rename_file(tmp, fs::path(p).replace_extension("floor"));
    store_fs::sync_dir(dir);
  }
}

// The next open after a crash that left 100 takes of 5 s each (48 kHz mono, their 24-bit take
// files complete): load_local_takes files them all, and get_transport_state is sent just after it
// and then every 10 ms until the load answers (the playhead poll of a page). Goals: the whole open
// within 2 s, every transport state within 50 ms of its call.
constexpr const char* kRecover = "bench-recover";
constexpr int kLeftovers = 100;

// What the recovery runs measured: each open's time, the floor's time run just after it (so
// that the two meet the same load of the machine and its disk), and the wait of every
// get_transport_state sent while one ran.
struct RecoveryFigures {
  std::vector<double> open_ms;
  std::vector<double> floor_ms;
  std::vector<double> state_wait_ms;
  std::vector<double> tracks_wait_ms;  // is_track_armed, sent beside each get_transport_state
  int tracks_calls = 0;
  int tracks_before_reply = 0;  // of those, answered before the load's reply
};
constexpr const char* kArmedArgs = R"({"trackId":"10000000-0000-4000-8000-000000000000"})";
RecoveryFigures& recovery_figures() {
  static RecoveryFigures f;
  return f;
}

void make_bench_leftovers(const fs::path& dir, const fs::path& source) {
  for (int i = 0; i < kLeftovers; ++i) {
    RecordingNote n;
    n.stage = RecordingNote::Stage::Take;
    n.take_id = fmt::format("20000000-0000-4000-8000-{:012}", i);
    n.project_id = kRecover;
    n.track_id = fmt::format("10000000-0000-4000-8000-{:012}", i % 8);
    n.sample_rate = 48000;
    n.start_frame = 24000ull * i;
    n.frames = 48000ull * 5;
    // A copy of its own: recovery refuses a take file with a second name.
    fs::copy_file(source, dir / (n.take_id + ".wav"));
    write_recording_note(recording_note_path(dir, n.take_id), n);
  }
}

// The least the recovery of those leftovers must do: read every take file once (its peaks),
// move it into its track folder, remove its note, write the manifest that files them (the bytes
// recovery wrote) synced and renamed into place, and sync the folders. Made ready untimed; answers
// the time of the work.
double floor_recover_ms(const std::string& manifest) {
  const fs::path rec = app_data_dir() / "recordings" / kRecover;
  const fs::path source = setup().dir / "leftover-5s.wav";
  const fs::path tmp = app_data_dir() / "floor-recover.json.tmp";
  const fs::path dest = app_data_dir() / "floor-recover.json";
  fs::remove_all(rec);
  fs::create_directories(rec);
  make_bench_leftovers(rec, source);
  for (int t = 0; t < 8; ++t) fs::create_directories(rec / fmt::format("Track-{}", t));
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < kLeftovers; ++i) {
    const std::string id = fmt::format("20000000-0000-4000-8000-{:012}", i);
    bytes += read_all(rec / (id + ".wav")).size();
    store_fs::rename_file(rec / (id + ".wav"),
                          rec / fmt::format("Track-{}", i % 8) / (id + ".wav"));
    std::remove(recording_note_path(rec, id).c_str());
  }
  store_fs::write_file_synced(tmp, manifest);
  store_fs::rename_file(tmp, dest);
  for (int t = 0; t < 8; ++t) store_fs::sync_dir(rec / fmt::format("Track-{}", t));
  store_fs::sync_dir(rec);
  store_fs::sync_dir(app_data_dir());
  benchmark::DoNotOptimize(bytes);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RecoverLeftovers100(benchmark::State& st) {
  setup();
  ::setenv("SORVANE_AUDIO_HOST", "virtual", 1);
  const fs::path rec = app_data_dir() / "recordings" / kRecover;
  const fs::path source = setup().dir / "leftover-5s.wav";
  {
    WavWriter w = WavWriter::create(source.string(), WavSpec{1, 48000, 24, WavSampleFormat::Int});
    std::vector<float> samples(48000 * 5);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<float>(i % 480) / 480.0f - 0.5f;
    w.write_f32_as_i24(samples);
    w.finalize();
  }
  MainThread main;
  main.dispatcher.invoke("init_audio_engine", R"({"sampleRate":48000})", [](Reply) {});
  const std::string load = fmt::format(R"({{"projectId":"{}"}})", kRecover);
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  RecoveryFigures& figures = recovery_figures();
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove_all(rec);
    fs::create_directories(rec);
    std::remove(manifest_path(kRecover).c_str());
    std::remove((app_data_dir() / (std::string(kRecover) + ".recovered")).c_str());
    // The open after a crash is the first of its process: nothing of the last round's manifest
    // (the same takes, the same peaks) is kept to be copied instead of formatted.
    forget_kept_manifest();
    make_bench_leftovers(rec, source);
    std::size_t recovered = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool loaded = false;
    double open_ms = 0;
    st.ResumeTiming();
    const auto t0 = Clock::now();
    main.dispatcher.invoke("load_local_takes", load, [&](Reply r) {
      // The ids under "recovered", near the reply's end (its takes are not parsed here).
      if (const auto at = r.body.rfind("\"recovered\":["); r.ok && at != std::string::npos) {
        const auto end = r.body.find(']', at);
        recovered = static_cast<std::size_t>(
            std::count(r.body.begin() + static_cast<std::ptrdiff_t>(at),
                       r.body.begin() + static_cast<std::ptrdiff_t>(end), '"') /
                2 -
            1);
      }
      std::lock_guard lock(mu);
      open_ms = ms_since(t0);
      loaded = true;
      cv.notify_all();
    });
    // A synchronous command: answered before invoke returns, once it has waited for what it waits.
    // Every other open polls a command of the tracks the load loads instead (a fader, the play
    // key): it runs after the load's work, and must not wait for the load's reply text as well.
    // (It touches the engine too, so a get_transport_state after it would wait for it.)
    const bool poll_tracks = figures.open_ms.size() % 2 == 1;
    int tracks_calls = 0, tracks_answered = 0;
    for (;;) {
      const auto sent = Clock::now();
      double wait = 0;
      if (poll_tracks) {
        main.dispatcher.invoke("is_track_armed", kArmedArgs, [&, sent](Reply) {
          std::lock_guard lock(mu);
          figures.tracks_wait_ms.push_back(ms_since(sent));
          if (!loaded) ++figures.tracks_before_reply;
          ++tracks_answered;
          cv.notify_all();
        });
      } else {
        bool answered = false;
        main.dispatcher.invoke("get_transport_state", "{}", [&](Reply r) { answered = r.ok; });
        wait = ms_since(sent);
        if (!answered) st.SkipWithError("get_transport_state failed");
      }
      std::unique_lock lock(mu);
      if (poll_tracks) {
        ++tracks_calls;
      } else {
        figures.state_wait_ms.push_back(wait);
      }
      if (cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return loaded; })) {
        cv.wait(lock, [&] { return tracks_answered == tracks_calls; });
        break;
      }
    }
    figures.tracks_calls += tracks_calls;
    figures.open_ms.push_back(open_ms);
    if (recovered != kLeftovers) st.SkipWithError("not every leftover was recovered");
    st.PauseTiming();
    figures.floor_ms.push_back(floor_recover_ms(read_all(manifest_path(kRecover))));
    st.ResumeTiming();
  }
}

// The floor alone, after the recovery runs, whose manifest gives its bytes.
void BM_FloorRecover100(benchmark::State& st) {
  const std::string manifest = read_all(manifest_path(kRecover));
  for (auto _ : st) st.SetIterationTime(floor_recover_ms(manifest) / 1000.0);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

BENCHMARK(BM_LoadManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadManifestCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSessionManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSessionManifestCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveViewState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveViewStateCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveLocalTake)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorReadWriteSync)->Unit(benchmark::kMillisecond);
// The time counted is a small part of each call's real time: fixed counts, not a minimum time.
BENCHMARK(BM_SaveViewStateMainThread64x5)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_SaveLocalTakeMainThread64x5)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_SaveViewState64x5)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_FloorReadWriteSync64x5)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_RecoverLeftovers100)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FloorRecover100)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // One run, or the median of repetitions.
      if (r.run_type == Run::RT_Iteration ||
          (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median"))
        ms[r.run_name.function_name] = r.GetAdjustedRealTime();  // in the benchmark's unit (ms)
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The store's log lines would drown the table.
  if (!std::getenv("BENCH_STORE_LOG")) std::freopen("/dev/null", "w", stderr);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const char* n) {
    auto it = reporter.ms.find(n);
    return it == reporter.ms.end() ? 0.0 : it->second;
  };
  std::printf("\nmanifest: %zu bytes, 100 takes\n", setup().manifest_bytes);
  auto ratio = [&](const char* op, const char* floor) {
    const double a = get(op), b = get(floor);
    if (a > 0 && b > 0)
      std::printf("%-22s %8.2f ms  %-22s %8.2f ms  ratio %.1f\n", op, a, floor, b, a / b);
  };
  ratio("BM_LoadManifest", "BM_FloorRead");
  ratio("BM_LoadManifestCold", "BM_FloorRead");
  ratio("BM_OpenSessionManifest", "BM_FloorRead");
  ratio("BM_OpenSessionManifestCold", "BM_FloorRead");
  ratio("BM_SaveViewState", "BM_FloorReadWriteSync");
  ratio("BM_SaveViewStateCold", "BM_FloorReadWriteSync");
  ratio("BM_SaveLocalTake", "BM_FloorReadWriteSync");
  if (get("BM_SaveViewStateMainThread64x5") > 0) {
    std::printf("\n64 tracks x 5 takes: manifest %zu bytes\n", big().bytes);
    ratio("BM_SaveViewState64x5", "BM_FloorReadWriteSync64x5");
    for (const char* op : {"BM_SaveViewStateMainThread64x5", "BM_SaveLocalTakeMainThread64x5"})
      std::printf("%-32s main thread held %8.3f ms  goal < 16 ms: %s\n", op, get(op),
                  get(op) < 16 ? "met" : "NOT met");
  }
  if (const RecoveryFigures& f = recovery_figures(); !f.open_ms.empty()) {
    const double open = percentile(f.open_ms, 0.5);
    const double p50 = percentile(f.state_wait_ms, 0.5);
    const double max = percentile(f.state_wait_ms, 1.0);
    std::printf(
        "\n%d leftovers of 5 s, %zu opens: open (median) %8.1f ms  goal < 2000 ms: %s\n"
        "get_transport_state during the open (%zu calls): wait p50 %8.3f ms  max %8.3f ms  "
        "goal < 50 ms: %s\n",
        kLeftovers, f.open_ms.size(), open, open < 2000 ? "met" : "NOT met", f.state_wait_ms.size(),
        p50, max, max < 50 ? "met" : "NOT met");
    std::printf(
        "is_track_armed during the open (%d calls): wait p50 %8.3f ms  max %8.3f ms  answered "
        "before the load's reply: %d\n",
        f.tracks_calls, percentile(f.tracks_wait_ms, 0.5), percentile(f.tracks_wait_ms, 1.0),
        f.tracks_before_reply);
    // Each open beside the floor run right after it: the median of their ratios.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < f.open_ms.size() && i < f.floor_ms.size(); ++i)
      ratios.push_back(f.open_ms[i] / f.floor_ms[i]);
    if (!ratios.empty())
      std::printf(
          "open (median) %8.1f ms  floor beside each open (median) %8.1f ms  ratio (median of "
          "%zu) %.1f  goal <= 2: %s\n",
          open, percentile(f.floor_ms, 0.5), ratios.size(), percentile(ratios, 0.5),
          percentile(ratios, 0.5) <= 2 ? "met" : "NOT met");
  }
  benchmark::Shutdown();
  return 0;
}
