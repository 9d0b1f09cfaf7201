// The output callback on bare shared blocks: mixing, gains, solo rules, master volume, the
// transport (loop, automatic stop, count-in, punch) and the busy-lock rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "engine_test_util.hpp"

namespace sorvane {
namespace {

using test::HeldLock;
using test::Rig;
using test::tid;

std::vector<float> constant(std::size_t frames, float v, std::uint16_t ch = 1) {
  return std::vector<float>(frames * ch, v);
}

TEST(Mixer, TrackStartsMidBufferAtItsStartFrame) {
  Rig r;
  r.add_memory(1, constant(2000, 1.0f), 1, 1000);
  r.play(512);
  const auto out = r.render();
  for (std::size_t i = 0; i < 512; ++i) {
    const float want = i < 488 ? 0.0f : 1.0f;
    ASSERT_EQ(out[i * 2], want) << i;
    ASSERT_EQ(out[i * 2 + 1], want) << i;
  }
  EXPECT_EQ(r.tr().position.load(), 1024u);
}

TEST(Mixer, PanLawAndChannels) {
  struct Case {
    float volume, pan, l, r;
  };
  const Case cases[] = {
      {0.8f, 0.0f, 0.8f, 0.8f},  {0.8f, -1.0f, 0.8f, 0.0f},  {0.8f, 1.0f, 0.0f, 0.8f},
      {1.0f, -0.5f, 1.0f, 0.5f}, {1.0f, 0.25f, 0.75f, 1.0f},
  };
  for (const auto& c : cases) {
    Rig r;
    auto& t = r.add_memory(1, constant(1000, 1.0f), 1);
    t.volume = c.volume;
    t.pan = c.pan;
    r.play();
    const auto out = r.render();
    EXPECT_FLOAT_EQ(out[100], c.l) << c.pan;
    EXPECT_FLOAT_EQ(out[101], c.r) << c.pan;
  }
  // Stereo plays left/right; four channels sound their first two.
  Rig r;
  r.add_memory(1, {0.1f, 0.2f, 0.9f, 0.9f, 0.1f, 0.2f, 0.9f, 0.9f}, 4);
  r.add_memory(2, {0.01f, 0.02f, 0.01f, 0.02f}, 2);
  r.play();
  const auto out = r.render();
  EXPECT_FLOAT_EQ(out[0], 0.11f);
  EXPECT_FLOAT_EQ(out[1], 0.22f);
  EXPECT_FLOAT_EQ(out[2], 0.11f);
  EXPECT_EQ(out[4], 0.0f);  // the takes have ended
}

TEST(Mixer, GainRampsFromTheLastAudibleBuffer) {
  Rig r;
  auto& t = r.add_memory(1, constant(48000, 1.0f), 1);
  r.play();
  auto out = r.render();
  EXPECT_EQ(out[0], 1.0f);  // heard for the first time: starts at its target, no fade-in
  t.volume = 0.0f;
  out = r.render();
  for (std::size_t i = 0; i < 512; ++i) {
    ASSERT_NEAR(out[i * 2], 1.0f - static_cast<float>(i) / 512.0f, 1e-6f) << i;
  }
  out = r.render();
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1023], 0.0f);

  // Muting ramps the track out; unmuting ramps it in from silence to the new target.
  t.volume = 1.0f;
  r.render();
  t.mute = true;
  out = r.render();
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_NEAR(out[256 * 2], 0.5f, 1e-6f);
  out = r.render();
  EXPECT_EQ(out[0], 0.0f);
  t.mute = false;
  t.volume = 0.5f;
  out = r.render();
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[256 * 2], 0.25f, 1e-6f);

  // The ramp follows i / frames to the bit, also for buffers that are no power of two.
  Rig q;
  auto& u = q.add_memory(1, constant(48000, 1.0f), 1);
  q.play();
  q.render(480);
  u.volume = 0.0f;
  out = q.render(480);
  for (std::size_t i = 0; i < 480; ++i) {
    ASSERT_EQ(out[i * 2], 1.0f - static_cast<float>(i) / 480.0f) << i;
  }
}

TEST(Mixer, MuteSoloRecordingAndStreamOnlyMatrix) {
  struct Flags {
    bool mute, solo, recording;
  };
  struct Case {
    Flags a, b, c;
    bool stream_only;
    float heard;  // sum of the audible tracks' levels: a = 1, b = 10, c = 100
  };
  const Case cases[] = {
      {{false, false, false}, {false, false, false}, {false, false, false}, false, 111},
      {{true, false, false}, {false, false, false}, {false, false, false}, false, 110},
      {{false, true, false}, {false, false, false}, {false, false, false}, false, 1},
      {{false, true, false}, {false, true, false}, {false, false, false}, false, 11},
      {{true, true, false}, {false, false, false}, {false, false, false}, false, 0},
      {{false, false, false}, {false, false, true}, {false, false, false}, false, 101},
      {{false, false, false}, {false, true, true}, {false, false, false}, false, 0},
      {{false, false, false}, {false, false, false}, {false, false, false}, true, 0},
  };
  for (const auto& k : cases) {
    Rig r;
    const Flags* f[] = {&k.a, &k.b, &k.c};
    const float level[] = {1, 10, 100};
    for (int i = 0; i < 3; ++i) {
      auto& t = r.add_memory(static_cast<std::uint8_t>(i + 1), constant(20000, level[i]), 1);
      t.mute = f[i]->mute;
      t.solo = f[i]->solo;
      t.recording = f[i]->recording;
    }
    r.tr().stream_only = k.stream_only;
    r.mix().click.enabled = true;  // silenced by stream-only, else heard only at beat frames
    r.play(10000);                 // between clicks
    const auto out = r.render();
    EXPECT_FLOAT_EQ(out[2], k.heard);
  }
}

// Every switch that silences a track fades it over one buffer like a fader, and switching it back
// fades it in from silence, so no switch is a step in the sound. Its meter drops at once.
TEST(Mixer, SilencingSwitchesRampOutAndBackIn) {
  struct Case {
    const char* name;
    void (*set)(Rig&, TrackMix& heard, TrackMix& other, bool on);
  };
  const Case cases[] = {
      {"mute", [](Rig&, TrackMix& t, TrackMix&, bool on) { t.mute = on; }},
      {"solo elsewhere", [](Rig&, TrackMix&, TrackMix& o, bool on) { o.solo = on; }},
      {"stream only", [](Rig& r, TrackMix&, TrackMix&, bool on) { r.tr().stream_only = on; }},
      {"recording", [](Rig&, TrackMix& t, TrackMix&, bool on) { t.recording = on; }},
  };
  for (const auto& c : cases) {
    Rig r;
    r.add_memory(1, constant(48000, 1.0f), 1);
    r.add_memory(2, {}, 1);  // holds nothing: only its solo matters
    TrackMix& t = r.mix().tracks[0];
    TrackMix& other = r.mix().tracks[1];
    r.play();
    auto out = r.render();
    ASSERT_EQ(out[0], 1.0f) << c.name;
    c.set(r, t, other, true);
    out = r.render();
    for (std::size_t i = 0; i < 512; ++i) {
      ASSERT_NEAR(out[i * 2], 1.0f - static_cast<float>(i) / 512.0f, 1e-6f) << c.name << " " << i;
    }
    EXPECT_EQ(r.b.meters->state.tracks.at(0).peak_l, 0.0f) << c.name;
    out = r.render();
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f) << c.name;
    c.set(r, t, other, false);
    out = r.render();
    for (std::size_t i = 0; i < 512; ++i) {
      ASSERT_NEAR(out[i * 2 + 1], static_cast<float>(i) / 512.0f, 1e-6f) << c.name << " " << i;
    }
    out = r.render();
    EXPECT_EQ(out[0], 1.0f) << c.name;
  }
}

TEST(Mixer, MasterVolumeScalesOnlyWhilePlaying) {
  Rig r;
  r.mix().master_volume = 0.5f;
  r.mix().input_channels = 2;
  r.tr().monitor_active = true;
  const std::vector<float> in(1024, 0.8f);
  r.mix().monitor_buffer.append(in.data(), in.size());
  auto out = r.render();  // stopped: the monitor is heard unscaled
  EXPECT_FLOAT_EQ(out[0], 0.8f);
  EXPECT_FLOAT_EQ(out[1023], 0.8f);
  EXPECT_TRUE(r.mix().monitor_buffer.empty());

  r.add_memory(1, constant(48000, 0.4f), 1);
  r.mix().monitor_buffer.append(in.data(), in.size());
  r.play();
  out = r.render();
  EXPECT_FLOAT_EQ(out[0], (0.4f + 0.8f) * 0.5f);
}

TEST(Mixer, MetersWhileStopped) {
  Rig r;
  auto& mon = r.add_memory(1, constant(10, 1.0f), 1);
  mon.monitor = true;
  r.add_memory(2, constant(10, 1.0f), 1);
  r.mix().input_channels = 1;
  const std::vector<float> in{0.5f, -0.7f, 0.2f};
  r.mix().monitor_buffer.append(in.data(), in.size());
  r.tr().monitor_active = true;
  r.render();
  auto& m = r.b.meters->state.tracks;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_FLOAT_EQ(m[0].peak_l, 0.7f);
  EXPECT_FLOAT_EQ(m[0].peak_r, 0.7f);
  EXPECT_EQ(m[1].peak_l, 0.0f);
  r.tr().monitor_active = false;
  r.render();  // without monitoring the meters fall to zero
  EXPECT_EQ(m[0].peak_l, 0.0f);
  EXPECT_EQ(m.size(), 2u);
}

TEST(Mixer, LoopWrapsAtBufferGranularityAndSeeksDiskTracks) {
  Rig r;
  r.add_memory(1, constant(100000, 1.0f), 1);
  SpscProducer p;
  std::shared_ptr<DiskTrackCells> cells;
  r.add_disk(2, 1, 100000, 0, p, cells);
  r.tr().loop_start = 0;
  r.tr().loop_end = 48000;
  r.tr().loop_enabled = true;
  r.play();
  std::vector<float> out;
  while (r.tr().position.load() != 47616) r.render();
  EXPECT_FALSE(cells->seek_pending());
  out = r.render();
  EXPECT_EQ(out[1022], 1.0f);  // frame 48127 still plays
  EXPECT_EQ(r.tr().position.load(), 0u);
  EXPECT_TRUE(cells->seek_pending());
  EXPECT_EQ(cells->seek_target.load(), 0u);

  // A loop whose start is not before its end is no loop: the automatic stop applies.
  Rig s;
  s.add_memory(1, constant(600, 1.0f), 1);
  s.tr().loop_start = 500;
  s.tr().loop_end = 500;
  s.tr().loop_enabled = true;
  s.play();
  s.render();
  EXPECT_EQ(s.tr().position.load(), 512u);
  s.render();
  EXPECT_EQ(s.tr().position.load(), 600u);
  EXPECT_FALSE(s.tr().playing.load());
}

TEST(Mixer, AutomaticStopConditions) {
  struct Case {
    bool tracks, recording, punch, click, stream_only, stops;
  };
  // Stream-only: a listener's transport follows someone else's recording, which runs on past
  // the takes this engine holds; stopping there would stop the live audio it plays.
  const Case cases[] = {
      {true, false, false, false, false, true}, {false, false, false, false, false, false},
      {true, true, false, false, false, false}, {true, false, true, false, false, false},
      {true, false, false, true, false, false}, {true, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    Rig r;
    if (c.tracks) r.add_memory(1, constant(1000, 1.0f), 1, 200);  // ends at 1200
    r.tr().recording = c.recording;
    r.tr().stream_only = c.stream_only;
    r.tr().punch_enabled = c.punch;
    r.mix().click.enabled = c.click;
    r.play(1000);
    r.render();
    EXPECT_EQ(r.tr().playing.load(), !c.stops);
    EXPECT_EQ(r.tr().position.load(), c.stops ? 1200u : 1512u);
  }
}

TEST(Mixer, BusyMixLockKeepsTimeWhilePlayingAndFreezesCountIn) {
  Rig r;
  r.add_memory(1, constant(48000, 1.0f), 1);
  r.play(1000);
  {
    HeldLock held(r.b.mix->mutex);
    const auto out = r.render();
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(r.tr().position.load(), 1512u);
    r.tr().count_in_remaining = 5000;
    r.render();
    EXPECT_EQ(r.tr().position.load(), 1512u);
    EXPECT_EQ(r.tr().count_in_remaining.load(), 5000u);
  }
  // A poisoned lock counts as busy.
  r.b.mix->mutex.set_poisoned();
  r.tr().count_in_remaining = 0;
  const auto out = r.render();
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(r.tr().position.load(), 2024u);
}

TEST(Mixer, CountInRunsBeforeTheTransportAndOpensCapture) {
  Rig r;
  r.mix().click.count_in_bars = 2;
  r.tr().count_in_remaining = r.mix().click.count_in_length();
  ASSERT_EQ(r.tr().count_in_remaining.load(), 192000u);
  r.tr().stream_only = true;  // count-in clicks sound even so
  r.play(5000);
  auto out = r.render();
  EXPECT_NE(out[2], 0.0f);  // accented click at the count-in's first frame (disabled click)
  EXPECT_EQ(out[2], out[3]);
  EXPECT_EQ(r.tr().count_in_remaining.load(), 192000u - 512u);
  for (int i = 1; i < 375; ++i) {
    r.render();
    ASSERT_EQ(r.tr().position.load(), 5000u);
    ASSERT_EQ(r.mix().capture->load(), i == 374);
  }
  EXPECT_EQ(r.tr().count_in_remaining.load(), 0u);
  r.render();
  EXPECT_EQ(r.tr().position.load(), 5512u);
}

TEST(Mixer, PunchSwitchesCaptureAtItsBuffers) {
  Rig r;
  r.add_memory(1, constant(200000, 0.1f), 1);
  r.tr().punch_in = 48000;
  r.tr().punch_out = 96000;
  r.tr().punch_enabled = true;
  r.tr().recording = true;
  r.play();
  std::uint64_t on_at = 0, off_at = 0;
  while (r.tr().position.load() < 120000) {
    const std::uint64_t pos = r.tr().position.load();
    const bool before = r.mix().capture->load();
    r.render();
    if (!before && r.mix().capture->load()) on_at = pos;
    if (before && !r.mix().capture->load()) off_at = pos;
  }
  EXPECT_EQ(on_at, 47616u);
  EXPECT_EQ(off_at, 95744u);
  EXPECT_FALSE(r.tr().recording.load());
  // Once punched out, a later pass over the region captures nothing.
  r.tr().position = 0;
  while (r.tr().position.load() < 100000) r.render();
  EXPECT_FALSE(r.mix().capture->load());
}

TEST(Mixer, PositionStoredByACommandDuringTheBufferWins) {
  struct Case {
    bool wrap;
    std::uint64_t length;  // 600: the buffer reaches the project end and would stop the transport
  };
  for (const Case c : {Case{false, 1000000}, Case{true, 1000000}, Case{false, 600}}) {
    const bool wrap = c.wrap;
    Rig r;
    SpscProducer p;
    std::shared_ptr<DiskTrackCells> cells;
    r.add_disk(1, 1, c.length, 0, p, cells);
    auto tap = make_stream_tap();
    r.mix().sender_tap = tap;
    r.mix().send_scratch.reserve(1024);
    if (wrap) {
      r.tr().loop_end = 1024;
      r.tr().loop_enabled = true;
    }
    bool caught = false;
    for (int attempt = 0; attempt < 1000 && !caught; ++attempt) {
      r.play(512);
      std::atomic<bool> done{false};
      HeldLock tap_lock(tap->mutex);
      std::thread cb([&] {
        r.render();
        done = true;
      });
      // The callback has read the position once it holds the mix lock and waits for the tap.
      // Probing the lock can make the callback find it busy; then it finishes alone: try again.
      while (!done) {
        if (!r.b.mix->mutex.try_lock()) {
          caught = true;
          break;
        }
        r.b.mix->mutex.unlock();
        std::this_thread::yield();
      }
      if (caught) r.tr().position = 90000;
      tap_lock.release();
      cb.join();
    }
    ASSERT_TRUE(caught);
    EXPECT_EQ(r.tr().position.load(), 90000u);
    EXPECT_FALSE(cells->seek_pending());  // the wrap lost to the command: no seek to the loop start
    EXPECT_TRUE(r.tr().playing.load());   // and so did the automatic stop
  }
}

TEST(Mixer, ReceivedStreamPlaysAcrossBuffers) {
  Rig r;
  auto rx = std::make_shared<ReceiverJitter>(40, 3);
  r.mix().receiver = rx;
  r.mix().rx_staging.reserve(8192);
  r.play();
  auto out = r.render();
  for (float v : out) ASSERT_EQ(v, 0.0f);  // nothing received: nothing added
  EXPECT_TRUE(r.mix().rx_staging.empty());
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    std::vector<float> pkt(1500);
    for (std::size_t i = 0; i < pkt.size(); ++i)
      pkt[i] = static_cast<float>(seq * 1500 + i) * 1e-5f;
    rx->buffer.push(seq, std::move(pkt));
  }
  std::vector<float> heard;
  for (int i = 0; i < 4; ++i) {
    out = r.render();
    heard.insert(heard.end(), out.begin(), out.end());
  }
  for (std::size_t k = 0; k < 4096; ++k) {
    const float want = k < 4500 ? static_cast<float>(k) * 1e-5f : 0.0f;
    ASSERT_FLOAT_EQ(heard[k], want) << k;
  }
  EXPECT_EQ(r.mix().rx_samples_played.load(), 4096u);
  EXPECT_FLOAT_EQ(r.mix().stream_peak.load(), 4095 * 1e-5f);
}

TEST(Mixer, SendMixTakesMonitorBeforeMasterVolume) {
  struct Case {
    bool sender, monitor_active;
    float speakers, sent;
  };
  // track 0.2, monitored input 0.3, master 0.5
  const Case cases[] = {
      {true, false, 0.1f, 0.5f},
      {true, true, 0.25f, 0.5f},
      {false, false, 0.1f, 0.0f},
      {false, true, 0.25f, 0.0f},
  };
  for (const auto& c : cases) {
    Rig r;
    r.add_memory(1, constant(48000, 0.2f), 1);
    r.mix().master_volume = 0.5f;
    r.mix().input_channels = 2;
    const std::vector<float> in(1024, 0.3f);
    r.mix().monitor_buffer.append(in.data(), in.size());
    r.tr().monitor_active = c.monitor_active;
    auto tap = make_stream_tap();
    if (c.sender) {
      r.mix().sender_tap = tap;
      r.mix().send_scratch.reserve(1024);
    }
    r.play();
    const auto out = r.render();
    EXPECT_FLOAT_EQ(out[0], c.speakers);
    if (c.sender) {
      ASSERT_EQ(tap->samples.size(), 1024u);
      EXPECT_FLOAT_EQ(tap->samples[0], c.sent);
    }
    EXPECT_TRUE(r.mix().monitor_buffer.empty());  // consumed, heard or not
  }
}

}  // namespace
}  // namespace sorvane
