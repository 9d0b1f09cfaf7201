// Recorded arrivals of live audio over shaped links (the socket hop from the recorder's page
// through the stand-in to the listener's, one trace per link), replayed in virtual time through
// the receiver's jitter buffer and the output callback's pop loop: 512-frame device buffers at
// 48 kHz, the receiver's capacity and first depth, and after each packet the concealment of the
// next ones, as the stream receiver sets it. What a listener would hear follows from the trace
// alone, whatever the machine's load: the gaps (silence filled in, or a missing packet skipped
// without concealment), and after an outage how soon the playout is back near its latency before.
//
// A trace (fixtures/wan/*.trace): "SEQ MS" per arrival, MS from when packet 0 was due (packet
// SEQ was due at SEQ x 20 ms); "# cut MS" and "# heal MS" mark an outage.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/jitter_buffer.hpp"

namespace sorvane {
namespace {

using namespace std::chrono_literals;

struct Trace {
  std::vector<std::pair<std::uint32_t, double>> arrivals;  // seq, ms
  std::optional<double> cut_ms, heal_ms;
};

Trace load(const std::string& name) {
  std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/audio/tests/engine/fixtures/wan/" + name +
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

TEST(JitterReplay, GapsStayWithinTheGoals) {
  struct Case {
    const char* trace;
    double most_gaps_per_min;
  };
  // 1 % loss at most 6 a minute, 3 % at most 20; without loss no more than with 1 %.
  for (const Case& c :
       {Case{"clean", 6}, Case{"d25", 6}, Case{"d50", 6}, Case{"l1", 6}, Case{"l3", 20}}) {
    const Trace t = load(c.trace);
    ASSERT_GT(t.arrivals.size(), 1000u) << c.trace;
    const Heard h = replay(t);
    const auto all = latencies(h, 0, 1e12);
    const double per_min = static_cast<double>(h.gaps) / h.minutes;
    std::printf("replay %s: p50 %.1f ms, p99 %.1f ms, gaps %.1f/min, %llu concealed\n", c.trace,
                quantile(all, 0.5), quantile(all, 0.99), per_min,
                static_cast<unsigned long long>(h.concealed));
    EXPECT_LE(per_min, c.most_gaps_per_min) << c.trace;
    // Nearly everything sent is heard as itself.
    EXPECT_GE(static_cast<double>(all.size()), 0.97 * static_cast<double>(t.arrivals.size()))
        << c.trace;
  }
}

TEST(JitterReplay, AnOutageCostsAboutItsOwnLength) {
  const Trace t = load("outage");
  ASSERT_TRUE(t.cut_ms && t.heal_ms);
  const Heard h = replay(t);
  const double before = quantile(latencies(h, 2000, *t.cut_ms), 0.5);
  // Recovered at the first packet after the link's return that plays within 1.2 times the
  // latency before, if the next 5 s play so too (their median).
  std::optional<double> recovered;
  for (const auto& [seq, ms] : h.latency_ms) {
    const double played = seq * 20.0 + ms;
    if (played > *t.heal_ms && ms <= 1.2 * before) {
      recovered = played;
      break;
    }
  }
  ASSERT_TRUE(recovered);
  const double recovery = *recovered - *t.heal_ms;
  const double after = quantile(latencies(h, *recovered, *recovered + 5000), 0.5);
  std::printf(
      "replay outage: p50 before %.1f ms, recovery %.0f ms after the link returned, then p50 %.1f "
      "ms\n",
      before, recovery, after);
  EXPECT_LE(recovery, 1000.0);
  EXPECT_LE(after, 1.2 * before);
}

}  // namespace
}  // namespace sorvane
