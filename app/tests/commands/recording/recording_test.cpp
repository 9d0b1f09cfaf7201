#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "bridge/engine_access.hpp"
#include "bridge/poller.hpp"
#include "commands/app_settings/app_settings.hpp"
#include "commands/recording/take_recording.hpp"
#include "commands/session_store/project_store.hpp"
#include "engine/device_backend.hpp"
#include "engine/engine.hpp"
#include "engine/take_finalise.hpp"
#include "engine/virtual_host.hpp"
#include "host_process.hpp"
#include "store_fixture.hpp"

namespace sorvane::test {
namespace {

using nlohmann::json;

TEST(LoopPasses, Plans) {
  struct Case {
    std::uint64_t n, s, a, b;
    std::vector<std::uint64_t> frames, starts;
  };
  const Case cases[] = {
      // The worked example: pre-roll 48000 plus one loop, two loops, then the rest.
      {700000, 0, 48000, 240000, {240000, 192000, 192000, 76000}, {0, 48000, 48000, 48000}},
      // With 10000 frames left over, the last pass is too short to keep.
      {634000, 0, 48000, 240000, {240000, 192000, 192000}, {0, 48000, 48000}},
      // Exactly a tenth of the loop is kept; one frame less is dropped.
      {1000 + 100, 0, 0, 1000, {1000, 100}, {0, 0}},
      {1000 + 99, 0, 0, 1000, {1000}, {0}},
      // A start inside the loop region: no pre-roll, the first pass starts at S.
      {2500, 500, 100, 1100, {1000, 1000, 500}, {500, 100, 100}},
      // A file shorter than a tenth of a loop keeps nothing.
      {50, 0, 0, 1000, {}, {}},
  };
  for (const auto& c : cases) {
    auto passes = plan_loop_passes(c.n, c.s, c.a, c.b);
    std::vector<std::uint64_t> frames, starts;
    std::uint64_t offset = 0;
    for (const auto& p : passes) {
      frames.push_back(p.frames);
      starts.push_back(p.start_frame);
      EXPECT_GE(p.offset, offset);
      offset = p.offset + p.frames;
    }
    EXPECT_EQ(frames, c.frames) << c.n;
    EXPECT_EQ(starts, c.starts) << c.n;
  }
}

class RecordingTest : public StoreTest {
 protected:
  void TearDown() override {
    // start_recording starts a poller; it ends by itself once nothing plays.
    for (int i = 0; i < 400 && live_playhead_pollers(state_) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state_.engine.reset();
    StoreTest::TearDown();
  }

  RecordingResult combined(const fs::path& wav, std::uint64_t frames, std::uint16_t channels,
                           bool loop, std::uint64_t a, std::uint64_t b, std::uint64_t s = 0) {
    write_test_wav(wav, frames, channels);
    RecordingResult r;
    r.loop_active = loop;
    r.loop_start = a;
    r.loop_end = b;
    r.wav_path = wav;
    r.take_id = Uuid::new_v4();
    r.track_id = Uuid::new_v4();
    r.final_frames = frames;
    r.start_frame = s;
    r.channels = channels;
    return r;
  }

  void make_engine() {
    host_ = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
    host_->set_input_source(0, InputSource::constant(0.25f));
    host_->set_input_source(1, InputSource::constant(-0.25f));
    PoisonGuard g(state_.engine_lock);
    state_.engine =
        std::make_unique<AudioEngine>(std::make_unique<DeviceBackend>(host_), EngineConfig{});
  }

  // The project "proj" ("Song", 120 bpm) in a project folder that exists.
  void make_project() {
    fs::create_directories(root() / "music");
    set_project_root((root() / "music").string());
    call_ok("set_manifest_project_info", {{"projectId", "proj"},
                                          {"projectName", "Song"},
                                          {"bpm", 120},
                                          {"timeSig", "4/4"},
                                          {"sampleRate", 48000}});
  }

  std::shared_ptr<VirtualHost> host_;
};

TEST_F(RecordingTest, LoopRecordingIsCutIntoFloatPassFiles) {
  const fs::path wav = root() / "rec" / "combined.wav";
  RecordingResult r = combined(wav, 70000, 2, true, 4800, 24000);  // L = 19200, pre-roll 4800
  const WavData source = read_wav_samples(wav.string());
  ::testing::internal::CaptureStderr();
  RecordingSummary s = summarize_recording(r);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(s.take_id, r.take_id.to_string());
  EXPECT_EQ(s.duration_frames, 70000u);
  EXPECT_EQ(s.wav_path, wav.string());
  EXPECT_FALSE(fs::exists(wav));
  ASSERT_EQ(s.takes.size(), 4u);  // 24000, 19200, 19200, 7600 (>= 1920)
  const std::uint64_t frames[] = {24000, 19200, 19200, 7600};
  const std::uint64_t starts[] = {0, 4800, 4800, 4800};
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const RecordedPass& p = s.takes[i];
    EXPECT_EQ(p.duration_frames, frames[i]);
    EXPECT_EQ(p.start_frame, starts[i]);
    EXPECT_EQ(p.track_id, s.track_id);
    EXPECT_EQ(p.channels, 2u);
    EXPECT_EQ(fs::path(p.wav_path), wav.parent_path() / (p.take_id + ".wav"));
    const std::string bytes = read_file(p.wav_path);
    ASSERT_EQ(bytes.size(), 68 + frames[i] * 2 * 4);
    std::uint16_t format = 0, bits = 0;
    std::memcpy(&format, bytes.data() + 20, 2);
    std::memcpy(&bits, bytes.data() + 34, 2);
    EXPECT_EQ(format, 0xFFFE);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(bytes.substr(60, 4), "data");
    WavData pass = read_wav_samples(p.wav_path);
    EXPECT_EQ(pass.sample_rate, 48000u);
    EXPECT_TRUE(std::equal(pass.samples.begin(), pass.samples.end(),
                           source.samples.begin() + static_cast<std::ptrdiff_t>(offset * 2)));
    offset += frames[i];
    EXPECT_NE(err.find(fmt::format("[recording] loop split: pass {} at offset {}, {} frames, "
                                   "start_frame={}, saved to {}\n",
                                   i + 1, offset - frames[i], frames[i], starts[i], p.wav_path)),
              std::string::npos);
  }
  EXPECT_NE(err.find("[recording] loop split: 4 passes from 70000 total frames\n"),
            std::string::npos);
}

TEST_F(RecordingTest, WhenNotToSplit) {
  struct Case {
    bool loop;
    std::uint64_t a, b, frames, reported;
    const char* logged;
  };
  const Case cases[] = {
      {false, 0, 10000, 50000, 50000, ""},  // no loop
      {true, 700, 700, 50000, 50000, ""},   // empty loop
      {true, 0, 50000, 50000, 50000, ""},   // a loop as long as the take
      // the file is shorter than a tenth of a loop
      {true, 0, 10000, 500, 50000, "[recording] loop split: 0 passes from 50000 total frames\n"},
      // a loop under 100 ms (4800 frames) would cut the take into thousands of files
      {true, 0, 4799, 50000, 50000,
       "[recording] loop region of 4799 frames is shorter than 100 ms: the take is not split\n"},
      {true, 0, 1, 50000, 50000,
       "[recording] loop region of 1 frames is shorter than 100 ms: the take is not split\n"},
  };
  for (const auto& c : cases) {
    const fs::path wav = root() / "rec" / "c.wav";
    RecordingResult r = combined(wav, c.frames, 1, c.loop, c.a, c.b);
    r.final_frames = c.reported;
    ::testing::internal::CaptureStderr();
    RecordingSummary s = summarize_recording(r);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.takes.empty());
    EXPECT_TRUE(fs::exists(wav));
    EXPECT_EQ(err, c.logged);
  }
  RecordingResult r = combined(root() / "rec" / "z.wav", 5000, 1, true, 0, 1000);
  r.channels = 0;
  EXPECT_THROW(
      {
        try {
          summarize_recording(r);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "cannot split loop recording: channels is 0");
          throw;
        }
      },
      std::runtime_error);
  r.channels = 1;
  r.wav_path = root() / "rec" / "missing.wav";
  try {
    summarize_recording(r);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("load combined WAV: invalid WAV file: ", 0), 0u);
  }
}

TEST_F(RecordingTest, WithoutAnEngine) {
  EXPECT_EQ(call_err("start_recording", {{"projectId", "proj"}}), "Audio engine not initialized");
  EXPECT_EQ(live_playhead_pollers(state_), 0);
  EXPECT_EQ(call_err("stop_recording"), "Audio engine not initialized");
  EXPECT_EQ(call_err("start_recording", {{"projectId", ".."}}).rfind("invalid project id", 0), 0u);
}

// The whole road of a take on the virtual host: record, stop, file it, then a new engine gets it
// back on its track from the manifest.
TEST_F(RecordingTest, ATakeOfNoFramesIsRefused) {
  make_engine();
  const Uuid track = Uuid::new_v4();
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track); });
  // Nothing captured, and two blocks that lie wholly within a latency of 10 s.
  for (const std::size_t blocks : {0u, 2u}) {
    call_ok("set_manual_latency", {{"offsetFrames", 480000}});
    call_ok("start_recording", {{"projectId", "proj"}});
    host_->run(blocks);
    EXPECT_EQ(call_err("stop_recording"),
              "recording too short: no audio is left after latency compensation and beat "
              "placement");
    EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
    const fs::path dir = with_engine(state_, [](AudioEngine& e) { return e.recording_dir(); });
    EXPECT_TRUE(fs::is_empty(dir)) << blocks;
  }
}

// A recording another participant's take overtook: the engine stops and nothing of the take is
// left, neither for the page to file nor for a recovery to find.
TEST_F(RecordingTest, ADiscardedRecordingLeavesNothing) {
  make_engine();
  EXPECT_EQ(call_ok("discard_recording"), false);
  const Uuid track = Uuid::new_v4();
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track); });
  call_ok("start_recording", {{"projectId", "proj"}});
  host_->run(40);
  const fs::path dir = with_engine(state_, [](AudioEngine& e) { return e.recording_dir(); });
  EXPECT_FALSE(fs::is_empty(dir));
  EXPECT_EQ(call_ok("discard_recording"), true);
  EXPECT_FALSE(
      with_engine(state_, [](AudioEngine& e) { return e.is_recording() || e.is_playing(); }));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(call_err("stop_recording"), "not recording");
}

TEST_F(RecordingTest, RecordSaveAndReloadOnANewEngine) {
  make_project();
  make_engine();
  const Uuid track = Uuid::new_v4();
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track); });
  EXPECT_EQ(call_err("stop_recording"), "not recording");

  json started = call_ok("start_recording", {{"projectId", "proj"}});
  EXPECT_EQ(started["track_id"], track.to_string());
  EXPECT_EQ(with_engine(state_, [](AudioEngine& e) { return e.recording_dir(); }),
            root() / "music" / "Song");
  host_->run(40);
  json summary = call_ok("stop_recording");
  EXPECT_EQ(summary["take_id"], started["take_id"]);
  EXPECT_TRUE(summary["takes"].empty());
  const std::string wav = summary["wav_path"];
  EXPECT_EQ(fs::path(wav).parent_path(), root() / "music" / "Song");
  ASSERT_TRUE(fs::exists(wav));

  json saved = call_ok("save_local_take", {{"projectId", "proj"},
                                           {"takeId", summary["take_id"]},
                                           {"trackId", summary["track_id"]},
                                           {"wavPath", wav},
                                           {"startFrame", summary["start_frame"]},
                                           {"durationFrames", summary["duration_frames"]},
                                           {"sampleRate", 48000},
                                           {"projectName", "Song"},
                                           {"trackName", "Bass"},
                                           {"trackNumber", 1},
                                           {"bpm", 120},
                                           {"beatsPerBar", 4},
                                           {"channels", summary["channels"]}});
  const std::string filed = saved["wav_path"];
  EXPECT_EQ(fs::path(filed).parent_path(), root() / "music" / "Song" / "Bass");
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_EQ(saved["peaks"].size(), 4000u);
  EXPECT_EQ(call_ok("list_local_take_ids", {{"projectId", "proj"}}),
            json::array({summary["take_id"]}));

  make_engine();  // a new session
  EXPECT_EQ(with_engine(state_, [](AudioEngine& e) { return e.track_count(); }), 0u);
  json loaded = call_ok("load_local_takes", {{"projectId", "proj"}});
  EXPECT_TRUE(loaded["missing"].empty());
  ASSERT_EQ(loaded["takes"].size(), 1u);
  EXPECT_EQ(loaded["takes"][0]["wav_path"], filed);
  EXPECT_EQ(with_engine(state_, [](AudioEngine& e) { return e.track_count(); }), 1u);
}

TEST_F(RecordingTest, ALoopRecordingOnTheEngineComesBackAsPasses) {
  make_engine();
  const Uuid track = Uuid::new_v4();
  with_engine(state_, [&](AudioEngine& e) {
    e.arm_track(track);
    e.set_loop_region(true, 0, 9600);  // 0.2 s loops
  });
  call_ok("start_recording", {{"projectId", "proj"}});
  host_->run(60);  // 30720 frames: three loops and a bit
  json summary = call_ok("stop_recording");
  const std::uint64_t total = summary["duration_frames"];
  ASSERT_GT(total, 9600u);
  EXPECT_FALSE(fs::exists(summary["wav_path"].get<std::string>()));
  ASSERT_GE(summary["takes"].size(), 2u);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < summary["takes"].size(); ++i) {
    const json& pass = summary["takes"][i];
    EXPECT_EQ(pass["track_id"], track.to_string());
    if (i > 0) {
      EXPECT_EQ(pass["start_frame"], 0);
    }
    EXPECT_LE(pass["duration_frames"].get<std::uint64_t>(),
              9600u + summary["start_frame"].get<std::uint64_t>());
    const WavData data = read_wav_samples(pass["wav_path"].get<std::string>());
    EXPECT_EQ(data.samples.size(), pass["duration_frames"].get<std::uint64_t>() * data.channels);
    sum += pass["duration_frames"].get<std::uint64_t>();
  }
  EXPECT_LE(sum, total);
  EXPECT_GE(sum + 960, total);  // only a last pass under a tenth of a loop may be left out
}

// A take recorded through a spawned bridge host on the virtual device, whose input hears its
// output as a microphone hears the speakers, holds the impulse a track played at the timeline
// frame it was played, to the frame: in the take's first period (read ahead just after the
// start's seek), in its second (rendered while the drain thread files its first samples), and
// with a hand-set latency either way, which the device's loopback then has as well.
TEST_F(RecordingTest, ALoopedBackImpulseThroughASpawnedHostLandsOnItsFrame) {
  make_project();
  HostProcess h(std::map<std::string, std::string>{{"SORVANE_AUDIO_HOST", "virtual"}});
  h.call_ok("init_audio_engine", {{"sampleRate", 48000}});
  h.call_ok("set_click_tempo", {{"bpm", 120}, {"numerator", 4}, {"denominator", 4}});
  const std::string played = Uuid::new_v4().to_string(), recorded = Uuid::new_v4().to_string();
  h.call_ok("arm_track", {{"trackId", recorded}});
  struct Case {
    std::uint64_t start, impulse;
    std::int64_t manual;
  };
  const Case cases[] = {
      {30000, 30100, 0},     // the first period of the take
      {30000, 31000, 0},     // the second
      {24000, 40000, 300},   // on the beat, the device 300 frames later than a buffer
      {23700, 40000, -200},  // before the beat, the device 200 frames sooner
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("start={} impulse={} manual={}", c.start, c.impulse, c.manual));
    h.query("input-source",
            {{"channel", 0},
             {"source", {{"kind", "loopback"}, {"tape_channel", 0}, {"delay", c.manual}}}});
    h.call_ok("set_manual_latency", {{"offsetFrames", c.manual}});
    const fs::path wav = root() / "played" / fmt::format("{}.wav", c.impulse);
    {
      fs::create_directories(wav.parent_path());
      auto w = WavWriter::create(wav.string(), WavSpec{1, 48000, 32, WavSampleFormat::Float});
      for (std::uint64_t i = 0; i < 60000; ++i) w.write_f32(i == c.impulse ? 1.0f : 0.0f);
      w.finalize();
    }
    h.call_ok("load_audio_file", {{"trackId", played}, {"filePath", wav.string()}});
    h.call_ok("transport_set_position", {{"frame", c.start}});
    h.call_ok("start_recording", {{"projectId", "proj"}});
    // Until the period that captured the impulse has been played out as well.
    const std::uint64_t heard = c.impulse + 512 + static_cast<std::uint64_t>(c.manual + 512);
    h.next_line([&](const json& j) {
      return j.value("event", "") == "transport-position" &&
             j["payload"]["position_frames"].get<std::uint64_t>() >= heard + 512;
    });
    const json take = h.call_ok("stop_recording");
    const WavData data = read_wav_samples(take["wav_path"].get<std::string>());
    std::vector<std::uint64_t> loud;
    for (std::size_t i = 0; i < data.samples.size(); ++i)
      if (std::fabs(data.samples[i]) > 0.5f) loud.push_back(i);
    ASSERT_EQ(loud.size(), 1u);
    EXPECT_EQ(take["start_frame"].get<std::uint64_t>() + loud[0], c.impulse);
  }
}

}  // namespace
}  // namespace sorvane::test
