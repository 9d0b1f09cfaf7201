#include "engine/click.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sorvane {
namespace {

// Where the click sounds over a span of timeline frames: the first and last sounding frame of
// each click, and whether it was an accent (told by the frequency: the 1 kHz accent crosses zero
// every 24 frames at 48 kHz, the 800 Hz beat every 30).
struct Burst {
  std::uint64_t first, last;
  bool accent;
};

std::vector<Burst> bursts(const ClickGenerator& c, std::uint64_t from, std::uint64_t frames) {
  std::vector<float> buf(frames * 2, 0.0f);
  c.render(buf.data(), buf.size(), from, 2);
  std::vector<Burst> out;
  for (std::uint64_t i = 0; i < frames; ++i) {
    EXPECT_EQ(buf[i * 2], buf[i * 2 + 1]);
    // Sample 0 of a click is sin(0) = 0, so a click is its run of frames from its start.
    const double spb = 60.0 * c.sample_rate / c.bpm;
    const std::uint64_t t = from + i;
    const std::uint64_t b = static_cast<std::uint64_t>(std::floor(t / spb));
    const std::uint64_t o = static_cast<std::uint64_t>(t - b * spb);
    if (o >= c.click_len) {
      EXPECT_EQ(buf[i * 2], 0.0f) << t;
      continue;
    }
    if (out.empty() || out.back().last + 1 != t) out.push_back({t, t, b % c.beats_per_bar == 0});
    out.back().last = t;
  }
  return out;
}

TEST(Click, DefaultsAtEngineRates) {
  const auto c48 = ClickGenerator::for_rate(48000);
  EXPECT_EQ(c48.click_len, 720u);
  EXPECT_EQ(c48.bpm, 120u);
  EXPECT_EQ(c48.beats_per_bar, 4);
  EXPECT_EQ(c48.count_in_bars, 0);
  EXPECT_FLOAT_EQ(c48.volume, 0.75f);
  EXPECT_FALSE(c48.enabled);
  EXPECT_EQ(ClickGenerator::for_rate(44100).click_len, 661u);
}

TEST(Click, BeatsAndAccentsAt48kHz120Bpm) {
  auto c = ClickGenerator::for_rate(48000);
  c.enabled = true;
  const auto b = bursts(c, 0, 100000);
  ASSERT_EQ(b.size(), 5u);
  const std::uint64_t starts[] = {0, 24000, 48000, 72000, 96000};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(b[i].first, starts[i]);
    EXPECT_EQ(b[i].last, starts[i] + 719);
  }
  // Frequency: first zero crossing after the start (half a period).
  auto half_period = [&](std::uint64_t start) {
    for (std::uint64_t t = start + 1; t < start + 720; ++t) {
      if (c.sample_at(static_cast<double>(t)) < 0.0f) return t - start;
    }
    return std::uint64_t{0};
  };
  EXPECT_NEAR(static_cast<double>(half_period(0)), 24.5,
              1.0);  // 1000 Hz: 24 frames per half period
  EXPECT_NEAR(static_cast<double>(half_period(24000)), 30.5, 1.0);  // 800 Hz: 30 frames
  EXPECT_NEAR(static_cast<double>(half_period(96000)), 24.5,
              1.0);  // the next bar is accented again
}

TEST(Click, LockedToTimelineWhenStartedMidBeat) {
  auto c = ClickGenerator::for_rate(48000);
  c.enabled = true;
  const auto b = bursts(c, 30000, 70000);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].first, 48000u);
  EXPECT_FALSE(b[0].accent);
  EXPECT_EQ(b[2].first, 96000u);
  EXPECT_TRUE(b[2].accent);
}

TEST(Click, FractionalBeatAt44k1Hz110Bpm) {
  auto c = ClickGenerator::for_rate(44100);
  c.bpm = 110;
  c.enabled = true;
  // A beat is 24054.54... frames: beat 1 begins at the first whole frame after it, offset 0.
  EXPECT_EQ(c.sample_at(24054.0), 0.0f);
  const auto b = bursts(c, 24000, 2000);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].first, 24055u);
  EXPECT_EQ(b[0].last, 24055u + 660u);
}

TEST(Click, PeakLevelsFollowVolume) {
  auto c = ClickGenerator::for_rate(48000);
  auto peak = [&](std::uint64_t from) {
    float p = 0.0f;
    for (std::uint64_t t = from; t < from + 720; ++t) p = std::max(p, std::fabs(c.sample_at(t)));
    return p;
  };
  c.volume = 1.0f;
  EXPECT_NEAR(peak(0), 0.476f, 0.001f);
  EXPECT_NEAR(peak(24000), 0.329f, 0.001f);
  c.volume = 0.0f;
  EXPECT_EQ(peak(0), 0.0f);
}

// Every sample of the click at the engine's rates is the decaying sine it should be (to a float's
// precision), and where the sine crosses zero it is exactly 0, not the rounding left of a sine
// of a near multiple of pi, which differed from one system's C library to another's.
TEST(Click, EverySampleIsTheDecayingSineAndItsZerosAreExact) {
  for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
    auto c = ClickGenerator::for_rate(rate);
    c.volume = 1.0f;
    const double spb = 60.0 * rate / c.bpm;
    for (const bool accent : {true, false}) {
      const std::uint64_t beat = accent ? 0 : 1;
      const std::uint64_t freq = accent ? 1000 : 800;
      const double amp = accent ? 0.5 : 0.35;
      const std::uint64_t start = static_cast<std::uint64_t>(std::ceil(beat * spb));
      int zeros = 0;
      for (std::uint32_t o = 0; o < c.click_len; ++o) {
        const float v = c.sample_at(static_cast<double>(start + o));
        if (o * freq * 2 % rate == 0) {
          ASSERT_EQ(v, 0.0f) << rate << " Hz, offset " << o;
          ++zeros;
          continue;
        }
        const double s = static_cast<double>(o) / rate;
        const double want = amp * std::exp(-200.0 * s) * std::sin(2.0 * M_PI * freq * s);
        ASSERT_NEAR(v, want, std::fabs(want) * 0x1p-23) << rate << " Hz, offset " << o;
      }
      EXPECT_GE(zeros, 2) << rate;  // at 44.1 kHz 1 kHz crosses on a frame only every 441
    }
  }
}

TEST(Click, SilentWhenOffOrTempoZeroOrBufferShort) {
  auto c = ClickGenerator::for_rate(48000);
  std::vector<float> buf(1024, 0.0f);
  c.render(buf.data(), buf.size(), 0, 2);  // not enabled
  c.enabled = true;
  c.bpm = 0;
  c.render(buf.data(), buf.size(), 0, 2);
  c.bpm = 120;
  c.render(buf.data(), 1, 0, 2);  // less than one frame
  for (float v : buf) ASSERT_EQ(v, 0.0f);
  // No beats per bar: no accent to place, but the click must still not fail.
  c.beats_per_bar = 0;
  c.render(buf.data(), buf.size(), 0, 2);
  EXPECT_NE(buf[2], 0.0f);
}

TEST(Click, CountInLengths) {
  struct Case {
    std::uint32_t rate, bpm;
    std::uint8_t bars, beats;
    std::uint64_t frames;
  };
  const Case cases[] = {
      {48000, 120, 1, 4, 96000},
      {48000, 120, 2, 4, 192000},
      {44100, 100, 2, 3, 158760},
      {48000, 120, 0, 4, 0},
      {48000, 0, 2, 4, 0},
      {48000, 120, 2, 0, 0},
      {48000, 1, 255, 255, 48000ull * 60 * 65025},
  };
  for (const auto& k : cases) {
    auto c = ClickGenerator::for_rate(k.rate);
    c.bpm = k.bpm;
    c.count_in_bars = k.bars;
    c.beats_per_bar = k.beats;
    EXPECT_EQ(c.count_in_length(), k.frames) << k.rate << " " << k.bpm << " " << int(k.bars);
  }
}

TEST(Click, CountInSoundsWhenDisabledFromItsOwnStart) {
  auto c = ClickGenerator::for_rate(48000);
  c.count_in_bars = 1;
  std::vector<float> buf(96000 * 2, 0.0f);
  c.render_count_in(buf.data(), 96000, 2, 0);
  for (std::uint64_t start : {0u, 24000u, 48000u, 72000u}) {
    float p = 0.0f;
    for (std::uint64_t t = start; t < start + 720; ++t) p = std::max(p, std::fabs(buf[t * 2]));
    EXPECT_GT(p, 0.1f) << start;
    EXPECT_EQ(buf[(start + 720) * 2], 0.0f);
  }
  // The elapsed count-in time drives the phase: 24000 frames in, the next buffer opens on beat 2.
  std::vector<float> later(720 * 2, 0.0f);
  c.render_count_in(later.data(), 720, 2, 24000);
  for (std::size_t i = 0; i < later.size(); ++i) ASSERT_EQ(later[i], buf[24000 * 2 + i]);
}

}  // namespace
}  // namespace sorvane
