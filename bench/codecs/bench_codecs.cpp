// Codec throughput and memory against the reference tools, on one generated 24-bit stereo file
// (10 minutes at 44.1 kHz unless BENCH_CODECS_SECONDS says otherwise).
//
// Every row runs our operation and the reference on the same input, each as a child process of
// its own, BENCH_CODECS_REPEAT times (3 unless given), alternating, and reports the medians: wall
// times, ours / reference, our speed as a multiple of real time, and the peak resident memory of
// each side (the child's maximum RSS from wait4). The compute row pins both children to one core
// and times only the conversion of samples already in memory, block by block through each
// converter's streaming interface (ours: Resampler::process_into; reference: soxr_process, high
// quality, one thread); its memory figures therefore include the input held in memory.
//
// Run it on a quiet machine or pinned (taskset -c 2,3 bench_codecs): ratios are what matter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <soxr.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codecs/flac.hpp"
#include "codecs/ogg_opus.hpp"
#include "codecs/resampler.hpp"
#include "codecs/wav.hpp"
#include "codecs/wav_resample.hpp"

using namespace sorvane;

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::uint32_t kTarget = 48000;
std::string g_dir;
std::string g_input;
std::string g_self;
double g_seconds = 600;
int g_repeat = 3;

std::string path(const std::string& name) {
  return g_dir + "/" + name;
}

// ---------------------------------------------------------------------------------------------
// Child processes

struct RunResult {
  double wall_s = 0;
  double peak_mib = 0;
  std::string out;  // what the child printed on stdout
};

// Runs argv as a child (stdout captured, stderr discarded) and waits for it; the wall time runs
// from the fork to the reaping, the peak memory is the child's maximum resident set size.
RunResult run_child(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  RunResult r;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed: %s\n", argv[0].c_str());
    for (const auto& a : argv) std::fprintf(stderr, " %s", a.c_str());
    std::fprintf(stderr, "\n");
    std::exit(1);
  }
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return r;
}

std::vector<std::string> ours(std::vector<std::string> args) {
  args.insert(args.begin(), {g_self, "--child"});
  return args;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Runs both sides g_repeat times, alternating, and reports the medians. With `timed_by_child`,
// the time is what the child printed (the compute rows), not the wall time of the process.
void compare(benchmark::State& state, const std::vector<std::string>& mine,
             const std::vector<std::string>& ref, bool timed_by_child = false) {
  for (auto _ : state) {
    std::vector<double> ot, rt, om, rm;
    for (int i = 0; i < g_repeat; ++i) {
      const RunResult a = run_child(mine);
      const RunResult b = run_child(ref);
      ot.push_back(timed_by_child ? std::atof(a.out.c_str()) : a.wall_s);
      rt.push_back(timed_by_child ? std::atof(b.out.c_str()) : b.wall_s);
      om.push_back(a.peak_mib);
      rm.push_back(b.peak_mib);
    }
    const double o = median(ot), r = median(rt);
    state.SetIterationTime(o);
    state.counters["ours_s"] = o;
    state.counters["ref_s"] = r;
    state.counters["ours/ref"] = r > 0 ? o / r : 0;
    state.counters["x_realtime"] = o > 0 ? g_seconds / o : 0;
    state.counters["ours_MiB"] = median(om);
    state.counters["ref_MiB"] = median(rm);
  }
}

void BM_OpusEncode(benchmark::State& state) {
  compare(state, ours({"encode-opus", g_input, path("ours.opus")}),
          {"opusenc", "--quiet", "--bitrate", "128", g_input, path("ref.opus")});
}

void BM_OpusDecode(benchmark::State& state) {
  // Both decode our proxy to 48 kHz (no rate conversion on either side).
  compare(state, ours({"decode-opus", path("ours.opus"), path("ours_opus.wav"), "48000"}),
          {"opusdec", "--quiet", "--rate", "48000", path("ours.opus"), path("ref_opus.wav")});
}

void BM_FlacEncode(benchmark::State& state) {
  compare(state, ours({"encode-flac", g_input, path("ours.flac")}),
          {"flac", "-5", "-f", "-s", "-o", path("ref.flac"), g_input});
  state.counters["ours_bytes"] = static_cast<double>(std::filesystem::file_size(path("ours.flac")));
  state.counters["ref_bytes"] = static_cast<double>(std::filesystem::file_size(path("ref.flac")));
}

void BM_FlacDecode(benchmark::State& state) {
  compare(state, ours({"decode-flac", path("ours.flac"), path("ours_flac.wav")}),
          {"flac", "-d", "-f", "-s", "-o", path("ref_flac.wav"), path("ours.flac")});
}

void BM_ResampleFile(benchmark::State& state) {
  // File to file, 44.1 kHz to 48 kHz, written as 32-bit float (what an import does).
  compare(
      state, ours({"resample-file", g_input, path("ours_48k.wav")}),
      {"sox", g_input, "-e", "floating-point", "-b", "32", path("ref_48k.wav"), "rate", "48000"});
}

void BM_ResampleCompute(benchmark::State& state) {
  // The converter alone on one core, streaming, against libsoxr (high quality) on the same
  // samples.
  compare(state, ours({"compute-ours", g_input}), ours({"compute-soxr", g_input}), true);
}

void BM_Probe(benchmark::State& state) {
  compare(state, ours({"probe", g_input}), {"sox", g_input, "-n", "stats"});
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(g_input)) / (1024.0 * 1024.0);
}

// ---------------------------------------------------------------------------------------------
// Input

// Music-like material: a few drifting partials, a little noise, stereo differences.
void make_input() {
  auto w = WavWriter::create(g_input, {2, kRate, 24, WavSampleFormat::Int});
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  const std::size_t frames = static_cast<std::size_t>(g_seconds * kRate);
  std::vector<float> block(2 * 4096);
  for (std::size_t f0 = 0; f0 < frames; f0 += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, frames - f0);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(f0 + i) / kRate;
      const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 0.3 * t);
      const double s = 0.3 * std::sin(2 * M_PI * 220 * t) +
                       0.15 * env * std::sin(2 * M_PI * (660 + 5 * std::sin(t)) * t) +
                       0.08 * std::sin(2 * M_PI * 3520 * t);
      block[2 * i] = static_cast<float>(s) + noise(rng);
      block[2 * i + 1] = static_cast<float>(0.8 * s) + noise(rng);
    }
    w.write_f32_as_i24(std::span<const float>(block.data(), 2 * n));
  }
  w.finalize();
}

// ---------------------------------------------------------------------------------------------
// What the children do

void pin_to_one_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      return;
    }
  }
}

constexpr std::size_t kBlockFrames = 8192;

double compute_ours(const std::vector<float>& in) {
  const auto t0 = std::chrono::steady_clock::now();
  Resampler r = Resampler::new_file(kRate, kTarget, 2);
  std::vector<float> out;
  out.reserve(4 * kBlockFrames);
  std::size_t at = 0, produced = 0;
  while (in.size() - at >= 2 * r.chunk_frames()) {
    out.clear();
    const std::size_t n = std::min(in.size() - at, 2 * kBlockFrames);
    at += r.process_into(std::span<const float>(in).subspan(at, n), out);
    produced += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  out.clear();
  r.finish_into(std::span<const float>(in).subspan(at), out);
  produced += out.size();
  benchmark::DoNotOptimize(produced);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double compute_soxr(const std::vector<float>& in) {
  const auto t0 = std::chrono::steady_clock::now();
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t s = soxr_create(kRate, kTarget, 2, &err, &io, &q, &rt);
  if (!s || err) std::exit(2);
  std::vector<float> out(4 * kBlockFrames);
  const std::size_t frames = in.size() / 2;
  std::size_t produced = 0;
  for (std::size_t f = 0; f < frames; f += kBlockFrames) {
    const std::size_t n = std::min(kBlockFrames, frames - f);
    std::size_t used = 0, done = 0;
    soxr_process(s, in.data() + 2 * f, n, &used, out.data(), out.size() / 2, &done);
    produced += done;
    benchmark::DoNotOptimize(out.data());
  }
  std::size_t done = 0;
  do {
    soxr_process(s, nullptr, 0, nullptr, out.data(), out.size() / 2, &done);
    produced += done;
  } while (done > 0);
  soxr_delete(s);
  benchmark::DoNotOptimize(produced);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run_child_op(int argc, char** argv) {
  const std::string op = argv[2];
  auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
  if (op == "encode-opus") {
    encode_wav_to_ogg_opus(arg(3), arg(4), 128000);
  } else if (op == "decode-opus") {
    decode_ogg_opus_to_wav(arg(3), arg(4), static_cast<std::uint32_t>(std::atoi(argv[5])));
  } else if (op == "encode-flac") {
    encode_wav_to_flac(arg(3), arg(4));
  } else if (op == "decode-flac") {
    decode_flac_to_wav(arg(3), arg(4));
  } else if (op == "resample-file") {
    resample_wav_file_to_f32(arg(3), arg(4), kTarget);
  } else if (op == "compute-ours" || op == "compute-soxr") {
    pin_to_one_core();
    const WavData d = read_wav_samples(arg(3));
    const double s = op == "compute-ours" ? compute_ours(d.samples) : compute_soxr(d.samples);
    std::printf("%.6f\n", s);
  } else if (op == "probe") {
    const WavInfo info = probe_wav_info(arg(3), 4000);
    return info.peaks.size() == 4000 ? 0 : 1;
  } else {
    return 2;
  }
  return 0;
}

}  // namespace

BENCHMARK(BM_OpusEncode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusDecode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacEncode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacDecode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleCompute)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Probe)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    try {
      return run_child_op(argc, argv);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  g_self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (const char* s = std::getenv("BENCH_CODECS_SECONDS")) g_seconds = std::atof(s);
  if (const char* s = std::getenv("BENCH_CODECS_REPEAT")) g_repeat = std::max(1, std::atoi(s));
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-codecs-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  g_dir = tmpl;
  g_input = path("input.wav");
  std::fprintf(stderr, "generating %.0f s of 24-bit stereo at %u Hz in %s; %d runs per side\n",
               g_seconds, kRate, g_dir.c_str(), g_repeat);
  make_input();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
