// The playhead poller against the real engine on the virtual host (manual mode: the test thread
// runs the device periods, the poller runs on its own thread).
#include <gtest/gtest.h>

#include "bridge/poller.hpp"
#include "bridge_harness.hpp"
#include "engine/engine.hpp"

using namespace bridge_test;
using nlohmann::json;

namespace {

// Parses the whole history held by the sink, not just what arrived since the last call, so index 0
// is the first event of the test. A wrong event name is recorded as a failure but the walk goes
// on; a payload that is not valid JSON throws out of the test.
std::vector<json> payloads(const RecordingSink& sink) {
  std::vector<json> out;
  for (const auto& [name, payload] : sink.events()) {
    EXPECT_EQ(name, "transport-position");
    out.push_back(json::parse(payload));
  }
  return out;
}

// Runs device periods until the sink holds n more events (bounded).
bool tick_until_events(Harness& h, std::size_t n) {
  // The target is relative to the count at entry: with 3 events already held and n = 4, the wait
  // ends at 7.
  const std::size_t target = h.sink.count() + n;
  return eventually([&] {
    // Ticking inside the predicate is what moves the engine: in manual mode no device period runs
    // unless the test thread asks for it.
    h.host->tick();
    return h.sink.count() >= target;
  });
}

// Must succeed before a test looks at the end of the event list, since a live poller could still
// append to it.
bool pollers_end(Harness& h) {
  return eventually([&] { return sorvane::live_playhead_pollers(h.state) == 0; });
}

// The poller's last two events both say stopped at the same position. The first may still carry
// levels; the second names the same tracks in the same order with peaks at zero and no recording
// peaks, so meters drop to rest. The ASSERTs leave only this helper, not the calling test.
void expect_closing_pair(const std::vector<json>& ev) {
  ASSERT_GE(ev.size(), 2u);
  const json& last = ev[ev.size() - 1];
  const json& before = ev[ev.size() - 2];
  EXPECT_EQ(before["playing"], false);
  EXPECT_EQ(last["playing"], false);
  EXPECT_EQ(last["position_frames"], before["position_frames"]);
  EXPECT_EQ(last["rec_peaks"], json::array());
  // Equal sizes are required first because the loop indexes both lists with one counter.
  ASSERT_EQ(last["track_meters"].size(), before["track_meters"].size());
  for (std::size_t i = 0; i < last["track_meters"].size(); ++i) {
    EXPECT_EQ(last["track_meters"][i]["track_id"], before["track_meters"][i]["track_id"]);
    EXPECT_EQ(last["track_meters"][i]["peak_l"], 0.0);
    EXPECT_EQ(last["track_meters"][i]["peak_r"], 0.0);
  }
}

}  // namespace

TEST(Poller, EventsWhilePlayingThenTheClosingPair) {
  Harness h;
  h.ok("init_audio_engine", R"({"sampleRate":48000})");
  const std::string wav = h.write_wav("a.wav", 2, 48000, 480000, 0.5f);
  h.ok("load_audio_file", json{{"trackId", kTrack}, {"filePath", wav}}.dump());
  // Capture starts before playback so that the poller's start message falls inside it.
  StderrCapture cap1;
  h.ok("transport_play");
  // Run device periods until an event shows the track's level (the meter list fills once the
  // output callback has rendered the track).
  const auto has_level = [](const json& e) {
    // The size test short-circuits, so element 0 is not touched while the list is empty.
    return e["track_meters"].size() == 1 && e["track_meters"][0]["peak_l"].get<double>() > 0.0;
  };
  const bool level_seen = eventually([&] {
    h.host->tick();
    const auto ev = payloads(h.sink);
    // Five events give the order check below at least four neighbouring pairs to compare.
    return ev.size() >= 5 && std::any_of(ev.begin(), ev.end(), has_level);
  });
  auto ev = payloads(h.sink);
  EXPECT_TRUE(level_seen);
  for (const auto& e : ev) {
    EXPECT_EQ(e["playing"], true);
    for (const auto& m : e["track_meters"]) EXPECT_EQ(m["track_id"], kTrack);
  }
  // Positions never go back while playing.
  for (std::size_t i = 1; i < ev.size(); ++i)
    EXPECT_GE(ev[i]["position_frames"], ev[i - 1]["position_frames"]);

  h.ok("transport_stop");
  ASSERT_TRUE(pollers_end(h));
  const std::string log = cap1.take();
  EXPECT_NE(log.find("[playhead] polling thread started\n"), std::string::npos);
  EXPECT_NE(log.find("[playhead] polling thread ended\n"), std::string::npos);
  ev = payloads(h.sink);
  expect_closing_pair(ev);
  EXPECT_FALSE(h.state.playhead_running.load());
  // The count is taken after the poller has ended; 80 ms without growth shows that nothing follows
  // the closing pair.
  const std::size_t settled = h.sink.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(h.sink.count(), settled);
}

// The transport is never started here, so input monitoring alone is what keeps the poller alive.
TEST(Poller, MonitoringKeepsItRunningUntilSwitchedOff) {
  Harness h;
  h.ok("init_audio_engine", R"({"sampleRate":48000})");
  const std::string id = json{{"trackId", kTrack}}.dump();
  h.ok("arm_track", id);
  h.ok("set_track_input_monitor", json{{"trackId", kTrack}, {"enabled", true}}.dump());
  ASSERT_TRUE(tick_until_events(h, 4));
  for (const auto& e : payloads(h.sink)) EXPECT_EQ(e["playing"], false);
  EXPECT_EQ(sorvane::live_playhead_pollers(h.state), 1);
  // Switching monitoring off does not talk to the poller; it ends at its next cycle.
  h.ok("set_track_input_monitor", json{{"trackId", kTrack}, {"enabled", false}}.dump());
  ASSERT_TRUE(pollers_end(h));
  expect_closing_pair(payloads(h.sink));
}

TEST(Poller, AStormOfRestartsLeavesOnePoller) {
  Harness h;
  h.ok("init_audio_engine", R"({"sampleRate":48000})");
  StderrCapture cap2;
  for (int i = 0; i < 1000; ++i) h.ok("transport_play");
  // Pollers displaced by a later play may take a moment to leave, so the count is awaited instead
  // of read once.
  ASSERT_TRUE(eventually([&] { return sorvane::live_playhead_pollers(h.state) == 1; }));
  EXPECT_TRUE(h.state.playhead_running.load());
  // The survivor keeps reporting while the transport plays.
  ASSERT_TRUE(tick_until_events(h, 5));
  EXPECT_EQ(sorvane::live_playhead_pollers(h.state), 1);
  EXPECT_EQ(payloads(h.sink).back()["playing"], true);
  h.ok("transport_stop");
  ASSERT_TRUE(pollers_end(h));
  cap2.take();
  expect_closing_pair(payloads(h.sink));
  EXPECT_FALSE(h.state.playhead_running.load());
}

TEST(Poller, EngineReplacedWhilePolling) {
  Harness h;
  h.ok("init_audio_engine", R"({"sampleRate":48000})");
  h.ok("transport_play");
  ASSERT_TRUE(tick_until_events(h, 2));
  // A second init swaps the engine with no transport_stop in between. The poller has to notice
  // this itself, and its closing pair then reports position 0 and no tracks.
  h.ok("init_audio_engine", R"({"sampleRate":44100})");
  ASSERT_TRUE(pollers_end(h));
  const auto ev = payloads(h.sink);
  expect_closing_pair(ev);
  EXPECT_EQ(ev.back()["position_frames"], 0);
  EXPECT_EQ(ev.back()["track_meters"], json::array());
}

TEST(Poller, PoisonedSlotEndsItWithoutAClosingEvent) {
  Harness h;
  h.ok("init_audio_engine", R"({"sampleRate":48000})");
  StderrCapture cap3;
  h.ok("transport_play");
  ASSERT_TRUE(tick_until_events(h, 1));
  // The flag is changed while holding the lock, and the lock is then released so that the poller
  // can acquire it and find the poison.
  h.state.engine_lock.lock();
  h.state.engine_lock.set_poisoned();
  h.state.engine_lock.unlock();
  ASSERT_TRUE(pollers_end(h));
  const std::string log = cap3.take();
  EXPECT_NE(log.find("[playhead] engine mutex poisoned: poisoned lock: another task failed "
                     "inside, exiting\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[playhead] polling thread ended\n"), std::string::npos);
  for (const auto& e : payloads(h.sink)) EXPECT_EQ(e["playing"], true);
  // Unlike the stop path, this exit leaves the running flag set.
  EXPECT_TRUE(h.state.playhead_running.load());
  h.state.engine_lock.lock();
  h.state.engine_lock.clear_poison();
  h.state.engine_lock.unlock();
}
