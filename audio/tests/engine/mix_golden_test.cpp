// What the mixer plays and meters, to the bit, over a fixture mix that walks through every path
// of the track loop: stereo, mono and wide takes from their rings (one ring of odd size, so a
// frame straddles its wrap), rings that run short or lag, a flush and a seek, tracks that start
// and end inside a buffer, gain ramps from volume and pan changes, mute and solo, memory tracks,
// a buffer size that is no power of two, an output of three channels, master volume, the click,
// and samples that are NaN, infinite or beyond full scale. The checksum was taken from the plain
// per-frame mixer; a faster mixer must give the same sound and meters.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine_test_util.hpp"

namespace sorvane {
namespace {

using test::Rig;
using test::tid;

// FNV-1a over 32-bit words; every NaN counts as one value (which NaN an addition of two NaNs
// yields is the processor's choice, not the mixer's).
struct Checksum {
  std::uint64_t h = 1469598103934665603ull;
  void word(std::uint32_t w) {
    for (int i = 0; i < 4; ++i) {
      h ^= (w >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
  void f(float v) { word(std::isnan(v) ? 0x7FC00000u : std::bit_cast<std::uint32_t>(v)); }
};

// A deterministic sample source with a few values outside the usual range.
struct Samples {
  std::uint32_t state;
  explicit Samples(std::uint32_t seed) : state(seed) {}
  float next() {
    state = state * 1664525u + 1013904223u;
    const std::uint32_t k = state >> 8;
    switch (k % 997) {
      case 0:
        return std::numeric_limits<float>::quiet_NaN();
      case 1:
        return std::numeric_limits<float>::infinity();
      case 2:
        return -std::numeric_limits<float>::infinity();
      case 3:
        return 3.5f;
      default:
        return static_cast<float>(k % 20001) / 10000.0f - 1.0f;
    }
  }
};

struct Feed {
  SpscProducer producer;
  std::shared_ptr<DiskTrackCells> cells;
  std::uint16_t rc = 2;
  Samples src{1};
  void push_frames(std::size_t frames) {
    for (std::size_t i = 0; i < frames * rc; ++i) {
      if (!producer.push(src.next())) return;
    }
  }
};

// A disk track whose ring holds `ring_frames` frames plus `extra` samples.
TrackMix& add_disk(Rig& r, std::uint8_t id, std::uint16_t channels, std::uint64_t length,
                   std::uint64_t start, Feed& feed, std::uint64_t ring_frames = 96000,
                   std::uint64_t extra = 0) {
  feed.rc = std::min<std::uint16_t>(channels, 2);
  feed.src = Samples(id * 7919u);
  auto [p, c] = SpscRing::create(feed.rc * ring_frames + extra);
  feed.producer = std::move(p);
  feed.cells = std::make_shared<DiskTrackCells>();
  DiskMixSource d;
  d.consumer = std::move(c);
  d.cells = feed.cells;
  d.length_frames = length;
  d.ring_channels = feed.rc;
  TrackMix t;
  t.source = std::move(d);
  t.track_id = tid(id);
  t.start_frame = start;
  t.channels = channels;
  t.prev = prev_gain_slot(r.mix(), t.track_id);
  r.mix().tracks.push_back(std::move(t));
  reserve_meter_room(r.mix(), *r.b.meters);
  return r.mix().tracks.back();
}

std::vector<float> memory_samples(std::uint32_t seed, std::size_t n) {
  Samples s(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = s.next();
  return v;
}

std::uint64_t run_fixture(std::uint16_t out_channels, std::size_t frames) {
  Rig r;
  r.b.channels = out_channels;
  std::vector<Feed> feeds(7);
  add_disk(r, 1, 2, 1u << 30, 0, feeds[0]);
  add_disk(r, 2, 1, 1u << 30, 300, feeds[1]);
  add_disk(r, 3, 4, 40000, 0, feeds[2]);             // wide take: its first two channels play
  add_disk(r, 4, 2, 1u << 30, 0, feeds[3], 500, 1);  // odd ring: a frame straddles the wrap
  add_disk(r, 5, 2, 1u << 30, 1000, feeds[4]);       // its ring runs short now and then
  add_disk(r, 6, 1, 70000, 2000, feeds[5]);
  add_disk(r, 7, 2, 1u << 30, 0, feeds[6]);  // lags: gets its samples late
  r.add_memory(8, memory_samples(99, 2 * 30000), 2, 700);
  r.add_memory(9, memory_samples(98, 20000), 1, 0);
  auto track = [&](std::uint8_t id) -> TrackMix& {
    for (auto& t : r.mix().tracks) {
      if (t.track_id == tid(id)) return t;
    }
    throw std::logic_error("no such track");
  };
  track(1).volume = 0.8f;
  track(2).pan = -0.6f;
  track(3).pan = 0.3f;
  track(4).volume = 0.5f;
  track(6).volume = 1.0f;
  track(8).pan = 1.0f;
  r.mix().master_volume = 0.9f;
  r.play(0);

  Checksum sum;
  std::uint64_t pos = 0;
  for (int n = 0; n < 420; ++n) {
    // Keep the rings fed a buffer ahead, with the exceptions above.
    for (std::size_t k = 0; k < feeds.size(); ++k) {
      std::size_t want = frames;
      if (k == 4 && n % 37 == 5) want = frames / 3;  // runs short
      if (k == 6) want = n % 2 ? 2 * frames : 0;     // lags every other buffer
      if (n == 0) want += frames;
      feeds[k].push_frames(want);
    }
    // Gain changes between buffers: ramps across the next one.
    if (n == 40) track(1).volume = 0.2f;
    if (n == 41) track(2).pan = 0.9f;
    if (n == 60) track(5).mute = true;
    if (n == 75) track(5).mute = false;
    if (n == 90) track(3).solo = true;
    if (n == 96) track(6).solo = true;
    if (n == 120) track(3).solo = track(6).solo = false;
    if (n == 150) track(4).volume = 1.0f;
    if (n == 150) track(9).volume = 0.25f;
    if (n == 200) r.mix().click.enabled = true;
    if (n == 230) r.mix().master_volume = 1.0f;
    if (n == 260) {  // a jump: every disk track seeks, the disk thread's part done by hand
      pos = 5000;
      r.tr().position = pos;
      for (auto& f : feeds) f.cells->request_seek(pos);
    }
    if (n == 262) {
      for (auto& f : feeds) {
        f.cells->flushed_frame.store(pos);  // the file positioned where the transport went
        f.cells->seek_served.store(f.cells->seek_requested.load());
        f.cells->flush_raised.fetch_add(1);
      }
    }
    if (n == 300) track(7).recording = true;
    if (n == 330) track(1).pan = -1.0f;

    std::vector<float> out(frames * out_channels, 0.0f);
    render_output(r.b, out.data(), out.size());
    pos = r.tr().position.load();
    for (float v : out) sum.f(v);
    PoisonGuard g(r.b.meters->mutex);
    for (const auto& m : r.b.meters->state.tracks) {
      sum.f(m.peak_l);
      sum.f(m.peak_r);
    }
  }
  return sum.h;
}

TEST(MixGolden, SoundAndMetersAreUnchanged) {
  // Mute, solo and recording switches fade over one buffer (they were steps before these values).
  // The same on every system and processor: the click's zero crossings are exact zeros (they
  // were the C library's rounding left, 1e-16 at most, which differed between systems).
  EXPECT_EQ(run_fixture(2, 512), 17139016944315664909ull);
  EXPECT_EQ(run_fixture(2, 480), 3368594283534912944ull);
  EXPECT_EQ(run_fixture(3, 512), 9700540227148505001ull);
}

// The meter skips NaN and keeps infinity; a silent buffer reads 0.
TEST(MixGolden, PeaksOfNanAndInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> frames;  // stereo
    float l, r;
  };
  const Case cases[] = {
      {{nan, nan, nan, nan, nan, nan, nan, nan, nan, nan}, 0.0f, 0.0f},
      {{0.5f, nan, nan, -0.25f, nan, nan, nan, nan, nan, nan}, 0.5f, 0.25f},
      {{0.5f, 0.1f, -inf, 0.2f, nan, nan, 0.1f, 0.1f, 0.0f, 0.0f}, inf, 0.2f},
      {{0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, inf}, 0.1f, inf},
  };
  for (const auto& c : cases) {
    Rig r;
    Feed f;
    add_disk(r, 1, 2, 1000, 0, f);
    for (float v : c.frames) f.producer.push(v);
    r.play(0);
    r.render(5);
    PoisonGuard g(r.b.meters->mutex);
    ASSERT_EQ(r.b.meters->state.tracks.size(), 1u);
    EXPECT_EQ(r.b.meters->state.tracks[0].peak_l, c.l);
    EXPECT_EQ(r.b.meters->state.tracks[0].peak_r, c.r);
  }
}

}  // namespace
}  // namespace sorvane
