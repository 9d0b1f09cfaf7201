/*
 * Exercises a bounded float ring through the pair that create returns, where p only writes and c
 * only reads. The single-threaded tests interleave both ends and compare results, counts and
 * values after each call, so a refused write must leave the contents as they were. The threaded
 * test gives each end to one thread and relies on a known number sequence instead of a model.
 */
#include "engine/spsc_ring.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

// Random operations against a deque model, across capacities small enough that the positions wrap
// (0 .. 2*capacity-1) many times.
TEST(SpscRing, MatchesDequeModelUnderRandomOperations) {
  std::mt19937 rng(1234);
  for (std::uint64_t cap : {1u, 2u, 3u, 7u, 64u}) {
    auto [p, c] = SpscRing::create(cap);
    std::deque<float> model;
    float next = 0.0f;
    for (int step = 0; step < 20000; ++step) {
      switch (rng() % 6) {
        case 0: {
          const bool ok = p.push(next);
          ASSERT_EQ(ok, model.size() < cap);
          if (ok) model.push_back(next);
          // Advances even after a refused push, so a value the ring wrongly kept could not match a
          // later one. At most 20,000 steps of 65 values stay far below 2^24, where a float still
          // holds each integer exactly.
          next += 1.0f;
          break;
        }
        case 1: {
          // Sizes run from 0 to cap + 1, so empty blocks and blocks that can never fit both occur.
          std::vector<float> block(rng() % (cap + 2));
          for (auto& v : block) v = next++;
          const bool ok = p.push_all(block);
          ASSERT_EQ(ok, model.size() + block.size() <= cap);
          if (ok) model.insert(model.end(), block.begin(), block.end());
          break;
        }
        case 2: {
          auto v = c.pop();
          ASSERT_EQ(v.has_value(), !model.empty());
          if (v) {
            ASSERT_EQ(*v, model.front());
            model.pop_front();
          }
          break;
        }
        case 3: {
          // The leading -1 shows that pop_up_to appends: it must survive, which puts the popped
          // samples at out[i + 1].
          std::vector<float> out{-1.0f};
          const std::size_t max = rng() % (cap + 2);
          const std::size_t n = c.pop_up_to(max, out);
          ASSERT_EQ(n, std::min<std::size_t>(max, model.size()));
          ASSERT_EQ(out.size(), n + 1);
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(out[i + 1], model.front());
            model.pop_front();
          }
          break;
        }
        case 4: {
          if (rng() % 8 == 0) {
            c.clear();
            model.clear();
          } else {
            const std::size_t n = c.discard(rng() % (cap + 1));
            for (std::size_t i = 0; i < n; ++i) model.pop_front();
          }
          break;
        }
        default:
          ASSERT_EQ(c.size(), model.size());
          ASSERT_EQ(p.free_space(), cap - model.size());
      }
    }
  }
}

TEST(SpscRing, FullAndEmptyEdges) {
  auto [p, c] = SpscRing::create(4);
  EXPECT_FALSE(c.pop().has_value());
  const float block[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(p.push_all(block, 5));  // larger than the room: nothing stored
  EXPECT_EQ(c.size(), 0u);
  EXPECT_TRUE(p.push_all(block, 4));
  EXPECT_FALSE(p.push(9.0f));
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(*c.pop(), 1.0f);
  EXPECT_TRUE(p.push(9.0f));
  float out[8];
  // After one pop and one push the ring holds 2, 3, 4, 9, so asking for 8 yields 4 with the 9
  // last.
  EXPECT_EQ(c.pop_into(out, 8), 4u);
  EXPECT_EQ(out[3], 9.0f);
  // A ring that has carried many times its capacity still counts right.
  for (int i = 0; i < 1001; ++i) {
    ASSERT_TRUE(p.push(static_cast<float>(i)));
    ASSERT_TRUE(p.push(static_cast<float>(i)));
    ASSERT_EQ(c.size(), 2u);
    ASSERT_EQ(c.discard(2), 2u);
  }
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(p.free_space(), 4u);
}

TEST(SpscRing, ZeroCapacityHoldsNothing) {
  auto [p, c] = SpscRing::create(0);
  EXPECT_FALSE(p.push(1.0f));
  // An empty block needs no room, so it succeeds even here.
  EXPECT_TRUE(p.push_all(nullptr, 0));
  EXPECT_FALSE(c.pop().has_value());
  EXPECT_EQ(c.size(), 0u);
}

// One producer and one consumer thread: every sample arrives once and in order. Run under TSan
// (SORVANE_SANITIZE=thread) to check the orderings.
TEST(SpscRing, TwoThreadStressKeepsOrder) {
  constexpr std::uint32_t kCount = 2'000'000;
  auto [p, c] = SpscRing::create(1000);
  // The init-capture gives the lambda a reference to the structured binding p, which C++17 does
  // not let it capture directly.
  std::thread producer([&p = p] {
    std::uint32_t i = 0;
    float block[37];
    while (i < kCount) {
      if (i % 3 == 0) {
        const std::uint32_t n = std::min<std::uint32_t>(37, kCount - i);
        for (std::uint32_t k = 0; k < n; ++k) block[k] = static_cast<float>((i + k) % 1000000);
        // i moves only on success, so a full ring makes the loop retry the same samples. From 0 a
        // block leads to 37, then single pushes to 39, where the next block starts.
        if (p.push_all(block, n)) i += n;
      } else if (p.push(static_cast<float>(i % 1000000))) {
        ++i;
      }
    }
  });
  std::uint32_t got = 0;
  bool in_order = true;
  std::vector<float> out;
  for (std::uint32_t turn = 0; got < kCount; ++turn) {
    if (turn % 2) {
      out.clear();
      c.pop_up_to(100, out);
      for (float v : out) in_order = in_order && v == static_cast<float>(got++ % 1000000);
    } else if (auto v = c.pop()) {
      in_order = in_order && *v == static_cast<float>(got++ % 1000000);
    }
  }
  // Joined first, so no push can still be running when the size is read.
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(c.size(), 0u);
}

}  // namespace
}  // namespace sorvane
