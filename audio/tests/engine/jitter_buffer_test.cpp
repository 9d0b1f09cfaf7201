#include "engine/jitter_buffer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  JitterBuffer::TimePoint now{};
  JitterBuffer::Clock fn() {
    return [this] { return now; };
  }
};

// Every packet carries its own sequence number as its samples, so a pop tells which it was.
// (Two halves: a float holds 24 bits exactly.)
std::vector<float> tagged(std::uint32_t seq) {
  return {static_cast<float>(seq >> 16), static_cast<float>(seq & 0xFFFF)};
}
std::optional<std::uint32_t> popped_seq(JitterBuffer& jb) {
  auto p = jb.pop();
  if (!p) return std::nullopt;
  return static_cast<std::uint32_t>(p->at(0)) << 16 | static_cast<std::uint32_t>(p->at(1));
}

// Pushes one packet per interval (seconds) after a first push at time 0; returns the depth.
std::size_t depth_after_intervals(const std::vector<double>& intervals) {
  ManualClock clock;
  JitterBuffer jb(40, 13, clock.fn());
  std::uint32_t seq = 0;
  jb.push(seq++, tagged(0));
  for (double s : intervals) {
    clock.now +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
    jb.push(seq, tagged(seq));
    ++seq;
  }
  return jb.target_depth();
}

// n intervals, `spikes` of them `high` seconds long and the rest 0: sd/mean = sqrt((n-k)/k).
std::vector<double> spiky(std::size_t n, std::size_t spikes, double high) {
  std::vector<double> v(n, 0.0);
  for (std::size_t i = 0; i < spikes; ++i) v[i * (n / spikes)] = high;
  return v;
}

TEST(JitterBufferDepth, FollowsTheDelaySpikes) {
  struct Case {
    std::string name;
    std::vector<double> intervals;
    std::size_t depth;
  };
  // n steady 20 ms intervals with a spike of `ms` (one interval that long, the packets behind it
  // at once) every `every` intervals from the 20th on.
  auto spikes = [](std::size_t n, std::size_t every, double ms) {
    std::vector<double> v(n, 0.020);
    for (std::size_t i = 20; i + 30 < n; i += every) {
      v[i] = ms / 1000.0;
      for (std::size_t k = 1; k < static_cast<std::size_t>(ms / 20.0) && i + k < n; ++k)
        v[i + k] = 0;
    }
    return v;
  };
  const std::vector<Case> cases = {
      // Fewer than 8 intervals: the initial depth stands.
      {"seven steady intervals", std::vector<double>(7, 0.020), 13},
      // Steady 20 ms: no spike, the least depth (2) from the ninth push on.
      {"eight steady intervals", std::vector<double>(8, 0.020), 2},
      // A 60 ms interval then two at once, over and over: the link's ordinary jitter, each such
      // packet 40 ms late, ceil(40 / 20) + 1 = 3.
      {"40 ms jitter", spiky(90, 30, 0.060), 3},
      // A spike on its own (140 ms, then 280 ms) never raises the depth: it costs a stall.
      {"one 140 ms spike", spikes(100, 1000, 160), 2},
      {"one 280 ms spike", spikes(100, 1000, 300), 2},
      // Spikes that recur within kSpikeMemory: a packet 140 ms behind the sender's grid,
      // ceil(140 / 20) + 1 = 8; 280 ms: 15; 390 ms would be 21, held at 20.
      {"a 140 ms spike every 2 s", spikes(300, 100, 160), 8},
      {"a 280 ms spike every 2 s", spikes(300, 100, 300), 15},
      {"a 390 ms spike every 2 s", spikes(300, 100, 410), 20},
      // Recurring, but further apart than kSpikeMemory: each one on its own.
      {"a 140 ms spike every 12 s", spikes(1300, 600, 160), 2},
      // A 2 s pause is an outage, not jitter: neither it nor the burst after it counts, however
      // often it comes.
      {"outages",
       [] {
         std::vector<double> v;
         for (int k = 0; k < 2; ++k) {
           v.insert(v.end(), 20, 0.020);
           v.push_back(2.0);
           v.insert(v.end(), 99, 0.0);
         }
         v.insert(v.end(), 20, 0.020);
         return v;
       }(),
       2},
      // All arrivals at one instant: never late, the minimum.
      {"all at once", std::vector<double>(10, 0.0), 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(depth_after_intervals(c.intervals), c.depth) << c.name;
  }
}

TEST(JitterBufferDepth, ARecurringSpikeHoldsTheDepthUntilItStops) {
  // Steady 20 ms arrivals with 180 ms spikes (a packet 180 ms late, the ones behind it at once
  // with it). The first leaves the depth alone; the second, 3 s later, raises it to cover them,
  // ceil(180 / 20) + 1 = 10; it holds while two of them are within kSpikeMemory (10 s) and
  // falls back once only one is.
  ManualClock clock;
  JitterBuffer jb(40, 13, clock.fn());
  std::uint32_t seq = 0;
  auto steady_for = [&](int ms) {
    for (int t = 0; t < ms; t += 20) {
      clock.now += 20ms;
      jb.push(seq, tagged(seq)), ++seq;
    }
  };
  auto spike = [&] {
    clock.now += 200ms;
    for (int k = 0; k < 10; ++k) jb.push(seq, tagged(seq)), ++seq;
  };
  steady_for(1000);
  ASSERT_EQ(jb.target_depth(), 2u);
  spike();
  steady_for(3000);
  EXPECT_EQ(jb.target_depth(), 2u) << "one spike";
  spike();
  steady_for(200);
  EXPECT_EQ(jb.target_depth(), 10u) << "the second";
  EXPECT_NEAR(jb.spike_peak_ms(), 180.0, 1.0);
  steady_for(6000);
  EXPECT_EQ(jb.target_depth(), 10u) << "both within 10 s";
  steady_for(1000);
  EXPECT_EQ(jb.target_depth(), 2u) << "the first 10 s old";
}

TEST(JitterBufferDepth, InitialDepthIsClamped) {
  EXPECT_EQ(JitterBuffer(40, 0).target_depth(), 2u);
  EXPECT_EQ(JitterBuffer(40, 13).target_depth(), 13u);
  EXPECT_EQ(JitterBuffer(40, 100).target_depth(), 20u);
}

// A scripted sequence of pushes, pops and clock steps against a capacity-40 buffer.
struct Op {
  enum Kind { Push, Pop, Wait } kind;
  std::uint32_t seq;  // Push: the packet; Pop: the packet expected back; Wait: milliseconds
  bool none = false;  // Pop: expect nothing
};
Op push(std::uint32_t s) {
  return {Op::Push, s};
}
Op pop(std::uint32_t s) {
  return {Op::Pop, s};
}
Op pop_none() {
  return {Op::Pop, 0, true};
}
Op wait_ms(std::uint32_t ms) {
  return {Op::Wait, ms};
}

TEST(JitterBufferPop, OrderingGapsAndSkips) {
  struct Case {
    std::string name;
    std::size_t depth;
    std::vector<Op> ops;
    std::optional<std::uint32_t> expected_after;
  };
  const std::vector<Case> cases = {
      {"nothing before the first push", 3, {pop_none()}, std::nullopt},
      {"priming waits for the depth",
       5,
       {push(0), push(1), push(2), push(3), pop_none(), push(4), pop(0), pop(1)},
       2},
      {"plays in sequence order whatever the arrival order",
       3,
       {push(2), push(0), push(1), pop(0), pop(1), pop(2), pop_none()},
       3},
      // expected 10 after playing 8 and 9.
      {"gap: waited for while what follows is shallower than the depth",
       3,
       {push(8), push(9), push(11), push(12), pop(8), pop(9), pop_none(), wait_ms(19), pop_none()},
       10},
      {"gap: skipped once a packet time overdue",
       3,
       {push(8), push(9), push(11), pop(8), pop(9), pop_none(), wait_ms(20), pop(11)},
       12},
      {"gap: the wait starts when the gap is first found",
       3,
       {push(7), push(8), push(9), pop(7), pop(8), pop(9), wait_ms(50), push(11), pop_none(),
        wait_ms(19), pop_none(), wait_ms(1), pop(11)},
       12},
      {"gap: skipped at once when what follows covers the depth",
       3,
       {push(8), push(9), push(11), push(12), push(13), pop(8), pop(9), pop(11), pop(12)},
       13},
      {"gap: a far packet is skipped to after the wait",
       3,
       {push(8), push(9), push(31), pop(8), pop(9), pop_none(), wait_ms(20), pop(31)},
       32},
      {"a gap filled in time plays in order",
       3,
       {push(8), push(9), push(11), pop(8), pop(9), pop_none(), wait_ms(10), push(10), pop(10),
        pop(11)},
       12},
      {"a skipped packet that comes late is dropped",
       3,
       {push(8), push(9), push(11), pop(8), pop(9), pop_none(), wait_ms(20), pop(11), push(10),
        pop_none()},
       12},
      // expected 100 after playing: 95 comes late and is dropped, the buffer does not rewind.
      {"late packet below expected is dropped",
       3,
       {push(97), push(98), push(99), pop(97), pop(98), pop(99), push(95), pop_none(), push(100),
        pop(100)},
       101},
      {"before playing, an older packet moves the start back",
       4,
       {push(10), push(11), push(12), push(9), pop(9), pop(10)},
       11},
      {"never primes again after running empty",
       3,
       {push(0), push(1), push(2), pop(0), pop(1), pop(2), pop_none(), push(3), pop(3)},
       4},
      {"sequence numbers wrap at 2^32",
       3,
       {push(0xFFFFFFFDu), push(0xFFFFFFFEu), push(0xFFFFFFFFu), pop(0xFFFFFFFDu), pop(0xFFFFFFFEu),
        pop(0xFFFFFFFFu), push(0), pop(0)},
       1},
      {"a packet after the wrap is newer, not older",
       3,
       {push(0xFFFFFFFEu), push(0xFFFFFFFFu), push(0), push(1), pop(0xFFFFFFFEu), pop(0xFFFFFFFFu),
        pop(0), pop(1)},
       2},
  };
  for (const auto& c : cases) {
    ManualClock clock;  // fewer than 8 intervals keep the depth
    JitterBuffer jb(40, c.depth, clock.fn());
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      const Op& op = c.ops[i];
      if (op.kind == Op::Push) {
        jb.push(op.seq, tagged(op.seq));
      } else if (op.kind == Op::Wait) {
        clock.now += std::chrono::milliseconds(op.seq);
      } else if (op.none) {
        EXPECT_EQ(popped_seq(jb), std::nullopt) << c.name << " op " << i;
      } else {
        EXPECT_EQ(popped_seq(jb), op.seq) << c.name << " op " << i;
      }
    }
    EXPECT_EQ(jb.expected(), c.expected_after) << c.name;
  }
}

TEST(JitterBufferPush, EvictsTheOldestBeyondCapacity) {
  ManualClock clock;
  JitterBuffer jb(40, 13, clock.fn());
  for (std::uint32_t s = 0; s <= 40; ++s) jb.push(s, tagged(s));
  EXPECT_EQ(jb.size(), 40u);
  EXPECT_FALSE(jb.contains(0));
  EXPECT_TRUE(jb.contains(1));
  EXPECT_TRUE(jb.contains(40));
  // expected stays at the evicted 0; what is held after it covers the depth, so the first pop
  // skips to the oldest kept packet at once.
  EXPECT_EQ(jb.expected(), 0u);
  EXPECT_EQ(popped_seq(jb), 1u);
}

TEST(JitterBufferPush, SameSequenceReplacesTheEarlierCopy) {
  ManualClock clock;
  JitterBuffer jb(40, 3, clock.fn());
  jb.push(5, {1.0f});
  jb.push(5, {2.0f, 2.0f});
  jb.push(6, {6.0f});
  jb.push(7, {7.0f});
  EXPECT_EQ(jb.size(), 3u);
  auto p = jb.pop();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<float>{2.0f, 2.0f}));
}

// Packets arriving every 20 ms and played every 20 ms: a depth beyond the target that stays for
// a while is brought back one packet at a time, without a gap in the sequence beyond the drops.
TEST(JitterBufferDepth, StandingExcessIsDroppedBackToTheTarget) {
  ManualClock clock;
  JitterBuffer jb(40, 13, clock.fn());
  std::uint32_t next = 0;
  auto arrive = [&](int n) {
    for (int i = 0; i < n; ++i) jb.push(next, tagged(next)), ++next;
  };
  // Thirteen packets primed the buffer (the initial depth); by then the steady arrivals have
  // brought the target down to 2.
  for (int i = 0; i < 13; ++i) {
    arrive(1);
    clock.now += 20ms;
  }
  ASSERT_EQ(jb.target_depth(), 2u);
  std::vector<std::uint32_t> played;
  std::size_t max_after_settling = 0;
  for (int tick = 0; tick < 100; ++tick) {  // 2 s of playback
    arrive(1);
    if (auto s = popped_seq(jb)) played.push_back(*s);
    if (tick >= 50) max_after_settling = std::max(max_after_settling, jb.size());
    clock.now += 20ms;
  }
  ASSERT_EQ(played.size(), 100u);  // never starved
  EXPECT_LE(max_after_settling, 2u);
  EXPECT_EQ(jb.dropped(), 12u);  // 14 held at the first pop, 2 kept
  for (std::size_t i = 1; i < played.size(); ++i) ASSERT_GT(played[i], played[i - 1]);
}

// After a stall the packets sent meanwhile arrive at once. A stall on its own (300 ms) or an
// outage (2 s) leaves the target alone and its backlog is cut at once to the latency played
// before (each packet played as it came: the newest alone), however few that leaves; a 300 ms
// stall that comes again raises the target to cover it, and its burst is played whole from where
// the stream stopped, once the target is held.
TEST(JitterBufferDepth, BurstAfterAStall) {
  struct Case {
    const char* name;
    int stall_packets;
    int stalls;
    bool whole;
  };
  for (const Case& c :
       {Case{"one 300 ms stall", 15, 1, false}, Case{"2 s outage", 100, 1, false},
        Case{"two 2 s outages", 100, 2, false}, Case{"a 300 ms stall again", 15, 2, true}}) {
    ManualClock clock;
    JitterBuffer jb(40, 2, clock.fn());
    std::uint32_t next = 0;
    std::optional<std::uint32_t> first, resume;
    std::size_t target = 0;
    for (int round = 0; round < c.stalls; ++round) {
      // Each packet pushed as it is due and played at once.
      for (int i = 0; i < 100; ++i) {
        jb.push(next, tagged(next)), ++next;
        popped_seq(jb);
        clock.now += 20ms;
      }
      target = jb.target_depth();
      for (int i = 0; i < c.stall_packets; ++i) {
        if (!popped_seq(jb)) jb.note_underrun(2);  // the player fills the packet time with silence
        clock.now += 20ms;
      }
      ASSERT_EQ(jb.size(), 0u) << c.name;
      resume = *jb.expected();
      for (int i = 0; i < c.stall_packets; ++i) jb.push(next, tagged(next)), ++next;
      first = popped_seq(jb);
      while (!first) {  // refilling to the target
        jb.note_underrun(2);
        clock.now += 20ms;
        jb.push(next, tagged(next)), ++next;
        first = popped_seq(jb);
      }
    }
    if (c.whole) {
      EXPECT_EQ(first, resume) << c.name << ": nothing of the burst is skipped";
      EXPECT_GE(jb.target_depth(), 15u) << c.name;
    } else {
      EXPECT_EQ(jb.target_depth(), target) << c.name << ": the target stays";
      EXPECT_EQ(first, next - 1) << c.name << ": played from the newest, as before";
      EXPECT_EQ(jb.size(), 0u) << c.name;
    }
  }
}

// The buffer runs dry: the decoder's concealment of the packets after the last one plays in their
// place (at most kConcealPackets), then silence; a packet that comes after its concealment played
// is dropped. Concealment is for a dry buffer only: a missing packet with later ones held is
// waited for and skipped as before, and nothing plays before priming.
TEST(JitterBufferPop, ConcealsWhatIsLateWhenDry) {
  ManualClock clock;
  JitterBuffer jb(40, 3, clock.fn());
  const auto conceal = [&](std::uint32_t from) {
    std::vector<std::vector<float>> c;
    for (std::uint32_t k = 0; k < JitterBuffer::kConcealPackets; ++k)
      c.push_back(tagged(1000 + from + k));
    jb.set_concealment(from, c);
  };
  conceal(0);
  EXPECT_EQ(popped_seq(jb), std::nullopt) << "nothing before the first packet";
  for (std::uint32_t s = 0; s < 3; ++s) {
    jb.push(s, tagged(s));
    conceal(s + 1);
  }
  for (std::uint32_t s = 0; s < 3; ++s) EXPECT_EQ(popped_seq(jb), s);
  // Dry: 3, 4, 5 are concealed; then silence is noted.
  for (std::uint32_t s = 3; s < 6; ++s) EXPECT_EQ(popped_seq(jb), 1000 + s);
  EXPECT_EQ(popped_seq(jb), std::nullopt);
  jb.note_underrun(1920);
  EXPECT_EQ(jb.concealed(), 3u);
  EXPECT_EQ(jb.stalls(), 1u);
  // 3 comes late: already concealed, dropped. After the stall playback waits for the target
  // depth (3) again, then 6 plays.
  jb.push(3, tagged(3));
  EXPECT_FALSE(jb.contains(3));
  for (std::uint32_t s = 6; s < 9; ++s) {
    EXPECT_EQ(popped_seq(jb), std::nullopt) << "refilling, " << s - 6 << " held";
    jb.push(s, tagged(s));
    conceal(s + 1);
  }
  EXPECT_EQ(popped_seq(jb), 6u);
  EXPECT_EQ(popped_seq(jb), 7u);
  // A gap with a later packet held: no concealment (it belongs after 10, not 9); skipped once due.
  jb.push(10, tagged(10));
  conceal(11);
  EXPECT_EQ(popped_seq(jb), 8u);
  EXPECT_EQ(popped_seq(jb), std::nullopt);
  clock.now += 20ms;
  EXPECT_EQ(popped_seq(jb), 10u);
  EXPECT_EQ(jb.skipped(), 1u);
  EXPECT_EQ(jb.concealed(), 3u);
}

// Arrivals in bursts (a page or a relay that delivers a few packets at once after a pause, at
// uneven times): the buffer runs low before each burst, so it holds no standing excess. Once it
// has learnt the pattern, nothing is dropped and the player is never starved; dropping there
// would cut the sender's audio and starve the player at the next pause, again and again.
TEST(JitterBufferDepth, UnevenBurstsKeepEveryPacket) {
  ManualClock clock;
  JitterBuffer jb(40, 13, clock.fn());
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause(2, 12);  // packet times without an arrival
  std::uint32_t sent = 0;
  int due = 0;  // packet time of the next burst
  std::vector<std::uint32_t> played;
  std::size_t starved_late = 0, dropped_early = 0;
  for (int tick = 0; tick < 1500; ++tick) {  // 30 s, one pop per 20 ms
    if (tick == due) {
      // Everything sent since the last burst arrives at once.
      while (sent <= static_cast<std::uint32_t>(tick)) jb.push(sent, tagged(sent)), ++sent;
      due = tick + pause(rng);
    }
    const bool primed = jb.primed();
    if (auto s = popped_seq(jb)) {
      played.push_back(*s);
    } else if (primed && tick >= 750) {
      ++starved_late;
    }
    if (tick == 749) dropped_early = jb.dropped();
    clock.now += 20ms;
  }
  EXPECT_EQ(jb.dropped(), dropped_early) << "packets dropped in the last 15 s";
  EXPECT_EQ(starved_late, 0u) << "pops that found nothing in the last 15 s";
  for (std::size_t i = 1; i < played.size(); ++i) ASSERT_GT(played[i], played[i - 1]);
}

// Silence the player filled in while the buffer stood empty leaves the playout off the packet
// grid; the first packet after it gives up that fraction of a packet (whole frames), so the
// playout is behind by whole packets, which the excess drops take back exactly. Silence while
// priming or while a gap is waited on is not a stall and costs nothing.
TEST(JitterBufferPop, AStallsSilenceIsRoundedToWholePackets) {
  ManualClock clock;
  // 8-sample (4-frame) packets whose samples say which packet and which sample they are.
  auto packet = [](std::uint32_t seq) {
    std::vector<float> v(8);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(seq * 100 + i);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> silences;  // samples noted while empty, one note per buffer
    float first;                        // the first sample played after them
  };
  for (const Case& c : {Case{"none", {}, 300}, Case{"three frames", {6}, 306},
                        Case{"two packets and a frame", {16 + 2}, 302},
                        Case{"whole packets", {24}, 300}, Case{"notes add up", {5, 1}, 306}}) {
    SCOPED_TRACE(c.name);
    JitterBuffer jb(40, 3, clock.fn(), 8);
    jb.note_underrun(4);  // before priming: not a stall
    for (std::uint32_t seq = 0; seq < 3; ++seq) jb.push(seq, packet(seq));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(jb.pop());
    ASSERT_EQ(jb.size(), 0u);
    std::size_t silence = 0;
    for (std::size_t n : c.silences) {
      jb.note_underrun(n);
      silence += n;
    }
    // One stall however many buffers it lasted; the silence before priming is not counted.
    EXPECT_EQ(jb.stalls(), c.silences.empty() ? 0u : 1u);
    EXPECT_EQ(jb.silence_samples(), silence);
    jb.push(3, packet(3));
    jb.push(4, packet(4));
    const auto p3 = jb.pop();
    ASSERT_TRUE(p3);
    EXPECT_EQ(p3->front(), c.first);
    EXPECT_EQ(p3->back(), 307.0f);
    const auto p4 = jb.pop();  // the next one is whole
    ASSERT_TRUE(p4);
    EXPECT_EQ(p4->size(), 8u);
    EXPECT_EQ(p4->front(), 400.0f);
  }
  // Waiting on a gap (packets held after the missing one) is not a stall.
  JitterBuffer jb(40, 3, clock.fn(), 8);
  for (std::uint32_t seq = 0; seq < 3; ++seq) jb.push(seq, packet(seq));
  ASSERT_TRUE(jb.pop());
  jb.push(4, packet(4));  // 3 is missing; 1, 2 and 4 held
  ASSERT_TRUE(jb.pop());
  ASSERT_TRUE(jb.pop());
  ASSERT_FALSE(jb.pop());  // 3 not overdue yet, 4 alone does not cover the target
  jb.note_underrun(6);
  EXPECT_EQ(jb.stalls(), 0u);
  EXPECT_EQ(jb.silence_samples(), 0u);
  clock.now += JitterBuffer::kPacketTime;
  const auto p4 = jb.pop();
  ASSERT_TRUE(p4);
  EXPECT_EQ(p4->front(), 400.0f);
}

// Random pushes, pops and clock steps: the invariants that must hold whatever arrives.
TEST(JitterBufferPush, RandomSequencesKeepInvariants) {
  std::mt19937 rng(1234);
  for (int run = 0; run < 50; ++run) {
    ManualClock clock;
    JitterBuffer jb(40, 13, clock.fn());
    std::set<std::uint32_t> pushed;
    std::set<std::uint32_t> played;
    std::optional<std::uint32_t> last;
    bool was_primed = false;
    std::uint32_t base = rng() % 1000;
    for (int step = 0; step < 600; ++step) {
      clock.now += std::chrono::microseconds(rng() % 60000);
      if (rng() % 2) {
        const std::uint32_t seq = base + rng() % 80;
        base += rng() % 3;
        jb.push(seq, tagged(seq));
        pushed.insert(seq);
      } else {
        const auto got = popped_seq(jb);
        if (got) {
          ASSERT_TRUE(pushed.count(*got)) << "played a packet that was never pushed";
          ASSERT_FALSE(played.count(*got)) << "played a packet twice";
          if (last) {
            ASSERT_GT(*got, *last) << "played out of order";
          }
          played.insert(*got);
          last = got;
          ASSERT_EQ(jb.expected(), *got + 1);
        }
      }
      ASSERT_LE(jb.size(), 40u);
      ASSERT_GE(jb.target_depth(), JitterBuffer::kMinDepth);
      ASSERT_LE(jb.target_depth(), JitterBuffer::kMaxDepth);
      ASSERT_LE(jb.interval_count(), 500u);
      if (was_primed) {
        ASSERT_TRUE(jb.primed());
      }
      was_primed = jb.primed();
    }
  }
}

// The output callback's pop copies into room the caller reserved and frees nothing; a packet
// larger than the room is cut to it.
TEST(JitterBufferPop, IntoReservedRoom) {
  ManualClock clock;
  JitterBuffer jb(4, 3, clock.fn(), 8);
  for (std::uint32_t s = 0; s < 4; ++s) jb.push(s, std::vector<float>(6, static_cast<float>(s)));
  std::vector<float> out;
  out.reserve(9);
  const float* storage = out.data();
  EXPECT_TRUE(jb.pop_into(out));
  EXPECT_TRUE(jb.pop_into(out));
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(jb.expected(), 2u);
}

}  // namespace
}  // namespace sorvane
