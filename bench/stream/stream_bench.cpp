// Live-stream loopback in virtual time, then the per-packet CPU cost of each stage.
//
// Pipeline: a recorder engine on a manual virtual host plays its metronome (the click is the
// marker in the send mix) into the sender's tap; the sender pipeline runs every 5 ms; a relay
// delays each packet by a base delay plus random jitter, loses one packet and stalls for 300 ms
// once; the listener's stream_audio_in decodes into a jitter buffer that reads the same virtual
// clock, and a listener engine in stream-only mode plays it from its output callback. Marker
// onsets on the two output tapes give mouth-to-ear latency (device latency excluded).
//
// Flags (before Google Benchmark's own): --delay_ms=N (base relay delay, 40), --jitter_ms=N (the
// relay adds |N(0, jitter)| to each packet's delay, 8), --seconds=N (virtual length of each run,
// 15; the lost packet or the stall comes at 6 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "bridge/events.hpp"
#include "codecs/opus.hpp"
#include "codecs/resampler.hpp"
#include "engine/device_backend.hpp"
#include "engine/engine.hpp"
#include "engine/virtual_host.hpp"
#include "state.hpp"
#include "streaming/stream_receiver.hpp"
#include "streaming/stream_sender.hpp"
#include "streaming/stream_session.hpp"
#include "streaming/streaming_commands.hpp"

namespace sorvane {
namespace {

struct Options {
  double delay_ms = 40;
  double jitter_ms = 8;
  double seconds = 15;
};
Options g_opt;

// Virtual time, read by the jitter buffer and the relay.
double g_now = 0;

JitterBuffer::TimePoint virtual_time_point() {
  return JitterBuffer::TimePoint{} +
         std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(g_now));
}

struct SentPacket {
  std::vector<std::uint8_t> bytes;  // with the sequence prefix
  double sent = 0;
};

class TimedSink final : public EventSink {
 public:
  void emit(std::string_view, std::string payload) override {
    // Back from the event's JSON array to bytes.
    SentPacket p;
    p.sent = g_now;
    std::size_t i = 1;
    while (i < payload.size()) {
      p.bytes.push_back(static_cast<std::uint8_t>(std::strtoul(payload.c_str() + i, nullptr, 10)));
      i = payload.find(',', i);
      if (i == std::string::npos) break;
      ++i;
    }
    out.push_back(std::move(p));
  }
  std::vector<SentPacket> out;
};

struct Arrival {
  double at;
  std::uint32_t seq;
  std::vector<std::uint8_t> opus;
  bool operator>(const Arrival& o) const { return at > o.at; }
};

std::unique_ptr<AudioEngine> make_engine(const std::shared_ptr<VirtualHost>& host,
                                         std::uint32_t rate) {
  EngineConfig cfg;
  cfg.sample_rate = rate;
  cfg.buffer_size = 512;
  return std::make_unique<AudioEngine>(std::make_unique<DeviceBackend>(host), cfg);
}

// Onsets: first sample above the threshold after at least `quiet` frames below it.
std::vector<std::size_t> onsets(const std::vector<float>& v, float threshold, std::size_t quiet) {
  std::vector<std::size_t> out;
  std::size_t last_loud = 0;
  bool any = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::fabs(v[i]) > threshold) {
      if (!any || i - last_loud > quiet) out.push_back(i);
      last_loud = i;
      any = true;
    }
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double idx = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(idx));
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (idx - static_cast<double>(lo));
}

struct Figures {
  double priming_ms = NAN;
  double p50_before = NAN, p95_before = NAN;  // markers sent before the event
  double p50_after = NAN, p95_after = NAN;    // markers sent from 1 s after the event on
  double silence_ms = 0;                      // starved listener time in the 3 s from the event
  double starved_total_ms = 0;
  // Playout delay (now minus the send time of the packet last taken from the jitter buffer):
  // its median over 3..6 s, and how long after the event's end its 100 ms medians stay within
  // half a packet (10 ms) of that for the rest of the run.
  double steady_delay_ms = NAN;
  double recovery_s = NAN;
  std::uint64_t jitter_drops = 0;
};

enum class Scenario { Clean, LostPacket, Stall };

Figures loopback(std::uint32_t rate, Scenario scenario) {
  g_now = 0;
  auto rec_host = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
  auto lis_host = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
  auto recorder = make_engine(rec_host, rate);
  auto listener_engine = make_engine(lis_host, rate);

  // Recorder: a click every 1.5 s (40 bpm) as the marker, sent before master volume.
  recorder->set_click(true);
  recorder->set_click_tempo(40, 4, 4);
  recorder->ensure_output_stream();
  TimedSink sink;
  StreamTap tap = make_stream_tap();
  recorder->attach_stream_sender(tap);
  SenderPipeline sender(sink, rate, tap);
  recorder->play();

  // Listener: a receiver on the virtual clock in the stream slot, played in stream-only mode.
  AudioState listener;
  listener.engine = std::move(listener_engine);
  listener.stream = std::make_unique<StreamSession>(
      std::make_unique<StreamReceiver>(rate, [] { return virtual_time_point(); }));
  listener.engine->attach_stream_receiver(listener.stream->receiver()->jitter());
  listener.engine->set_stream_only(true);
  listener.engine->ensure_output_stream();
  listener.engine->play();

  const double period = 512.0 / rate;
  const double pass_every = 0.005;
  // The event: the first packet sent after event_at is lost, or the packets sent in the 300 ms
  // from event_at arrive together at the stall's end.
  const double event_at = 6.0;
  const double drop_at = scenario == Scenario::LostPacket ? event_at : 1e18;
  const double stall_at = scenario == Scenario::Stall ? event_at : 1e18;
  const double stall_len = 0.300;
  std::mt19937 rng(7);
  std::normal_distribution<double> jitter(0.0, g_opt.jitter_ms / 1000.0);

  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> relay;
  std::size_t relayed = 0;
  bool dropped = false;
  std::uint32_t dropped_seq = 0;
  double first_arrival = -1, first_played = -1;
  std::uint64_t played_before = 0;
  // Starved listener frames (transport playing, nothing to play) per second of virtual time.
  std::vector<std::pair<double, std::uint64_t>> starved_at;  // (time, frames)
  std::vector<std::pair<double, double>> playout;            // (time, delay in seconds)

  double next_rec = 0, next_pass = 0, next_lis = 0;
  while (g_now < g_opt.seconds) {
    const double next_arrival = relay.empty() ? 1e18 : relay.top().at;
    g_now = std::min({next_rec, next_pass, next_lis, next_arrival});
    if (g_now == next_rec) {
      rec_host->tick();
      next_rec += period;
    } else if (g_now == next_pass) {
      sender.pass();
      for (; relayed < sink.out.size(); ++relayed) {
        SentPacket& p = sink.out[relayed];
        const std::uint32_t seq = std::uint32_t{p.bytes[0]} << 24 |
                                  std::uint32_t{p.bytes[1]} << 16 | std::uint32_t{p.bytes[2]} << 8 |
                                  p.bytes[3];
        if (!dropped && p.sent >= drop_at) {
          dropped = true;
          dropped_seq = seq;
          continue;
        }
        double at = p.sent + g_opt.delay_ms / 1000.0 + std::fabs(jitter(rng));
        if (p.sent >= stall_at && p.sent < stall_at + stall_len) {
          at = std::max(at, stall_at + stall_len + g_opt.delay_ms / 1000.0);
        }
        relay.push({at, seq, std::vector<std::uint8_t>(p.bytes.begin() + 4, p.bytes.end())});
      }
      next_pass += pass_every;
    } else if (g_now == next_lis) {
      lis_host->tick();
      const auto [played, peak] = listener.engine->take_stream_stats();
      (void)peak;
      if (first_played < 0 && played > 0) first_played = g_now;
      if (first_played >= 0 && played - played_before < 2u * 512) {
        starved_at.emplace_back(g_now, (2u * 512 - (played - played_before)) / 2);
      }
      played_before = played;
      {
        const auto& jb = listener.stream->receiver()->jitter();
        PoisonGuard g(jb->mutex);
        const auto e = jb->buffer.expected();
        if (first_played >= 0 && e && *e > 0 && *e - 1 < sink.out.size()) {
          playout.emplace_back(g_now, g_now - sink.out[*e - 1].sent);
        }
      }
      next_lis += period;
    } else {
      Arrival a = relay.top();
      relay.pop();
      if (first_arrival < 0) first_arrival = g_now;
      stream_audio_in(listener, a.seq, a.opus);
    }
  }

  // Marker latency from the two tapes (one timeline: both hosts started at frame 0).
  const auto sent = rec_host->output_tape_channel(0);
  const auto heard = lis_host->output_tape_channel(0);
  const auto s_on = onsets(sent, 0.05f, rate / 4);
  const auto h_on = onsets(heard, 0.05f, rate / 4);
  std::vector<double> before, after;
  for (std::size_t h : h_on) {
    // The latest marker sent before this one was heard.
    auto it = std::upper_bound(s_on.begin(), s_on.end(), h);
    if (it == s_on.begin()) continue;
    const std::size_t s = *(it - 1);
    const double lat = static_cast<double>(h - s) / rate;
    const double sent_at = static_cast<double>(s) / rate;
    if (sent_at < event_at) before.push_back(lat);
    if (sent_at >= event_at + 1.0) after.push_back(lat);
  }
  auto starved_between = [&](double from, double to) {
    std::uint64_t n = 0;
    for (const auto& [t, frames] : starved_at) n += (t >= from && t < to) ? frames : 0;
    return static_cast<double>(n) * 1000.0 / rate;
  };
  (void)dropped_seq;
  Figures f;
  f.priming_ms = (first_played - first_arrival) * 1000.0;
  f.p50_before = percentile(before, 0.5) * 1000;
  f.p95_before = percentile(before, 0.95) * 1000;
  f.p50_after = percentile(after, 0.5) * 1000;
  f.p95_after = percentile(after, 0.95) * 1000;
  f.silence_ms = starved_between(event_at, event_at + 3.0);
  f.starved_total_ms = starved_between(first_played, g_opt.seconds);
  std::vector<double> steady;
  for (const auto& [t, d] : playout) {
    if (t >= 3.0 && t < event_at) steady.push_back(d);
  }
  f.steady_delay_ms = percentile(steady, 0.5) * 1000;
  const double event_end = scenario == Scenario::Stall ? event_at + stall_len : event_at;
  // 100 ms bins from the event's end; the last bin that strays ends the recovery.
  double recovered_at = event_end;
  for (double from = event_end; from + 0.1 <= g_opt.seconds; from += 0.1) {
    std::vector<double> bin;
    for (const auto& [t, d] : playout) {
      if (t >= from && t < from + 0.1) bin.push_back(d);
    }
    if (bin.empty() || percentile(bin, 0.5) * 1000 > f.steady_delay_ms + 10.0) {
      recovered_at = from + 0.1;
    }
  }
  f.recovery_s = recovered_at - event_end;
  {
    const auto& jb = listener.stream->receiver()->jitter();
    PoisonGuard g(jb->mutex);
    f.jitter_drops = jb->buffer.dropped();
  }
  return f;
}

void report(std::uint32_t rate) {
  const Figures clean = loopback(rate, Scenario::Clean);
  const Figures lost = loopback(rate, Scenario::LostPacket);
  const Figures stall = loopback(rate, Scenario::Stall);
  // What no jitter buffer can go below: the relay's delay, one packet's worth of audio gathered
  // before it is sent, and the arrival spread a depth must cover (2 standard deviations).
  const double packet_ms = 20.0;
  const double floor_ms = g_opt.delay_ms + packet_ms + 2.0 * g_opt.jitter_ms;
  const double clean_p50 = (clean.p50_before + clean.p50_after) / 2;
  std::printf(
      "\n== live-stream loopback at %u Hz: relay delay %.0f ms, jitter sd %.0f ms, %.0f s ==\n",
      rate, g_opt.delay_ms, g_opt.jitter_ms, g_opt.seconds);
  std::printf("  priming delay (first arrival to first audio): %.1f ms\n", clean.priming_ms);
  std::printf("  design floor (relay + packet + 2 x jitter sd): %.1f ms\n", floor_ms);
  std::printf(
      "  mouth-to-ear latency, clean run:   p50 %.1f ms = %.2fx the floor (goal <= 1.5x)  p95 "
      "%.1f ms  (starved %.1f ms, %llu packets dropped)\n",
      clean_p50, clean_p50 / floor_ms, std::max(clean.p95_before, clean.p95_after),
      clean.starved_total_ms, static_cast<unsigned long long>(clean.jitter_drops));
  std::printf(
      "  one lost packet:  silence %.1f ms = %.1f packets (goal <= 2); latency before p50 %.1f "
      "ms, after p50 %.1f ms p95 %.1f ms (lasting %+.1f ms)\n",
      lost.silence_ms, lost.silence_ms / packet_ms, lost.p50_before, lost.p50_after, lost.p95_after,
      lost.p50_after - lost.p50_before);
  std::printf(
      "  300 ms stall:     silence %.1f ms; latency before p50 %.1f ms, steady after p50 "
      "%.1f ms p95 %.1f ms; playout delay back to steady (%.1f ms) %.2f s after the stall "
      "(goal <= 2 s)\n",
      stall.silence_ms, stall.p50_before, stall.p50_after, stall.p95_after, stall.steady_delay_ms,
      stall.recovery_s);
}

// ---- CPU per packet ---------------------------------------------------------------------------

std::vector<float> packet_pcm() {
  std::vector<float> v(1920);
  for (std::size_t i = 0; i < 960; ++i)
    v[2 * i] = v[2 * i + 1] = 0.4f * static_cast<float>(std::sin(0.0577 * static_cast<double>(i)));
  return v;
}

std::vector<std::uint8_t> one_packet() {
  OpusEncoder enc(48000, 2, 128000);
  std::vector<std::uint8_t> buf(kOpusMaxPacket);
  buf.resize(enc.encode(packet_pcm(), buf));
  return buf;
}

void BM_SenderEncode(benchmark::State& st) {
  OpusEncoder enc(48000, 2, 128000);
  const auto pcm = packet_pcm();
  std::vector<std::uint8_t> buf(kOpusMaxPacket);
  for (auto _ : st) benchmark::DoNotOptimize(enc.encode(pcm, buf));
}
BENCHMARK(BM_SenderEncode);

void BM_ReceiverDecode(benchmark::State& st) {
  OpusDecoder dec(48000, 2);
  const auto pkt = one_packet();
  std::vector<float> out(1920);
  for (auto _ : st) benchmark::DoNotOptimize(dec.decode(pkt, out));
}
BENCHMARK(BM_ReceiverDecode);

// The sender's conversion of one packet's worth (960 frames at the project rate) to 48 kHz, and
// the receiver's of one packet from 48 kHz.
void BM_Resample(benchmark::State& st) {
  const auto from = static_cast<std::uint32_t>(st.range(0));
  const auto to = static_cast<std::uint32_t>(st.range(1));
  Resampler rs = Resampler::new_streaming(from, to, 2);
  const auto pcm = packet_pcm();
  for (auto _ : st) benchmark::DoNotOptimize(rs.process(pcm));
}
BENCHMARK(BM_Resample)->Args({44100, 48000})->Args({48000, 44100});

// stream_audio_in's whole path for one packet: decode, convert, push (and the pop that frees it).
void BM_ReceiverPushPacket(benchmark::State& st) {
  StreamReceiver rx(static_cast<std::uint32_t>(st.range(0)));
  const auto pkt = one_packet();
  std::uint32_t seq = 0;
  for (auto _ : st) {
    rx.push_packet(seq++, pkt);
    PoisonGuard g(rx.jitter()->mutex);
    benchmark::DoNotOptimize(rx.jitter()->buffer.pop());
  }
}
BENCHMARK(BM_ReceiverPushPacket)->Arg(48000)->Arg(44100);

bool take_flag(const char* arg, const char* name, double& out) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  out = std::strtod(arg + n + 1, nullptr);
  return true;
}

}  // namespace
}  // namespace sorvane

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (sorvane::take_flag(argv[i], "--delay_ms", sorvane::g_opt.delay_ms) ||
        sorvane::take_flag(argv[i], "--jitter_ms", sorvane::g_opt.jitter_ms) ||
        sorvane::take_flag(argv[i], "--seconds", sorvane::g_opt.seconds)) {
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  for (std::uint32_t rate : {48000u, 44100u}) sorvane::report(rate);
  std::printf("\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
