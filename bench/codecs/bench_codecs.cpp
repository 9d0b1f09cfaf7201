// Codec throughput against the reference command-line tools, on one generated 24-bit stereo file
// (10 minutes at 44.1 kHz unless BENCH_CODECS_SECONDS says otherwise).
//
// Every row runs our operation once and the reference once on the same input and reports wall
// times, ours / reference, and our speed as a multiple of real time. The probe row also reports
// the peak resident memory of a fresh process that does nothing but probe the file.
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "codecs/flac.hpp"
#include "codecs/ogg_opus.hpp"
#include "codecs/resampler.hpp"
#include "codecs/wav.hpp"

using namespace sorvane;

namespace {

constexpr std::uint32_t kRate = 44100;
std::string g_dir;
std::string g_input;
double g_seconds = 600;

std::string path(const std::string& name) {
  return g_dir + "/" + name;
}

double time_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void shell(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "reference command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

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

void report(benchmark::State& state, double ours, double ref) {
  state.SetIterationTime(ours);
  state.counters["ours_s"] = ours;
  state.counters["ref_s"] = ref;
  state.counters["ours/ref"] = ref > 0 ? ours / ref : 0;
  state.counters["x_realtime"] = g_seconds / ours;
}

void BM_OpusEncode(benchmark::State& state) {
  for (auto _ : state) {
    const double ours = time_of([] { encode_wav_to_ogg_opus(g_input, path("ours.opus"), 128000); });
    const double ref = time_of([] {
      shell("opusenc --quiet --bitrate 128 '" + g_input + "' '" + path("ref.opus") + "'");
    });
    report(state, ours, ref);
  }
}

void BM_OpusDecode(benchmark::State& state) {
  // Both decode our proxy to 48 kHz (no rate conversion on either side).
  for (auto _ : state) {
    const double ours =
        time_of([] { decode_ogg_opus_to_wav(path("ours.opus"), path("ours_opus.wav"), 48000); });
    const double ref = time_of([] {
      shell("opusdec --quiet --rate 48000 '" + path("ours.opus") + "' '" + path("ref_opus.wav") +
            "'");
    });
    report(state, ours, ref);
  }
}

void BM_FlacEncode(benchmark::State& state) {
  for (auto _ : state) {
    const double ours = time_of([] { encode_wav_to_flac(g_input, path("ours.flac")); });
    const double ref =
        time_of([] { shell("flac -5 -f -s -o '" + path("ref.flac") + "' '" + g_input + "'"); });
    report(state, ours, ref);
    state.counters["ours_bytes"] =
        static_cast<double>(std::filesystem::file_size(path("ours.flac")));
    state.counters["ref_bytes"] = static_cast<double>(std::filesystem::file_size(path("ref.flac")));
  }
}

void BM_FlacDecode(benchmark::State& state) {
  for (auto _ : state) {
    const double ours =
        time_of([] { decode_flac_to_wav(path("ours.flac"), path("ours_flac.wav")); });
    const double ref = time_of([] {
      shell("flac -d -f -s -o '" + path("ref_flac.wav") + "' '" + path("ours.flac") + "'");
    });
    report(state, ours, ref);
  }
}

void BM_ResampleFile(benchmark::State& state) {
  // File to file, 44.1 kHz to 48 kHz, written as 32-bit float (what an import does).
  for (auto _ : state) {
    const double ours = time_of([] {
      const WavData d = read_wav_samples(g_input);
      Resampler r = Resampler::new_file(kRate, 48000, 2);
      const std::vector<float> out = r.convert_all(d.samples);
      auto w = WavWriter::create(path("ours_48k.wav"), {2, 48000, 32, WavSampleFormat::Float});
      w.write_f32(out);
      w.finalize();
    });
    const double ref = time_of([] {
      shell("sox '" + g_input + "' -e floating-point -b 32 '" + path("ref_48k.wav") +
            "' rate 48000");
    });
    report(state, ours, ref);
  }
}

void BM_ResampleInMemory(benchmark::State& state) {
  // The converter alone against libsoxr (high quality) on the same samples.
  const WavData d = read_wav_samples(g_input);
  for (auto _ : state) {
    const double ours = time_of([&] {
      Resampler r = Resampler::new_file(kRate, 48000, 2);
      benchmark::DoNotOptimize(r.convert_all(d.samples));
    });
    const double ref = time_of([&] {
      const std::size_t frames = d.samples.size() / 2;
      std::vector<float> out(static_cast<std::size_t>(frames * 48000.0 / kRate + 1024) * 2);
      std::size_t done = 0;
      const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
      soxr_oneshot(kRate, 48000, 2, d.samples.data(), frames, nullptr, out.data(), out.size() / 2,
                   &done, &io, &q, nullptr);
      benchmark::DoNotOptimize(out.data());
    });
    report(state, ours, ref);
  }
}

// Peak resident memory (KiB) of a fresh process that only probes the file.
long probe_peak_kib() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/proc/self/exe", "bench_codecs", "--probe-child", g_input.c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ru.ru_maxrss : -1;
}

void BM_Probe(benchmark::State& state) {
  for (auto _ : state) {
    const double ours = time_of([] { benchmark::DoNotOptimize(probe_wav_info(g_input, 4000)); });
    const double ref = time_of([] { shell("sox '" + g_input + "' -n stats"); });
    report(state, ours, ref);
    state.counters["probe_peak_MiB"] = static_cast<double>(probe_peak_kib()) / 1024.0;
    state.counters["file_MiB"] =
        static_cast<double>(std::filesystem::file_size(g_input)) / (1024.0 * 1024.0);
  }
}

}  // namespace

BENCHMARK(BM_OpusEncode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusDecode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacEncode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacDecode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleInMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Probe)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--probe-child") {
    const WavInfo info = probe_wav_info(argv[2], 4000);
    return info.peaks.size() == 4000 ? 0 : 1;
  }
  if (const char* s = std::getenv("BENCH_CODECS_SECONDS")) g_seconds = std::atof(s);
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-codecs-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  g_dir = tmpl;
  g_input = path("input.wav");
  std::fprintf(stderr, "generating %.0f s of 24-bit stereo at %u Hz in %s\n", g_seconds, kRate,
               g_dir.c_str());
  make_input();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
