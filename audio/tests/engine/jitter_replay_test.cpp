// Recorded arrivals of live audio over shaped links (the socket hop from the recorder's page
// through the stand-in to the listener's, one trace per link), replayed in virtual time through
// the receiver's jitter buffer and the output callback's pop loop: 512-frame device buffers at
// 48 kHz, the receiver's capacity and first depth, and after each packet the concealment of the
// next ones, as the stream receiver sets it. What a listener would hear follows from the trace
// alone, whatever the machine's load: the gaps (silence filled in, or a missing packet skipped
// without concealment), and after an outage how soon the playout is back near its latency before.
//
// A trace (fixtures/wan/*.trace, recorded by bench/wan/record_traces.sh): "SEQ MS" per arrival,
// MS from when packet 0 was due (packet SEQ was due at SEQ x 20 ms); "# cut MS" and "# heal MS"
// mark an outage. Beside them, made here: an ideal link (each leg 25 +- 5 ms, the socket keeping
// the order) and the same with blips (the link holds everything for a while, then lets it go).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "engine/jitter_buffer.hpp"

namespace sorvane {
namespace {

using namespace std::chrono_literals;

struct Trace {
  std::vector<std::pair<std::uint32_t, double>> arrivals;  // seq, ms
  std::optional<double> cut_ms, heal_ms;
};

Trace load(const std::string& name) {
  std::ifstream in(sorvane::test::source_dir() + "/audio/tests/engine/fixtures/wan/" + name +
                   ".trace");
  Trace t;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    if (line.rfind("# cut ", 0) == 0) {
      t.cut_ms = std::stod(line.substr(6));
    } else if (line.rfind("# heal ", 0) == 0) {
      t.heal_ms = std::stod(line.substr(7));
    } else if (!line.empty() && line[0] != '#') {
      std::uint32_t seq = 0;
      double ms = 0;
      s >> seq >> ms;
      t.arrivals.emplace_back(seq, ms);
    }
  }
  return t;
}

// Each leg of the link 25 +- 5 ms (uniform), the two legs one after the other; an arrival never
// comes before the one ahead of it (the socket keeps the order). A small generator of our own, so
// that the trace is the same everywhere.
Trace ideal(double seconds) {
  std::uint64_t state = 47;
  auto uniform = [&state] {  // [0, 1)
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  Trace t;
  double last = 0;
  for (std::uint32_t seq = 0; seq < static_cast<std::uint32_t>(seconds * 50); ++seq) {
    const double hop = 50.0 + 10.0 * uniform() - 5.0 + 10.0 * uniform() - 5.0;
    last = std::max(last, seq * 20.0 + hop);
    t.arrivals.emplace_back(seq, last);
  }
  return t;
}

// The link stands still for `ms` from `at_ms` on: what it carried meanwhile arrives once it moves
// again, in order, after its own hop.
Trace with_blip(Trace t, double at_ms, double ms) {
  double last = 0;
  for (auto& [seq, arrival] : t.arrivals) {
    if (arrival >= at_ms && arrival < at_ms + ms) arrival = at_ms + ms;
    arrival = std::max(last, arrival);
    last = arrival;
  }
  return t;
}

constexpr std::size_t kFrames = 512;  // the device buffer
constexpr double kRate = 48000.0;
constexpr std::size_t kPacketSamples = 1920;

// Every sample of a packet carries its number (times 2, plus 1 for a concealment).
std::vector<float> packet(std::uint32_t seq, bool concealed) {
  return std::vector<float>(kPacketSamples, static_cast<float>(seq * 2 + (concealed ? 1 : 0)));
}

struct Heard {
  std::map<std::uint32_t, double> latency_ms;  // a packet's first sample played, minus when due
  std::uint64_t gaps = 0;
  std::uint64_t concealed = 0;
  double minutes = 0;
};

Heard replay(const Trace& t) {
  JitterBuffer::TimePoint now{};
  ReceiverJitter rx(
      kReceiverJitterCapacity, kReceiverJitterDepth, [&now] { return now; },
      jitter_slot_samples(48000));
  std::vector<float> staging;
  staging.reserve(kFrames * 2 + kPacketSamples * 2);
  const double tick_ms = 1000.0 * kFrames / kRate;
  const double end_ms = t.arrivals.back().second + 500.0;
  auto at = [](double ms) {
    return JitterBuffer::TimePoint{} +
           std::chrono::duration_cast<JitterBuffer::TimePoint::duration>(
               std::chrono::duration<double, std::milli>(ms + 1000.0));
  };
  Heard h;
  std::optional<std::uint32_t> highest;
  std::size_t next = 0;
  float last_tag = -1;
  for (double tick = 0; tick < end_ms; tick += tick_ms) {
    // Every packet that arrived before this buffer was due, at its own instant.
    for (; next < t.arrivals.size() && t.arrivals[next].second <= tick; ++next) {
      const auto [seq, ms] = t.arrivals[next];
      now = at(ms);
      PoisonGuard lock(rx.mutex);
      rx.buffer.push(seq, packet(seq, false));
      if (!highest || static_cast<std::int32_t>(seq - *highest) > 0) highest = seq;
      if (seq == *highest) {
        std::vector<std::vector<float>> ahead;
        for (std::uint32_t k = 1; k <= JitterBuffer::kConcealPackets; ++k)
          ahead.push_back(packet(seq + k, true));
        rx.buffer.set_concealment(seq + 1, ahead);
      }
    }
    now = at(tick);
    fill_from_jitter(rx, staging, kFrames * 2);
    const std::size_t n = std::min(kFrames * 2, staging.size());
    for (std::size_t i = 0; i < n; i += 2) {
      const float tag = staging[i];
      if (tag == last_tag) continue;
      last_tag = tag;
      const auto code = static_cast<std::uint32_t>(tag);
      if (code % 2 == 0) {
        const std::uint32_t seq = code / 2;
        h.latency_ms[seq] = tick + 1000.0 * static_cast<double>(i / 2) / kRate - seq * 20.0;
      }
    }
    staging.erase(staging.begin(), staging.begin() + static_cast<std::ptrdiff_t>(n));
  }
  h.gaps = rx.buffer.stalls() + rx.buffer.skipped();
  h.concealed = rx.buffer.concealed();
  h.minutes = end_ms / 60000.0;
  return h;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

std::vector<double> latencies(const Heard& h, double from_ms, double to_ms) {
  std::vector<double> v;
  for (const auto& [seq, ms] : h.latency_ms) {
    if (seq * 20.0 >= from_ms && seq * 20.0 < to_ms) v.push_back(ms);
  }
  return v;
}

// The hop's own quantile: what the link alone costs each packet.
double hop_quantile(const Trace& t, double q) {
  std::vector<double> v;
  for (const auto& [seq, ms] : t.arrivals) v.push_back(ms - seq * 20.0);
  return quantile(v, q);
}

TEST(JitterReplay, GapsAndLatencyStayWithinTheGoals) {
  struct Case {
    const char* trace;
    double most_gaps_per_min;
  };
  // 1 % loss at most 6 a minute, 3 % at most 20; without loss no more than with 1 %. The latency
  // the buffer adds to the hop's median: at most the depth the link's jitter needs (its spread
  // from the least hop to the 99th percentile, in whole packets, plus one) and one device buffer.
  for (const Case& c : {Case{"ideal", 6}, Case{"clean", 6}, Case{"d25", 6}, Case{"d50", 6},
                        Case{"l1", 6}, Case{"l3", 20}}) {
    const Trace t = std::string(c.trace) == "ideal" ? ideal(60) : load(c.trace);
    ASSERT_GT(t.arrivals.size(), 1000u) << c.trace;
    const Heard h = replay(t);
    const auto all = latencies(h, 0, 1e12);
    const double per_min = static_cast<double>(h.gaps) / h.minutes;
    const double spread = hop_quantile(t, 0.99) - hop_quantile(t, 0.0);
    const double most_p50 =
        hop_quantile(t, 0.5) + 20.0 * (std::ceil(spread / 20.0) + 1) + 1000.0 * kFrames / kRate;
    std::printf(
        "replay %s: p50 %.1f ms (hop p50 %.1f, at most %.1f), p99 %.1f ms, gaps %.1f/min, %.1f "
        "concealed/min\n",
        c.trace, quantile(all, 0.5), hop_quantile(t, 0.5), most_p50, quantile(all, 0.99), per_min,
        static_cast<double>(h.concealed) / h.minutes);
    EXPECT_LE(per_min, c.most_gaps_per_min) << c.trace;
    EXPECT_LE(quantile(all, 0.5), most_p50) << c.trace;
    // Nearly everything sent is heard as itself.
    EXPECT_GE(static_cast<double>(all.size()), 0.97 * static_cast<double>(t.arrivals.size()))
        << c.trace;
  }
}

// After the audio's return (heal_ms: the first arrival after the link came back, which TCP's
// resend backoff may put seconds after it): when the playout is back near the latency before
// (within 1.2 times it, or a packet's 20 ms, the step the playout moves by: the first packet so,
// the next 5 s so too at their median), and how long after the return a packet still played
// later than that (within 40 s).
struct Recovery {
  double before = 0;
  double near = 0;
  std::optional<double> back_ms;
  double raised_ms = 0;
  double after = 0;
  double to_end = 0;  // the median from the playout's return to the trace's end
  double latest = 0;  // the latest latency of a packet played after the return
};

// The playout moves by whole packets; back on its grid it is within the device buffer's phase
// of where it was.
constexpr double kQuarterPacketMs = 5.0;
constexpr double kDeviceMs = 1000.0 * 512 / 48000.0;

Recovery recovery(const Heard& h, double from_ms, double cut_ms, double heal_ms) {
  Recovery r;
  r.before = quantile(latencies(h, from_ms, cut_ms), 0.5);
  r.near = std::max(1.2 * r.before, r.before + 20.0);
  for (const auto& [seq, ms] : h.latency_ms) {
    const double played = seq * 20.0 + ms;
    if (played <= heal_ms || played > heal_ms + 40000) continue;
    r.latest = std::max(r.latest, ms);
    if (!r.back_ms && ms <= r.near) r.back_ms = played - heal_ms;
    if (ms > r.near) r.raised_ms = played - heal_ms;
  }
  if (r.back_ms) {
    const double at = heal_ms + *r.back_ms;
    r.after = quantile(latencies(h, at, at + 5000), 0.5);
    r.to_end = quantile(latencies(h, at, 1e12), 0.5);
  }
  return r;
}

TEST(JitterReplay, AnOutageCostsAboutItsOwnLength) {
  // A 2 s and a 5 s cut of the 25 + 5 ms link; after the 5 s one the backlog (frames up to 9 s
  // old) comes through in a few rounds, all of it later than the playout was.
  for (const char* name : {"outage", "outage5"}) {
    const Trace t = load(name);
    ASSERT_TRUE(t.cut_ms && t.heal_ms) << name;
    double returned = 1e12;
    for (const auto& [seq, ms] : t.arrivals) {
      if (ms > *t.heal_ms) returned = std::min(returned, ms);
    }
    // The latency before: over the last 2 s before the cut (the trace's own spikes earlier on may
    // have moved it meanwhile).
    const Recovery r = recovery(replay(t), *t.cut_ms - 2000, *t.cut_ms, returned);
    ASSERT_TRUE(r.back_ms) << name;
    std::printf(
        "replay %s: p50 before %.1f ms; the audio came back %.0f ms after the link, the playout "
        "%.0f ms after that (raised until %.0f ms), then p50 %.1f ms, to the end %.1f ms; the "
        "latest packet played after the return %.1f ms late\n",
        name, r.before, returned - *t.heal_ms, *r.back_ms, r.raised_ms, r.after, r.to_end,
        r.latest);
    EXPECT_LE(*r.back_ms, 1000.0) << name;
    EXPECT_LE(r.raised_ms, 1000.0) << name;
    // Back at the depth it played at before, not a packet deeper.
    EXPECT_LE(r.after, r.before + kQuarterPacketMs) << name;
    EXPECT_LE(r.to_end, r.before + kQuarterPacketMs) << name;
    // Nothing of the backlog plays later than the playout did before the cut (a packet and a
    // device buffer of leeway): stale audio is never heard.
    EXPECT_LE(r.latest, r.near + kDeviceMs) << name;
  }
}

// One blip of the link, of any length, costs about its own length: the playout is back at its
// latency within a second of the link's return and stays there, rather than holding a deeper
// buffer for tens of seconds after it.
TEST(JitterReplay, ABlipCostsAboutItsOwnLength) {
  for (const double blip : {60.0, 150.0, 200.0, 300.0, 400.0, 700.0, 1000.0, 1500.0, 2000.0}) {
    const double at = 20000;
    const Trace t = with_blip(ideal(60), at, blip);
    const Heard h = replay(t);
    const Recovery r = recovery(h, 5000, at, at + blip);
    ASSERT_TRUE(r.back_ms) << blip;
    std::printf(
        "replay blip %.0f ms: p50 before %.1f ms, back %.0f ms after it, raised until %.0f ms, "
        "then p50 %.1f ms, to the end %.1f ms, the latest %.1f ms; %llu gaps, %llu concealed\n",
        blip, r.before, *r.back_ms, r.raised_ms, r.after, r.to_end, r.latest,
        static_cast<unsigned long long>(h.gaps), static_cast<unsigned long long>(h.concealed));
    EXPECT_LE(*r.back_ms, 1000.0) << blip;
    EXPECT_LE(r.raised_ms, 1000.0) << blip;
    EXPECT_LE(r.after, r.before + kQuarterPacketMs) << blip;
    EXPECT_LE(r.to_end, r.before + kQuarterPacketMs) << blip;
    EXPECT_LE(r.latest, r.near + kDeviceMs) << blip;
  }
}

// A blip that comes again and again is followed: the depth rises to cover it, so after the first
// few the listener hears no more gaps from it.
TEST(JitterReplay, RecurringBlipsRaiseTheDepth) {
  for (const double blip : {150.0, 300.0}) {
    Trace t = ideal(60);
    for (double at = 5000; at < 58000; at += 3000) t = with_blip(std::move(t), at, blip);
    const Heard h = replay(t);
    std::printf("replay a %.0f ms blip every 3 s: %llu gaps, %llu concealed in a minute\n", blip,
                static_cast<unsigned long long>(h.gaps),
                static_cast<unsigned long long>(h.concealed));
    // 18 blips; the first two, before the second is known, may each cost a gap.
    EXPECT_LE(h.gaps, 4u) << blip;
  }
}

}  // namespace
}  // namespace sorvane
