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

TEST(JitterBufferDepth, FollowsArrivalStatistics) {
  struct Case {
    std::string name;
    std::vector<double> intervals;
    std::size_t depth;
  };
  const std::vector<Case> cases = {
      // Fewer than 8 intervals: the initial depth stands.
      {"seven steady intervals", std::vector<double>(7, 0.020), 13},
      // Steady 20 ms: ceil(1.0) = 1, raised to 3, from the ninth push on.
      {"eight steady intervals", std::vector<double>(8, 0.020), 3},
      // sd/mean = sqrt(2) = 1.41: ceil(3.83) = 4.
      {"sd 1.41 x mean", spiky(9, 3, 0.060), 4},
      // sd/mean = sqrt(7) = 2.65: ceil(6.29) = 7.
      {"sd 2.65 x mean", spiky(8, 1, 0.160), 7},
      // sd/mean = sqrt(99) = 9.95: ceil(20.9) = 21, held at 20.
      {"sd 9.95 x mean", spiky(100, 1, 2.0), 20},
      // All arrivals at one instant: mean 0 gives the minimum.
      {"zero mean", std::vector<double>(10, 0.0), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(depth_after_intervals(c.intervals), c.depth) << c.name;
  }
}

TEST(JitterBufferDepth, WindowHoldsTheLatest500Intervals) {
  // One 10 s stall followed by 499 steady intervals keeps the depth at its maximum; the 501st
  // interval pushes the stall out of the window and the depth drops to 3.
  std::vector<double> intervals{10.0};
  intervals.insert(intervals.end(), 499, 0.020);
  EXPECT_EQ(depth_after_intervals(intervals), 20u);
  intervals.push_back(0.020);
  EXPECT_EQ(depth_after_intervals(intervals), 3u);
}

TEST(JitterBufferDepth, InitialDepthIsClamped) {
  EXPECT_EQ(JitterBuffer(40, 0).target_depth(), 3u);
  EXPECT_EQ(JitterBuffer(40, 13).target_depth(), 13u);
  EXPECT_EQ(JitterBuffer(40, 100).target_depth(), 20u);
}

// A scripted sequence of pushes and pops against a capacity-40 buffer of initial depth 3.
struct Op {
  enum Kind { Push, Pop } kind;
  std::uint32_t seq;  // Push: the packet; Pop: the packet expected back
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
      {"gap: {11, 12} is waited out",
       3,
       {push(8), push(9), push(11), push(12), pop(8), pop(9), pop_none(), pop_none()},
       10},
      {"gap: {30} is not past 10 + 20",
       3,
       {push(8), push(9), push(30), pop(8), pop(9), pop_none()},
       10},
      {"gap: {31} is skipped to", 3, {push(8), push(9), push(31), pop(8), pop(9), pop(31)}, 32},
      {"a gap filled late plays in order",
       3,
       {push(8), push(9), push(11), pop(8), pop(9), pop_none(), push(10), pop(10), pop(11)},
       12},
      // expected 100, then 95 arrives late: it plays next, and 96 is waited for until the
      // smallest stored number passes 96 + 20.
      {"late packet below expected",
       3,
       {push(97), push(98), push(99), pop(97), pop(98), pop(99), push(95), pop(95), push(116),
        pop_none(), push(117), pop_none()},
       96},
      {"late packet, then skip past 116",
       3,
       {push(97), push(98), push(99), pop(97), pop(98), pop(99), push(95), pop(95), push(117),
        pop(117)},
       118},
      {"never primes again after running empty",
       3,
       {push(0), push(1), push(2), pop(0), pop(1), pop(2), pop_none(), push(3), pop(3)},
       4},
      {"sequence numbers wrap at 2^32",
       3,
       {push(0xFFFFFFFDu), push(0xFFFFFFFEu), push(0xFFFFFFFFu), pop(0xFFFFFFFDu), pop(0xFFFFFFFEu),
        pop(0xFFFFFFFFu), push(0), pop(0)},
       1},
  };
  for (const auto& c : cases) {
    ManualClock clock;  // all pushes at one instant; fewer than 8 intervals keep the depth
    JitterBuffer jb(40, c.depth, clock.fn());
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      const Op& op = c.ops[i];
      if (op.kind == Op::Push) {
        jb.push(op.seq, tagged(op.seq));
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
  // expected stays at the evicted 0, so the first pop skips ahead to the oldest kept packet only
  // through the skip rule: 1 is not past 0 + 20, and nothing plays.
  EXPECT_EQ(jb.expected(), 0u);
  EXPECT_EQ(popped_seq(jb), std::nullopt);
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

// Random pushes, pops and clock steps: the invariants that must hold whatever arrives.
TEST(JitterBufferPush, RandomSequencesKeepInvariants) {
  std::mt19937 rng(1234);
  for (int run = 0; run < 50; ++run) {
    ManualClock clock;
    JitterBuffer jb(40, 13, clock.fn());
    std::set<std::uint32_t> stored;  // what the test pushed and has not seen played or evicted
    bool was_primed = false;
    std::uint32_t base = rng() % 1000;
    for (int step = 0; step < 600; ++step) {
      clock.now += std::chrono::microseconds(rng() % 60000);
      if (rng() % 2) {
        const std::uint32_t seq = base + rng() % 80;
        base += rng() % 3;
        jb.push(seq, tagged(seq));
        stored.insert(seq);
        while (stored.size() > 40) stored.erase(stored.begin());
      } else {
        const auto before = jb.expected();
        const auto got = popped_seq(jb);
        if (got) {
          ASSERT_TRUE(before.has_value());
          ASSERT_TRUE(stored.count(*got)) << "played a packet that was not held";
          // Either the expected packet, or a skip to the oldest held one past the wait window.
          if (*got != *before) {
            ASSERT_EQ(*got, *stored.begin());
            ASSERT_GT(*got, *before + 20);
          }
          stored.erase(*got);
          ASSERT_EQ(jb.expected(), *got + 1);
        }
      }
      ASSERT_EQ(jb.size(), stored.size());
      ASSERT_LE(jb.size(), 40u);
      ASSERT_GE(jb.target_depth(), 3u);
      ASSERT_LE(jb.target_depth(), 20u);
      ASSERT_LE(jb.interval_count(), 500u);
      if (was_primed) {
        ASSERT_TRUE(jb.primed());
      }
      was_primed = jb.primed();
    }
  }
}

}  // namespace
}  // namespace sorvane
