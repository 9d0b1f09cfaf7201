// Input monitoring on the manual virtual host: routing, trim, the stopped and playing paths, the
// idle close, failures, and the bounded backlog of the monitor feed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "io_test_util.hpp"

namespace sorvane::test {
namespace {

struct MonitorRig : EngineRig {
  TrackId t = tid(1);
  MonitorRig() {
    host->set_input_source(0, InputSource::constant(0.5f));
    host->set_input_source(1, InputSource::constant(-0.25f));
  }
  // Output tape frame `back` frames before the end, channel ch.
  float out(std::uint16_t ch, std::size_t back = 1) {
    auto tape = host->output_tape_channel(ch);
    return tape.at(tape.size() - back);
  }
  // Plays with no audible source: the click keeps the transport from stopping at the end of an
  // empty project, at volume 0.
  void play_silently() {
    engine->set_click(true);
    engine->set_click_volume(0.0f);
    engine->ensure_output_stream();
    engine->play();
  }
};

TEST(Monitoring, StereoInputIsHeardAtOnceWhileStoppedAndScaledWhilePlaying) {
  MonitorRig r;
  r->set_master_volume(0.5f);
  r->set_track_input_assignment(r.t, InputAssignment::stereo(0, 1));
  r->set_track_input_monitor(r.t, true);
  EXPECT_FALSE(r->input_open());  // not armed yet

  testing::internal::CaptureStderr();
  r->arm_track(r.t);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[engine] opening input stream for monitoring (native_ch=2, routed_ch=2)\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(r->input_open());
  EXPECT_TRUE(r->is_monitoring());
  EXPECT_TRUE(r->output_open());

  r.host->tick();  // the first input block arrives after this period's output
  r.host->tick();
  EXPECT_EQ(r.out(0), 0.5f);  // stopped: not scaled by the master volume
  EXPECT_EQ(r.out(1), -0.25f);
  const auto [meters, peaks] = r->take_meters();
  ASSERT_EQ(meters.size(), 1u);
  EXPECT_EQ(meters[0].peak_l, 0.5f);
  EXPECT_EQ(meters[0].peak_r, 0.25f);

  r.play_silently();
  r.host->run(2);
  EXPECT_EQ(r.out(0), 0.25f);
  EXPECT_EQ(r.out(1), -0.125f);
}

TEST(Monitoring, RoutingAndTrimDecideWhatIsHeard) {
  struct Case {
    InputAssignment input;
    float trim_db;
    int routed;
    float left, right;
  };
  const float g6 = std::pow(10.0f, 6.0f / 20.0f);
  const Case cases[] = {
      {InputAssignment::none(), 0.0f, 0, 0.0f, 0.0f},
      {InputAssignment::mono(3), 0.0f, 1, 0.0f, 0.0f},  // beyond the 2-channel device
      {InputAssignment::mono(1), 6.0f, 1, -0.25f * g6, -0.25f * g6},
      {InputAssignment::stereo(1, 0), -6.0f, 2, -0.25f * std::pow(10.0f, -0.3f),
       0.5f * std::pow(10.0f, -0.3f)},
  };
  for (const Case& c : cases) {
    MonitorRig r;
    r->set_track_input_assignment(r.t, c.input);
    r->set_track_input_trim(r.t, c.trim_db);
    r->set_track_input_monitor(r.t, true);
    testing::internal::CaptureStderr();
    r->arm_track(r.t);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(fmt::format("routed_ch={})", c.routed)), std::string::npos) << log;
    EXPECT_TRUE(r->is_monitoring());
    r.host->run(3);
    EXPECT_FLOAT_EQ(r.out(0), c.left) << c.routed;
    EXPECT_FLOAT_EQ(r.out(1), c.right) << c.routed;
    const auto [meters, peaks] = r->take_meters();
    EXPECT_FLOAT_EQ(meters.at(0).peak_l, std::fabs(c.left));
  }
}

TEST(Monitoring, TrimChangesReachTheRunningStream) {
  MonitorRig r;
  r->set_track_input_monitor(r.t, true);
  r->arm_track(r.t);
  r.host->run(2);
  EXPECT_EQ(r.out(0), 0.5f);
  r->set_track_input_trim(tid(9), 6.0f);  // another track's trim is that track's alone
  r.host->run(2);
  EXPECT_EQ(r.out(0), 0.5f);
  r->set_track_input_trim(r.t, 6.0f);  // the monitored track's reaches its running input
  r.host->run(2);
  EXPECT_NEAR(r.out(0), 0.5f * 1.9953f, 1e-4);
}

TEST(Monitoring, DisarmingTheLastMonitoredTrackClosesTheIdleInput) {
  MonitorRig r;
  r->set_track_input_monitor(r.t, true);
  r->arm_track(r.t);
  r->set_track_input_monitor(r.t, true);  // switched on twice: still one stream
  EXPECT_EQ(r.host->streams_built(D::Input), 1u);
  r.host->run(3);
  r.host->tick(std::nullopt);
  // Leave a block in the feed and a level in the meters.
  ASSERT_GT(r->meters()->state.tracks.at(0).peak_l, 0.0f);

  testing::internal::CaptureStderr();
  r->disarm_track(r.t);
  std::string log = testing::internal::GetCapturedStderr();
  // The disk thread announces its own start whenever it gets to run, which may fall in here.
  const std::string disk_start = "[disk-io] thread started\n";
  if (const auto at = log.find(disk_start); at != std::string::npos)
    log.erase(at, disk_start.size());
  EXPECT_EQ(log, "[engine] closing idle input stream\n");
  EXPECT_FALSE(r->input_open());
  EXPECT_FALSE(r->is_monitoring());
  EXPECT_EQ(r.host->running_streams(D::Input), 0u);
  EXPECT_EQ(r->meters()->state.tracks.at(0).peak_l, 0.0f);
  EXPECT_TRUE(r->mix()->state.monitor_buffer.empty());
  // Nothing left in the feed is heard afterwards.
  r.host->run(2);
  EXPECT_EQ(r.out(0), 0.0f);
}

TEST(Monitoring, AFailedOpenIsLoggedAndRetriedByTheNextChange) {
  MonitorRig r;
  r.host->fail_build(D::Input, "device busy");
  r->set_track_input_monitor(r.t, true);
  testing::internal::CaptureStderr();
  r->arm_track(r.t);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[engine] failed to open input stream for monitoring: stream error: device "
                     "busy\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(r->is_monitoring());
  EXPECT_FALSE(r->input_open());
  r.host->fail_build(D::Input, std::nullopt);
  r->set_track_input_monitor(r.t, true);
  EXPECT_TRUE(r->input_open());
}

TEST(Monitoring, SwitchingOffWhileRecordingKeepsTheInputOpen) {
  MonitorRig r;
  r->set_track_input_monitor(r.t, true);
  r->arm_track(r.t);
  r->ensure_output_stream();
  r->start_recording();
  r->set_track_input_monitor(r.t, false);
  EXPECT_FALSE(r->is_monitoring());
  EXPECT_TRUE(r->input_open());
  EXPECT_EQ(r.host->running_streams(D::Input), 1u);
  r->stop_recording();
  EXPECT_FALSE(r->input_open());  // no armed track monitors any more
}

TEST(Monitoring, ANewAssignmentReopensTheInputWithItsRouting) {
  MonitorRig r;
  r->set_track_input_assignment(r.t, InputAssignment::stereo(0, 1));
  r->set_track_input_monitor(r.t, true);
  r->arm_track(r.t);
  r.host->run(2);
  EXPECT_EQ(r.out(0), 0.5f);
  testing::internal::CaptureStderr();
  r->set_track_input_assignment(r.t, InputAssignment::mono(1));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("(native_ch=2, routed_ch=1)"), std::string::npos) << log;
  EXPECT_EQ(r.host->streams_built(D::Input), 2u);
  EXPECT_EQ(r.host->running_streams(D::Input), 1u);
  r.host->run(2);
  EXPECT_EQ(r.out(0), -0.25f);
  EXPECT_EQ(r.out(1), -0.25f);
}

// The input callback pushes whatever the mix lock is doing, so a buffer in which the output
// callback found the lock busy loses no monitored input.
TEST(Monitoring, NoBlockIsLostWhileTheMixLockIsBusy) {
  MonitorRig r;
  r->set_track_input_assignment(r.t, InputAssignment::mono(2));
  r->set_track_input_monitor(r.t, true);
  r.host->set_devices({{"Out", 0, 2}, {"In", 3, 0}}, 1, 0);
  r.host->set_input_source(2, InputSource::impulses({5 * 512 + 100}, 0.9f));
  r->arm_track(r.t);
  r.host->run(5);
  {
    HeldLock busy(r->mix()->mutex);
    r.host->tick();  // output silent; the impulse's block goes into the feed all the same
  }
  r.host->run(2);
  const auto tape = r.host->output_tape_channel(0);
  std::size_t hits = 0;
  for (float v : tape) hits += v == 0.9f;
  EXPECT_EQ(hits, 1u);
}

// A backlog built up while nothing consumed the feed (the count-in does not play the monitor)
// must not keep the monitor late afterwards.
TEST(Monitoring, BacklogAfterACountInStaysWithinTwoBuffers) {
  for (std::uint32_t bpm : {480u, 960u}) {  // 0.5 s (feed overflows) and 0.25 s of count-in
    MonitorRig r;
    r->set_track_input_assignment(r.t, InputAssignment::stereo(0, 1));
    r->set_track_input_monitor(r.t, true);
    r->arm_track(r.t);
    r->set_click_tempo(bpm, 4, 4);
    r->set_count_in(1);
    r->arm_count_in();
    const std::uint64_t count_in = r->transport()->count_in_remaining.load();
    ASSERT_GT(count_in, 0u);
    const std::uint64_t after = (count_in / 512 + 4) * 512;
    r.host->set_input_source(0, InputSource::impulses({after + 37}, 0.9f));
    r.host->set_input_source(1, InputSource::silence());
    r.play_silently();
    r.host->run(after / 512 + 8);
    ASSERT_EQ(r->transport()->count_in_remaining.load(), 0u);
    const auto tape = r.host->output_tape_channel(0);
    std::uint64_t heard = 0;
    for (std::uint64_t f = after; f < tape.size(); ++f) {
      if (tape[f] > 0.5f) heard = f;
    }
    ASSERT_GT(heard, after) << bpm;
    EXPECT_LE(heard - (after + 37), 2u * 512) << bpm;
    EXPECT_LE(r->mix()->state.monitor_buffer.size(), MonitorBuffer::kCap);
  }
}

TEST(Monitoring, FeedKeepsTheNewestInputAndNeverExceedsTheCap) {
  MonitorBuffer buf;
  auto [w, rd] = make_monitor_feed(1024);
  std::vector<float> block(300);
  for (int i = 0; i < 10; ++i) {  // 3000 samples into a 1024-sample feed nobody reads
    std::fill(block.begin(), block.end(), static_cast<float>(i));
    w.push(block.data(), block.size());
  }
  rd.drain_into(buf, 48000);
  // The overflowed feed is thrown away whole: what arrives next is the newest input.
  EXPECT_TRUE(buf.empty());
  std::fill(block.begin(), block.end(), 42.0f);
  w.push(block.data(), block.size());
  rd.drain_into(buf, 200);
  ASSERT_EQ(buf.size(), 200u);
  EXPECT_EQ(buf[0], 42.0f);
}

}  // namespace
}  // namespace sorvane::test
