// Where a stopped recording lands: the trim and beat table, the exact log line, and end-to-end
// placement of a looped-back impulse to the frame.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "io_test_util.hpp"

namespace sorvane::test {
namespace {

TEST(TakePlacement, TrimAndBeatTable) {
  struct Case {
    std::uint64_t rec_start, latency;
    std::uint32_t bpm;
    std::uint64_t frames;
    std::uint64_t beat, snapped;
    std::int64_t adjust;
    std::uint64_t trim, lead, final_frames;
  };
  // 48 kHz: a beat is 24,000 frames at 120 bpm, one second at bpm 0.
  const Case cases[] = {
      {96000, 512, 120, 48000, 4, 96000, 0, 512, 0, 47488},         // on beat 5
      {96300, 512, 120, 48000, 4, 96000, 300, 212, 0, 47788},       // just after
      {95800, 512, 120, 48000, 4, 96000, -200, 712, 0, 47288},      // just before
      {60000, 512, 120, 48000, 3, 72000, -12000, 12512, 0, 35488},  // halfway: away from zero
      // Started later after the beat than the latency: silence keeps the audio in place.
      {100000, 512, 120, 48000, 4, 96000, 4000, 0, 3488, 51488},
      {70000, 512, 0, 1000, 1, 48000, 22000, 0, 21488, 22488},  // bpm 0: one-second beats
      {96000, 0, 120, 1000, 4, 96000, 0, 0, 0, 1000},           // latency clamped to 0
      {96000, 512, 120, 300, 4, 96000, 0, 300, 0, 0},           // shorter than the trim
      {100000, 512, 120, 0, 4, 96000, 4000, 0, 0, 0},           // nothing captured
      {0, 1512, 120, 2000, 0, 0, 0, 1512, 0, 488},
  };
  for (const Case& c : cases) {
    const TakePlacement p = place_take(c.rec_start, c.latency, c.bpm, 48000, c.frames);
    SCOPED_TRACE(fmt::format("rec_start={} bpm={}", c.rec_start, c.bpm));
    EXPECT_EQ(p.beat, c.beat);
    EXPECT_EQ(p.snapped, c.snapped);
    EXPECT_EQ(p.beat_adjust, c.adjust);
    EXPECT_EQ(p.trim, c.trim);
    EXPECT_EQ(p.lead_silence, c.lead);
    EXPECT_EQ(p.final_frames, c.final_frames);
  }
}

TEST(TakePlacement, ExtremeValuesSaturate) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const TakePlacement p = place_take(max, max, 1, 48000, 10);
  EXPECT_LE(p.trim, 10u);
  EXPECT_EQ(place_take(5, 0, 120, 0, 10).snapped, 0u);  // no rate: no beats
}

// Records a looped-back track for `ticks` periods from `start`, with the given manual latency,
// and returns what stop_recording answered.
struct LoopbackRecording {
  EngineRig rig;
  TempDir dir;
  TrackId played = tid(1), recorded = tid(2);
  RecordingResult result;
  WavData take;
  std::string log;

  // With count_in_bars or a punch region the capture gate opens a buffer boundary ahead of the
  // take's start.
  LoopbackRecording(std::uint64_t start, std::int64_t manual, std::uint64_t impulse_at,
                    std::uint64_t ticks, std::uint8_t count_in_bars = 0,
                    std::optional<std::pair<std::uint64_t, std::uint64_t>> punch = std::nullopt) {
    AudioEngine& e = *rig;
    // The device's own round trip (its buffer) and the latency set by hand, as the engine is told.
    rig.host->set_input_source(0, InputSource::loopback(0, manual));
    e.set_recording_dir(dir.file("takes"));
    e.set_manual_latency(manual);
    e.load_track_file(played, impulse_wav(dir.file("played.wav"), 60000, {impulse_at}), 0);
    e.set_position(start);
    settle_disk_tracks(e, 60000);
    e.set_count_in(count_in_bars);
    if (punch) e.set_punch_region(true, punch->first, punch->second);
    e.arm_track(recorded);
    e.ensure_output_stream();
    e.start_recording();
    // Each period waits until the engine can render it whole (the played track read ahead, the
    // mix free): a loaded machine makes it late, never the silence of an empty read-ahead.
    rig.host->set_every_period(true);
    rig.host->run(ticks);
    testing::internal::CaptureStderr();
    result = e.stop_recording();
    log = testing::internal::GetCapturedStderr();
    take = read_wav_samples(result.wav_path.string());
  }
};

TEST(RecordingPlacement, LoopedBackImpulseLandsOnItsTimelineFrame) {
  constexpr std::uint64_t kImpulse = 40000;
  // On, before and after beat 2 (24,000), and far after it (leading silence).
  for (std::uint64_t start : {24000u, 23700u, 24300u, 30000u}) {
    for (std::int64_t manual : {-600, -100, 1000}) {
      SCOPED_TRACE(fmt::format("start={} manual={}", start, manual));
      const std::uint64_t ticks = (kImpulse + 2048 - start) / 512 + 4;
      LoopbackRecording rec(start, manual, kImpulse, ticks);
      EXPECT_EQ(rec.result.start_frame, 24000u);
      EXPECT_EQ(rec.result.channels, 1);
      EXPECT_EQ(rec.take.channels, 1);
      EXPECT_EQ(rec.result.final_frames, rec.take.samples.size());
      const auto hits = loud_frames(rec.take, 0);
      ASSERT_EQ(hits.size(), 1u) << rec.log;
      EXPECT_EQ(rec.result.start_frame + hits[0], kImpulse) << rec.log;
      EXPECT_NEAR(rec.take.samples[hits[0]], 1.0f, 1e-6);
    }
  }
}

TEST(RecordingPlacement, LateStartIsPaddedNotMovedEarly) {
  LoopbackRecording rec(30000, 0, 31000, 8);
  // 6,000 frames after the beat, 512 of latency: 5,488 frames of silence lead the audio.
  EXPECT_NE(rec.log.find("[engine] recording: rec_start=30000 compensation=512 beat_adjust=6000 "
                         "snapped=beat2 trim=0 final=9584\n"),
            std::string::npos)
      << rec.log;
  ASSERT_EQ(rec.take.samples.size(), 9584u);
  for (std::size_t i = 0; i < 5488 + 512; ++i) ASSERT_EQ(rec.take.samples[i], 0.0f) << i;
  const auto hits = loud_frames(rec.take, 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(24000 + hits[0], 31000u);
}

TEST(RecordingPlacement, StopWritesTheLatencyAndRecordingLines) {
  LoopbackRecording rec(96300, 0, 59000, 4);
  EXPECT_NE(rec.log.find("[engine] latency: device_in=0 buffer=512 manual=0 total=512 frames "
                         "(10.7ms)\n"),
            std::string::npos)
      << rec.log;
  EXPECT_NE(rec.log.find("[engine] recording: rec_start=96300 compensation=512 beat_adjust=300 "
                         "snapped=beat5 trim=212 final=1836\n"),
            std::string::npos)
      << rec.log;
  EXPECT_EQ(rec.result.start_frame, 96000u);
  EXPECT_EQ(rec.result.final_frames, 1836u);
}

TEST(RecordingPlacement, NegativeManualLatencyIsLoggedSigned) {
  LoopbackRecording rec(96000, -1000, 59000, 2);
  EXPECT_NE(rec.log.find("manual=-1000 total=0 frames (0.0ms)"), std::string::npos) << rec.log;
  EXPECT_NE(rec.log.find("beat_adjust=0 snapped=beat5 trim=0 final=1024"), std::string::npos);
}

// The gate opens on a buffer boundary: with the last count-in buffer (playback starts with the
// next one) and with the buffer that crosses punch_in. What it lets through ahead of the take's
// start must not move the audio late.
TEST(RecordingPlacement, CountInAndPunchInTakesLandOnTheirFrames) {
  struct Case {
    const char* what;
    std::uint64_t start;
    std::uint8_t bars;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> punch;
    std::uint64_t ticks, snapped;
  };
  const Case cases[] = {
      {"count-in", 24000, 1, std::nullopt, 188 + 20, 24000},
      {"count-in off the beat", 23900, 1, std::nullopt, 188 + 20, 24000},
      {"punch-in", 24000, 0, std::pair<std::uint64_t, std::uint64_t>{26000, 50000}, 20, 24000},
      {"count-in, then punch-in", 20000, 1, std::pair<std::uint64_t, std::uint64_t>{25000, 50000},
       188 + 30, 24000},
  };
  for (const Case& c : cases) {
    for (std::int64_t manual : {-100, 300}) {
      SCOPED_TRACE(fmt::format("{} manual={}", c.what, manual));
      LoopbackRecording rec(c.start, manual, 30000, c.ticks, c.bars, c.punch);
      EXPECT_EQ(rec.result.start_frame, c.snapped);
      const auto hits = loud_frames(rec.take, 0);
      ASSERT_EQ(hits.size(), 1u) << rec.log;
      EXPECT_EQ(rec.result.start_frame + hits[0], 30000u) << rec.log;
    }
  }
}

}  // namespace
}  // namespace sorvane::test
