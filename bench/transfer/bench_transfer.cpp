// Upload and download of a 5-minute stereo take through the stand-in server on loopback, with
// the time split into encode, transfer and decode, beside the curl command-line tool moving the
// same bytes (the floor for the transfer part).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/flac.hpp"
#include "codecs/ogg_opus.hpp"
#include "codecs/wav.hpp"
#include "http/api_requests.hpp"
#include "http/http_client.hpp"
#include "util/uuid.hpp"

// Times each leg of moving one synthetic take: encoding it, sending and fetching it over HTTP, and
// decoding it. A single lazily built World writes the source WAV, encodes both formats, starts the
// server as a child process and registers the take, and the benchmarks all borrow it through
// world(). Setup therefore happens once, before the first timed loop. Benchmarks run in
// registration order, and the downloads fetch what the upload benchmarks have put, so uploads must
// stay registered ahead of them. The curl variants use the same URLs and files as the client's.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace sorvane;
using namespace sorvane::transfer;
using json = nlohmann::json;

constexpr std::uint32_t kRate = 48000;
// 14,400,000 frames; at 2 channels of 3 bytes each that is 86.4 MB of sample data. The ull suffix
// makes the product 64-bit.
constexpr std::uint64_t kFrames = 5ull * 60 * kRate;

// Runs a program found on PATH and waits for it, returning its exit code, or -1 if it could not be
// spawned or did not exit normally. A non-negative out_fd becomes the child's stdout. args is
// taken by value because argv holds pointers into its strings, which must be writable and outlive
// the spawn call.
int run(std::vector<std::string> args, int out_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error number directly; on failure there is no child to wait for.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps the upload's per-call log line out of the benchmark's output while it lives.
struct QuietStderr {
  // This initializer runs before the constructor body, so the real stderr is duplicated before
  // descriptor 2 is replaced. Working on the descriptor silences C and C++ output alike, for the
  // whole process.
  int saved = dup(2);
  QuietStderr() {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    dup2(saved, 2);
    close(saved);
  }
};

// The stand-in server, a 5-minute take, its proxy and master, and the server's record of it.
struct World {
  fs::path dir;
  pid_t pid = -1;
  std::string url, token;
  fs::path wav, opus, flac, decoded;
  std::string opus_put, flac_put;

  // Order matters: start_server() sets url and token, which the registration below needs, and both
  // encoders read the WAV, so it must be finalized first.
  World() {
    dir = fs::temp_directory_path() / ("sorvane-bench-transfer-" + Uuid::new_v4().to_string());
    fs::create_directories(dir / "server");
    start_server();
    wav = dir / "take.wav";
    opus = dir / "take.opus";
    flac = dir / "take.flac";
    decoded = dir / "decoded.wav";
    auto w = WavWriter::create(wav.string(), WavSpec{2, kRate, 24, WavSampleFormat::Int});
    std::vector<std::int32_t> block;
    for (std::uint64_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      // 8388607 is the largest 24-bit sample value, so 0.4 of it peaks at about 3,355,442 and
      // cannot clip. The two channels carry different tones, 220 Hz and 330 Hz, interleaved.
      block.push_back(static_cast<std::int32_t>(0.4 * std::sin(6.2831853 * 220 * t) * 8388607));
      block.push_back(static_cast<std::int32_t>(0.4 * std::sin(6.2831853 * 330 * t) * 8388607));
      // Two values are added per frame, so a block is flushed at exactly 8192 values, or 4096
      // frames.
      if (block.size() >= 8192) {
        w.write_i32(block);
        block.clear();
      }
    }
    // 14,400,000 frames are 3515 full blocks plus 2560 frames; this writes those last 5120 values.
    w.write_i32(block);
    w.finalize();
    encode_wav_to_ogg_opus(wav.string(), opus.string(), 128000);
    encode_wav_to_flac(wav.string(), flac.string());

    HttpClient c;
    Request r;
    r.method = "POST";
    r.url = url + "/projects/bench/tracks/t/takes";
    add_bearer(r, token);
    // The id "bench-take" must match the one download_url() asks for.
    set_json_body(r, take_registration_body(300000, kRate, 0, "bench-take"));
    auto reg = read_register_take_response(c.fetch(r).body);
    opus_put = reg.opus_upload_url;
    flac_put = reg.flac_upload_url;
  }

  ~World() {
    // The guard matters because kill() with -1 would signal every process this user may signal.
    // Waiting for the child means it has exited before its data directory is removed.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Spawns the server with its stdout on a pipe, reads the first line it prints as JSON to learn
  // its address, then requests a token from it. Port 0 means the address is known only from that
  // line.
  void start_server() {
    const std::string main_js = std::string(SORVANE_SOURCE_DIR) + "/server/src/main.js";
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args{
        "node",   main_js, "serve",          "--data", (dir / "server").string(),
        "--port", "0",     "--test-control", "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copy of the write end, or read() would never see end of file if the
    // child exited early.
    close(out[1]);
    std::string line;
    char buf[256];
    pollfd p{out[0], POLLIN, 0};
    // The line may arrive in pieces, so chunks are gathered until a newline appears. The 20000 ms
    // limit applies to each wait, not to the whole startup. If nothing arrives, the parse below
    // throws on empty text.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    url = json::parse(line.substr(0, line.find('\n'))).at("listening");
    HttpClient c;
    Request r;
    r.method = "POST";
    r.url = url + "/__test/token";
    token = json::parse(c.fetch(r).body).at("token");
  }

  // Asks the server for a fresh link to the registered take in the given format. Callers do this
  // before their timed loop, so the request is not counted.
  std::string download_url(const char* format) {
    HttpClient c;
    auto resp = send_download_url_request(c, url, token, "bench-take", format);
    return read_dl_resp(resp.body).download_url;
  }
};

// Built on the first call and destroyed at normal program exit, which stops the server.
World& world() {
  static World w;
  return w;
}

// bytes is the amount for one iteration: the rate uses the total over all iterations, while MB
// shows one iteration in decimal megabytes. Call it after the loop, when the iteration count is
// final.
void counters(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// ---- encode ----------------------------------------------------------------------------------

void BM_EncodeOpus(benchmark::State& state) {
  auto& w = world();
  // Output goes to e.opus so that take.opus, which the upload and decode benchmarks read, stays
  // untouched.
  for (auto _ : state) encode_wav_to_ogg_opus(w.wav.string(), (w.dir / "e.opus").string(), 128000);
  // Encode rates are based on the WAV input size, whereas decode rates use the compressed size, so
  // the two are not directly comparable.
  counters(state, fs::file_size(w.wav));
}
BENCHMARK(BM_EncodeOpus)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_EncodeFlac(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) encode_wav_to_flac(w.wav.string(), (w.dir / "e.flac").string());
  counters(state, fs::file_size(w.wav));
}
BENCHMARK(BM_EncodeFlac)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- transfer: our client beside curl
// ------------------------------------------------------------

void BM_UploadOpus(benchmark::State& state) {
  auto& w = world();
  QuietStderr quiet;
  for (auto _ : state) {
    // The client is built inside the loop, so its setup is timed, just as each curl run includes
    // process startup.
    HttpClient c(transfer_timings().upload_limit);
    upload_to_presigned_url(c, w.opus_put, w.opus.string(), "audio/ogg");
  }
  counters(state, fs::file_size(w.opus));
}
BENCHMARK(BM_UploadOpus)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_UploadFlac(benchmark::State& state) {
  auto& w = world();
  QuietStderr quiet;
  for (auto _ : state) {
    HttpClient c(transfer_timings().upload_limit);
    upload_to_presigned_url(c, w.flac_put, w.flac.string(), "audio/flac");
  }
  counters(state, fs::file_size(w.flac));
}
BENCHMARK(BM_UploadFlac)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlUploadFlac(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    // -f turns HTTP error statuses into a non-zero exit code, without which a rejected upload
    // would be timed as a success. -T sends the file with PUT.
    if (run({"curl", "-s", "-f", "-o", "/dev/null", "-H", "content-type: audio/flac", "-T",
             w.flac.string(), w.flac_put}) != 0)
      state.SkipWithError("curl upload failed");
  }
  counters(state, fs::file_size(w.flac));
}
// Real time is essential here: the work happens in a child process, so this process's own CPU time
// would miss it.
BENCHMARK(BM_CurlUploadFlac)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DownloadOpus(benchmark::State& state) {
  auto& w = world();
  const std::string url = w.download_url("opus");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    HttpClient c;
    Request r;
    r.url = url;
    r.max_body = kProxyBodyLimit;
    const Response resp = c.fetch(r);
    if (resp.body_error || !is_success(resp.status)) {
      state.SkipWithError("Opus download failed");
      // Leaving the loop early is allowed once SkipWithError has been called; returning also skips
      // the counters.
      return;
    }
    bytes = resp.body.size();
  }
  counters(state, bytes);
}
BENCHMARK(BM_DownloadOpus)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_DownloadFlac(benchmark::State& state) {
  auto& w = world();
  const std::string url = w.download_url("flac");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    HttpClient c;
    Request r;
    r.url = url;
    // A master is larger than the bound of a JSON reply: hold it as the proxy bound allows.
    r.max_body = kProxyBodyLimit;
    const Response resp = c.fetch(r);
    if (resp.body_error || !is_success(resp.status)) {
      state.SkipWithError("FLAC download failed");
      return;
    }
    // Taken from the body actually received, so the rate reflects delivered bytes.
    bytes = resp.body.size();
  }
  counters(state, bytes);
}
BENCHMARK(BM_DownloadFlac)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlDownloadFlac(benchmark::State& state) {
  auto& w = world();
  const std::string url = w.download_url("flac");
  for (auto _ : state) {
    if (run({"curl", "-s", "-f", "-o", "/dev/null", url}) != 0)
      state.SkipWithError("curl download failed");
  }
  // curl discards the body, so the size comes from the local master that was uploaded.
  counters(state, fs::file_size(w.flac));
}
BENCHMARK(BM_CurlDownloadFlac)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- decode ----------------------------------------------------------------------------------

void BM_DecodeOpus(benchmark::State& state) {
  auto& w = world();
  // Reads the local encoded file, so decoding does not depend on a download having run. Both
  // decode benchmarks overwrite the same decoded.wav.
  for (auto _ : state) decode_ogg_opus_to_wav(w.opus.string(), w.decoded.string(), kRate);
  counters(state, fs::file_size(w.opus));
}
BENCHMARK(BM_DecodeOpus)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DecodeFlac(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) decode_flac_to_wav(w.flac.string(), w.decoded.string());
  counters(state, fs::file_size(w.flac));
}
BENCHMARK(BM_DecodeFlac)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// The generated main accepts the library's flags, such as --benchmark_filter; filtering to
// downloads alone leaves out the uploads that supply their data.
BENCHMARK_MAIN();
