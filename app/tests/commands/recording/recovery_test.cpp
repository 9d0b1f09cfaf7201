// Takes of interrupted recordings: a bridge host killed with SIGKILL at each stage of a take's
// life, and captures ended by a full disk, come back at the next load_local_takes of the project.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "bridge/engine_access.hpp"
#include "bridge/poller.hpp"
#include "commands/app_settings/app_settings.hpp"
#include "commands/recording/take_recording.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/session_store_commands.hpp"
#include "commands/session_store/take_recovery.hpp"
#include "engine/capture_file.hpp"
#include "engine/device_backend.hpp"
#include "engine/engine.hpp"
#include "engine/recording_note.hpp"
#include "engine/virtual_host.hpp"
#include "host_process.hpp"
#include "platform/file.hpp"
#include "platform/known_folders.hpp"
#include "platform/paths.hpp"
#include "small_tmpfs.hpp"
#include "store_fixture.hpp"
#include "thread_state.hpp"
#include "util/file_lock.hpp"

namespace sorvane::test {
namespace {

using nlohmann::json;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kStartAt = 96300;  // 300 frames after beat 5 at 120 bpm
constexpr std::uint64_t kBeat = 96000;
constexpr float kLevel = 0.5f;

class RecoveryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    set_project_root((root() / "music").string());
    call_ok("set_manifest_project_info", {{"projectId", "proj"},
                                          {"projectName", "Song"},
                                          {"bpm", 120},
                                          {"timeSig", "4/4"},
                                          {"sampleRate", kRate}});
    // The track has a filed take already: its folder and number name the recovered ones.
    const fs::path first = rec_dir() / "Bass" / "Song_Bass_02_B1.1_T1.wav";
    write_test_wav(first, 4800);
    LocalTake t;
    t.take_id = Uuid::new_v4().to_string();
    t.track_id = track_.to_string();
    t.wav_path = first.string();
    t.duration_frames = 4800;
    t.sample_rate = kRate;
    upsert_local_take("proj", t);
  }
  void TearDown() override {
    set_capture_size_limit_for_test(0);
    for (int i = 0; i < 400 && live_playhead_pollers(state_) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state_.engine.reset();
    StoreTest::TearDown();
  }

  fs::path rec_dir() const { return root() / "music" / "Song"; }

  std::unique_ptr<HostProcess> spawn(const std::string& crash_at = "") {
    std::map<std::string, std::string> env{
        {platform::kUserDataVariable, platform::path_to_utf8(root() / "xdg")},
        {kTempVariable, platform::path_to_utf8(root() / "tmp")},
        {"SORVANE_AUDIO_HOST", "virtual"},
        {"SORVANE_CRASH_AT", crash_at}};
    auto h = std::make_unique<HostProcess>(env);
    h->call_ok("init_audio_engine", {{"sampleRate", kRate}});
    h->query("input-source",
             {{"channel", 0}, {"source", {{"kind", "constant"}, {"value", kLevel}}}});
    h->call_ok("set_click_tempo", {{"bpm", 120}, {"numerator", 4}, {"denominator", 4}});
    h->call_ok("arm_track", {{"trackId", track_.to_string()}});
    return h;
  }

  // Records until `seconds` of input have been captured (the live peaks the page is sent come
  // one per 256 frames); answers the take id.
  std::string record(HostProcess& h, double seconds) {
    h.call_ok("transport_set_position", {{"frame", kStartAt}});
    const json started = h.call_ok("start_recording", {{"projectId", "proj"}});
    keep_recording(h, seconds);
    return started["take_id"];
  }
  // Waits until `seconds` more of input have been captured.
  void keep_recording(HostProcess& h, double seconds) {
    const auto want = static_cast<std::uint64_t>(seconds * kRate) / 256;
    std::uint64_t peaks = 0;
    h.next_line([&](const json& j) {
      if (j.value("event", "") == "transport-position" && j["payload"].contains("rec_peaks"))
        peaks += j["payload"]["rec_peaks"].size();
      return peaks >= want;
    });
  }

  json save_args(const json& pass) const {
    return {{"projectId", "proj"},
            {"takeId", pass["take_id"]},
            {"trackId", pass["track_id"]},
            {"wavPath", pass["wav_path"]},
            {"startFrame", pass["start_frame"]},
            {"durationFrames", pass["duration_frames"]},
            {"sampleRate", kRate},
            {"projectName", "Song"},
            {"trackName", "Bass"},
            {"trackNumber", 2},
            {"bpm", 120},
            {"beatsPerBar", 4},
            {"channels", pass["channels"]}};
  }

  // A new session: an engine of this process loads the project's takes.
  json reopen() { return reopen_project("proj"); }
  json reopen_project(const std::string& project) {
    auto host = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
    {
      PoisonGuard g(state_.engine_lock);
      state_.engine =
          std::make_unique<AudioEngine>(std::make_unique<DeviceBackend>(host), EngineConfig{});
    }
    hosts_.push_back(host);
    return call_ok("load_local_takes", {{"projectId", project}});
  }

  // Every recovered take is in the reply and the manifest once, filed in the track's folder under
  // its musical name, 24-bit, at the beat, holding the input's level; nothing is left at the top
  // of the recordings folder; a second load recovers nothing.
  std::vector<json> expect_recovered(const json& loaded, std::size_t count) {
    EXPECT_EQ(loaded["recovered"].size(), count) << loaded.dump().substr(0, 400);
    std::vector<json> out;
    for (const auto& id : loaded["recovered"]) {
      std::size_t seen = 0;
      for (const auto& t : loaded["takes"]) {
        if (t["take_id"] != id) continue;
        ++seen;
        out.push_back(t);
        const fs::path p = t["wav_path"].get<std::string>();
        EXPECT_EQ(p.parent_path(), rec_dir() / "Bass");
        EXPECT_EQ(p.filename().string().rfind("Song_Bass_02_B", 0), 0u) << p;
        const WavData d = read_wav_samples(p.string());
        EXPECT_EQ(d.samples.size(), t["duration_frames"].get<std::uint64_t>());
        std::size_t off = 0;
        for (float v : d.samples)
          if (std::abs(v - kLevel) > 1e-4f) ++off;
        EXPECT_EQ(off, 0u) << p;
      }
      EXPECT_EQ(seen, 1u) << id;
    }
    for (const auto& e : fs::directory_iterator(rec_dir()))
      EXPECT_TRUE(e.is_directory()) << "left at the top: " << e.path();
    // A second load files nothing more, and still reports them: the page has not queued them.
    EXPECT_EQ(reopen()["recovered"], loaded["recovered"]);
    EXPECT_EQ(load_manifest("proj").takes.size(), 1 + count);
    return out;
  }

  // Frames of the capture file as the kill left it, and those its header had flushed.
  std::pair<std::uint64_t, std::uint64_t> capture_frames(const std::string& take_id) {
    const std::string bytes = read_file(rec_dir() / (take_id + ".capture.wav"));
    std::uint32_t flushed = 0;
    if (bytes.size() >= 44) std::memcpy(&flushed, bytes.data() + 40, 4);
    return {(bytes.size() - 44) / 4, flushed / 4};
  }

  const Uuid track_ = Uuid::new_v4();
  std::vector<std::shared_ptr<VirtualHost>> hosts_;
};

// The latency the host's default buffer makes up, less the 300 frames after the beat.
constexpr std::uint64_t kTrim = 512 - 300;

TEST_F(RecoveryTest, KilledWhileRecordingKeepsEverythingFlushed) {
  std::string take;
  {
    auto h = spawn();
    take = record(*h, 2.5);
    h->kill();
  }
  ASSERT_TRUE(fs::exists(rec_dir() / (take + ".recording")));
  const auto [present, flushed] = capture_frames(take);
  // The header is brought up to date at least once a second of audio: at most about the last
  // second (and the writer's block) is past it.
  EXPECT_GT(flushed, 0u);
  EXPECT_LE(present - flushed, kRate + kRate / 2);
  const auto takes = expect_recovered(reopen(), 1);
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(takes[0]["take_id"], take);
  EXPECT_EQ(takes[0]["start_frame"], kBeat);
  EXPECT_EQ(takes[0]["duration_frames"], present - kTrim);
  EXPECT_GE(present, flushed);
}

TEST_F(RecoveryTest, KilledInsideStopOrBeforeSaveComesBackOnce) {
  // Each point a stop or a save can be cut at; "" kills the host between stop and save.
  for (const std::string point : {"stop:before-take", "stop:take-written", "stop:capture-removed",
                                  "", "save:moved", "save:filed"}) {
    SCOPED_TRACE(point);
    std::string take;
    std::uint64_t stopped_frames = 0;
    {
      auto h = spawn(point);
      take = record(*h, 1.5);
      if (point.rfind("stop:", 0) == 0) {
        h->send("stop_recording", json::object());
        EXPECT_EQ(h->wait_exit(), kKillSignal);
      } else {
        const json summary = h->call_ok("stop_recording");
        stopped_frames = summary["duration_frames"];
        if (point.empty()) {
          h->kill();
        } else {
          h->send("save_local_take", save_args(summary));
          EXPECT_EQ(h->wait_exit(), kKillSignal);
        }
      }
    }
    const auto takes = expect_recovered(reopen(), 1);
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(takes[0]["take_id"], take);
    EXPECT_EQ(takes[0]["start_frame"], kBeat);
    EXPECT_GE(takes[0]["duration_frames"].get<std::uint64_t>(), kRate);
    if (stopped_frames != 0) {
      EXPECT_EQ(takes[0]["duration_frames"], stopped_frames);
    }
    // The next round starts from one filed take again.
    remove_local_take("proj", take);
    fs::remove(takes[0]["wav_path"].get<std::string>());
  }
}

// The first take of a track (none filed for it yet) cut short after its save moved it into the
// track folder keeps the folder and name the page gave it.
TEST_F(RecoveryTest, AFirstTakeKilledAfterItsMoveKeepsItsTrackFolderAndName) {
  const Uuid keys = Uuid::new_v4();
  fs::path placed;
  {
    auto h = spawn("save:moved");
    h->call_ok("disarm_track", {{"trackId", track_.to_string()}});
    h->call_ok("arm_track", {{"trackId", keys.to_string()}});
    record(*h, 1.0);
    const json summary = h->call_ok("stop_recording");
    json args = save_args(summary);
    args["trackName"] = "Keys";
    args["trackNumber"] = 1;
    h->send("save_local_take", args);
    EXPECT_EQ(h->wait_exit(), kKillSignal);
    for (const auto& e : fs::directory_iterator(rec_dir() / "Keys")) placed = e.path();
  }
  ASSERT_EQ(placed.filename().string().rfind("Song_Keys_01_B", 0), 0u) << placed;
  const json loaded = reopen();
  ASSERT_EQ(loaded["recovered"].size(), 1u);
  for (const auto& t : loaded["takes"])
    if (t["take_id"] == loaded["recovered"][0]) {
      EXPECT_EQ(t["wav_path"], placed.string());
    }
  EXPECT_TRUE(fs::exists(placed));
}

TEST_F(RecoveryTest, ALoopRecordingKilledInItsSplitComesBackAsItsPasses) {
  {
    auto h = spawn("split:passes-written");
    h->call_ok("set_loop_region",
               {{"enabled", true}, {"startFrame", kBeat}, {"endFrame", kBeat + kRate}});
    record(*h, 2.5);
    h->send("stop_recording", json::object());
    EXPECT_EQ(h->wait_exit(), kKillSignal);
  }
  const auto passes = expect_recovered(reopen(), 3);  // two whole loops and the rest
  ASSERT_EQ(passes.size(), 3u);
  std::vector<std::uint64_t> frames;
  for (const auto& p : passes) {
    EXPECT_EQ(p["start_frame"], kBeat);  // the recording began inside the loop, at its start
    frames.push_back(p["duration_frames"]);
  }
  std::sort(frames.begin(), frames.end());
  EXPECT_LT(frames[0], kRate);
  EXPECT_EQ(frames[1], kRate);
  EXPECT_EQ(frames[2], kRate);
}

TEST_F(RecoveryTest, ALoopRecordingKilledBeforeItsCaptureWentLeavesNoCaptureBehind) {
  std::string take;
  {
    auto h = spawn("stop:note-written");
    h->call_ok("set_loop_region",
               {{"enabled", true}, {"startFrame", kBeat}, {"endFrame", kBeat + kRate}});
    take = record(*h, 2.5);
    h->send("stop_recording", json::object());
    EXPECT_EQ(h->wait_exit(), kKillSignal);
  }
  ASSERT_TRUE(fs::exists(rec_dir() / (take + ".capture.wav")));
  // expect_recovered also finds nothing left at the top: no capture, note or lock file.
  EXPECT_EQ(expect_recovered(reopen(), 3).size(), 3u);
}

TEST_F(RecoveryTest, ALoopShorterThanAHundredMillisecondsIsNotCut) {
  // Stopped: one take, no passes.
  {
    auto h = spawn();
    h->call_ok("set_loop_region",
               {{"enabled", true}, {"startFrame", kBeat}, {"endFrame", kBeat + 1}});
    record(*h, 0.5);
    const json summary = h->call_ok("stop_recording");
    EXPECT_TRUE(summary["takes"].empty());
    EXPECT_TRUE(fs::exists(summary["wav_path"].get<std::string>()));
    h->call_ok("save_local_take", save_args(summary));
  }
  // Left by a crash with the same region: filed as one take.
  {
    auto h = spawn("stop:note-written");
    h->call_ok("set_loop_region",
               {{"enabled", true}, {"startFrame", kBeat}, {"endFrame", kBeat + kRate / 10 - 1}});
    record(*h, 0.5);
    h->send("stop_recording", json::object());
    EXPECT_EQ(h->wait_exit(), kKillSignal);
  }
  const json loaded = reopen();
  ASSERT_EQ(loaded["recovered"].size(), 1u);
  EXPECT_EQ(load_manifest("proj").takes.size(), 3u);
  for (const auto& e : fs::directory_iterator(rec_dir()))
    EXPECT_TRUE(e.is_directory()) << "left at the top: " << e.path();
}

TEST_F(RecoveryTest, LeftoversThatCannotBeFinishedStayAndARunningRecordingIsLeftAlone) {
  // A note cut short, and a capture whose note names another rate: both stay as they are.
  const std::string a = Uuid::new_v4().to_string(), b = Uuid::new_v4().to_string();
  RecordingNote note;
  note.take_id = b;
  note.project_id = "proj";
  note.track_id = track_.to_string();
  note.sample_rate = 44100;
  const std::string text = format_recording_note(note);
  fs::create_directories(rec_dir());
  write_file(rec_dir() / (a + ".recording"), text.substr(0, text.size() / 2));
  write_recording_note(rec_dir() / (b + ".recording"), note);
  write_test_wav(rec_dir() / (b + ".capture.wav"), 4800, 1, kRate, 32, WavSampleFormat::Float);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(reopen()["recovered"].empty());
  EXPECT_TRUE(reopen()["recovered"].empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const auto& id : {a, b}) {
    EXPECT_TRUE(fs::exists(rec_dir() / (id + ".recording")));
    const std::string line =
        fmt::format("[recovery] leaving {}", (rec_dir() / (id + ".recording")).string());
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "logged twice";
  }
  EXPECT_TRUE(fs::exists(rec_dir() / (b + ".capture.wav")));

  // A recording running in this process is not finished under it.
  fs::remove(rec_dir() / (a + ".recording"));
  fs::remove(rec_dir() / (b + ".recording"));
  reopen();
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track_); });
  const json started = call_ok("start_recording", {{"projectId", "proj"}});
  hosts_.back()->run(20);
  EXPECT_TRUE(call_ok("load_local_takes", {{"projectId", "proj"}})["recovered"].empty());
  EXPECT_TRUE(fs::exists(rec_dir() / (started["take_id"].get<std::string>() + ".recording")));
  hosts_.back()->run(20);
  const json stopped = call_ok("stop_recording");

  // Nor is one stopped here while the page has still to save it: the page's save files it.
  EXPECT_TRUE(call_ok("load_local_takes", {{"projectId", "proj"}})["recovered"].empty());
  const json saved = call_ok("save_local_take", save_args(stopped));
  EXPECT_EQ(saved["take_id"], stopped["take_id"]);
  EXPECT_FALSE(fs::exists(rec_dir() / (started["take_id"].get<std::string>() + ".recording")));
}

// ---- two processes on one data folder -----------------------------------------------------------

TEST_F(RecoveryTest, ASecondHostLeavesARunningRecordingAndAnUnsavedTakeAlone) {
  auto a = spawn();
  auto b = spawn();
  const std::string take = record(*a, 1.0);
  // B opens the project while A records, and again between A's stop and A's save.
  EXPECT_TRUE(b->call_ok("load_local_takes", {{"projectId", "proj"}})["recovered"].empty());
  EXPECT_TRUE(fs::exists(rec_dir() / (take + ".capture.wav")));
  keep_recording(*a, 0.5);
  const json summary = a->call_ok("stop_recording");
  EXPECT_GE(summary["duration_frames"].get<std::uint64_t>(), kRate);
  EXPECT_TRUE(b->call_ok("load_local_takes", {{"projectId", "proj"}})["recovered"].empty());
  const json saved = a->call_ok("save_local_take", save_args(summary));
  EXPECT_EQ(saved["duration_frames"], summary["duration_frames"]);
  const ProjectManifest m = load_manifest("proj");
  ASSERT_EQ(m.takes.size(), 2u);
  EXPECT_EQ(m.takes[1].take_id, take);
  EXPECT_EQ(read_wav_samples(m.takes[1].wav_path).samples.size(),
            summary["duration_frames"].get<std::uint64_t>());
  for (const auto& e : fs::directory_iterator(rec_dir()))
    EXPECT_TRUE(e.is_directory()) << "left at the top: " << e.path();
}

TEST_F(RecoveryTest, ARecordingHostKilledLeavesItsTakeToTheOtherHost) {
  auto b = spawn();
  std::string take;
  {
    auto a = spawn();
    take = record(*a, 1.0);
    EXPECT_TRUE(b->call_ok("load_local_takes", {{"projectId", "proj"}})["recovered"].empty());
    a->kill();  // its lock goes with it
  }
  const json loaded = b->call_ok("load_local_takes", {{"projectId", "proj"}});
  ASSERT_EQ(loaded["recovered"].size(), 1u);
  EXPECT_EQ(loaded["recovered"][0], take);
  EXPECT_EQ(load_manifest("proj").takes.size(), 2u);
}

// Take ids in order, to compare lists whose order does not matter.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The note of a stop cut short after its 24-bit take file was written, for a new take.
RecordingNote take_stage_note(const Uuid& track, std::uint64_t frames) {
  RecordingNote note;
  note.stage = RecordingNote::Stage::Take;
  note.take_id = Uuid::new_v4().to_string();
  note.project_id = "proj";
  note.track_id = track.to_string();
  note.sample_rate = kRate;
  note.frames = frames;
  return note;
}

// Leftovers whose 24-bit take file is complete (a stop that was cut short after writing it).
std::vector<std::string> make_leftovers(const fs::path& dir, const Uuid& track, std::size_t n,
                                        std::uint64_t frames) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) {
    RecordingNote note = take_stage_note(track, frames);
    note.start_frame = kBeat * (i + 1);
    write_test_wav(dir / (note.take_id + ".wav"), frames);
    write_recording_note(recording_note_path(dir, note.take_id), note);
    ids.push_back(note.take_id);
  }
  return ids;
}

// A take file damaged on disk (as a crash of the disk or another program leaves it) costs only its
// own track: the project's other tracks load and play, the take is answered with the reason, and
// a leftover recovered by the same load is still reported for upload.
TEST_F(RecoveryTest, ADamagedTakeFileCostsOnlyItsOwnTrack) {
  const LocalTake damaged = load_manifest("proj").takes[0];
  const std::string bytes = read_file(damaged.wav_path);
  const Uuid keys = Uuid::new_v4(), third = Uuid::new_v4();
  {
    LocalTake k = damaged;
    k.take_id = Uuid::new_v4().to_string();
    k.track_id = keys.to_string();
    k.wav_path = (rec_dir() / "Keys" / "Song_Keys_01_B1.1_T1.wav").string();
    write_test_wav(k.wav_path, 4800);
    upsert_local_take("proj", k);
  }
  struct Case {
    const char* what;
    std::string text;
  };
  std::string junk = bytes, zeroed = bytes;
  junk.replace(0, 16, "not a wave file!");
  zeroed.replace(0, 64, std::string(64, '\0'));
  const Case cases[] = {{"empty", ""},
                        {"a junk header", junk},
                        {"cut at byte 30", bytes.substr(0, 30)},
                        {"64 zeroed header bytes", zeroed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(damaged.wav_path, c.text);
    const std::vector<std::string> left = make_leftovers(rec_dir(), third, 1, kRate / 10);
    const json loaded = reopen();
    EXPECT_EQ(loaded["recovered"], json(left));
    ASSERT_EQ(loaded["unplayable"].size(), 1u) << loaded.dump().substr(0, 400);
    EXPECT_EQ(loaded["unplayable"][0]["take_id"], damaged.take_id);
    EXPECT_EQ(loaded["unplayable"][0]["track_id"], damaged.track_id);
    EXPECT_FALSE(loaded["unplayable"][0]["error"].get<std::string>().empty());
    EXPECT_TRUE(loaded["missing"].empty());
    // The keys take and the recovered one play; the damaged take stays filed.
    EXPECT_EQ(with_engine(state_, [](AudioEngine& e) { return e.track_count(); }), 2u);
    EXPECT_EQ(loaded["takes"].size(), load_manifest("proj").takes.size());
    forget_reported_take("proj", left[0]);
  }
}

TEST_F(RecoveryTest, TwoHostsRecoveringAtOnceFileEveryLeftoverOnceAndReportItOnce) {
  const std::vector<std::string> ids = make_leftovers(rec_dir(), track_, 20, kRate / 10);
  auto a = spawn();
  auto b = spawn();
  const int ia = a->send("load_local_takes", {{"projectId", "proj"}});
  const int ib = b->send("load_local_takes", {{"projectId", "proj"}});
  const json ra = a->next_line([&](const json& j) { return j.value("id", 0) == ia; });
  const json rb = b->next_line([&](const json& j) { return j.value("id", 0) == ib; });
  ASSERT_TRUE(ra.value("ok", false)) << ra.dump().substr(0, 300);
  ASSERT_TRUE(rb.value("ok", false)) << rb.dump().substr(0, 300);
  std::map<std::string, int> reported;
  for (const auto& r : {ra, rb})
    for (const auto& id : r["value"]["recovered"]) ++reported[id.get<std::string>()];
  EXPECT_EQ(reported.size(), ids.size());
  for (const auto& id : ids) EXPECT_EQ(reported[id], 1) << id;
  const ProjectManifest m = load_manifest("proj");
  EXPECT_EQ(m.takes.size(), 1 + ids.size());
  for (const auto& id : ids)
    EXPECT_EQ(std::count_if(m.takes.begin(), m.takes.end(),
                            [&](const LocalTake& t) { return t.take_id == id; }),
              1)
        << id;
  for (const auto& e : fs::directory_iterator(rec_dir()))
    EXPECT_TRUE(e.is_directory()) << "left at the top: " << e.path();
}

TEST_F(RecoveryTest, WhatWasFiledStaysReportedUntilItsUploadIsQueued) {
  const std::vector<std::string> ids = make_leftovers(rec_dir(), track_, 2, kRate / 10);
  {
    // Killed after the manifest was written, before the reply.
    auto h = spawn("recovery:filed");
    h->send("load_local_takes", {{"projectId", "proj"}});
    EXPECT_EQ(h->wait_exit(), kKillSignal);
  }
  EXPECT_EQ(load_manifest("proj").takes.size(), 3u);
  EXPECT_EQ(sorted(reopen()["recovered"]), sorted(ids));
  // The page's queue sends the first one up (the server is not there: the report goes anyway).
  std::string wav;
  for (const auto& t : load_manifest("proj").takes)
    if (t.take_id == ids[0]) wav = t.wav_path;
  call("upload_take_opus", {{"takeId", ids[0]},
                            {"trackId", track_.to_string()},
                            {"projectId", "proj"},
                            {"wavPath", wav},
                            {"apiUrl", "http://127.0.0.1:9"},
                            {"authToken", "t"},
                            {"sampleRate", kRate}});
  EXPECT_EQ(reopen()["recovered"], json::array({ids[1]}));
}

TEST_F(RecoveryTest, AHostKilledWhileFilingUnderTheManifestLockLeavesEveryLeftoverToTheNext) {
  // Killed holding the manifest lock of every process on the data folder: with the takes moved
  // into their track folder and nothing reported yet, and with the report written but not the
  // manifest.
  for (const std::string point : {"save:moved", "recovery:reported"}) {
    SCOPED_TRACE(point);
    const std::vector<std::string> ids = make_leftovers(rec_dir(), track_, 3, kRate / 10);
    {
      auto h = spawn(point);
      h->send("load_local_takes", {{"projectId", "proj"}});
      EXPECT_EQ(h->wait_exit(), kKillSignal);
    }
    EXPECT_EQ(load_manifest("proj").takes.size(), 1u);
    // Its lock went with it.
    EXPECT_TRUE(FileLock::acquire(data_dir() / "manifests.lock", false).held());
    EXPECT_EQ(sorted(reopen()["recovered"]), sorted(ids));
    const ProjectManifest m = load_manifest("proj");
    ASSERT_EQ(m.takes.size(), 1 + ids.size());
    for (const auto& id : ids) {
      const auto it = std::find_if(m.takes.begin(), m.takes.end(),
                                   [&](const LocalTake& t) { return t.take_id == id; });
      ASSERT_NE(it, m.takes.end()) << id;
      EXPECT_EQ(fs::path(it->wav_path).parent_path(), rec_dir() / "Bass");
      EXPECT_EQ(read_wav_samples(it->wav_path).samples.size(), kRate / 10);
    }
    for (const auto& e : fs::directory_iterator(rec_dir()))
      EXPECT_TRUE(e.is_directory()) << "left at the top: " << e.path();
    // The next round starts from one filed take again.
    for (const auto& id : ids) remove_local_take("proj", id);
  }
}

TEST_F(RecoveryTest, AFullDataFolderFilesNoLeftoverUnreportedAndTheNextLoadFilesThem) {
  // The data folder as it is (settings, the manifest with its one take), on a file system with
  // room for the manifest of three takes and their peaks.
  const fs::path before = root() / "data-before";
  fs::copy(data_dir(), before, fs::copy_options::recursive);
  SmallTmpfs data(data_dir(), 2 << 20);
  if (!data.mounted()) GTEST_SKIP() << data.why_not();
  fs::copy(before, data_dir(), fs::copy_options::recursive);
  const std::vector<std::string> ids = make_leftovers(rec_dir(), track_, 2, kRate / 10);
  std::map<std::string, std::string> takes_before;
  for (const auto& id : ids) takes_before[id] = read_file(rec_dir() / (id + ".wav"));
  data.fill();
  // The report cannot be written: nothing is filed, every leftover stays as it was, and why is
  // logged.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(reopen()["recovered"].empty());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(load_manifest("proj").takes.size(), 1u);
  EXPECT_FALSE(fs::exists(data_dir() / "proj.recovered"));
  EXPECT_FALSE(fs::exists(data_dir() / "proj.recovered.tmp"));
  for (const auto& id : ids) {
    EXPECT_NE(log.find("[recovery] leaving " + recording_note_path(rec_dir(), id).string() +
                       " as it is: write tmp: No space left on device"),
              std::string::npos)
        << log;
    EXPECT_TRUE(fs::exists(recording_note_path(rec_dir(), id))) << id;
    EXPECT_EQ(read_file(rec_dir() / (id + ".wav")), takes_before[id]) << id;
  }
  data.unfill();
  EXPECT_EQ(sorted(reopen()["recovered"]), sorted(ids));
  EXPECT_EQ(load_manifest("proj").takes.size(), 1 + ids.size());
}

// A load that recovers leftovers holds back only what needs its tracks or its takes: while its
// recovery waits for the manifest lock (held here, as a change from another window holds it),
// get_transport_state answers at once and no track is loaded yet; a transport_play called then
// is queued behind the load (its caller goes on), and when it runs the recovered takes are
// loaded; a store command called meanwhile lists them.
TEST_F(RecoveryTest, ARecoveringLoadHoldsBackOnlyWhatNeedsItsTracksOrTakes) {
  const Uuid other = Uuid::new_v4();
  std::vector<std::string> ids = make_leftovers(rec_dir(), track_, 4, kRate / 10);
  for (auto& id : make_leftovers(rec_dir(), other, 3, kRate / 10)) ids.push_back(id);
  auto host = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
  {
    PoisonGuard g(state_.engine_lock);
    state_.engine =
        std::make_unique<AudioEngine>(std::make_unique<DeviceBackend>(host), EngineConfig{});
  }
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  std::atomic<int> answers_posted{0};
  Dispatcher d(build_command_table(), ctx_, [&](std::function<void()> f) {
    std::lock_guard lock(mu);
    posted.push_back(std::move(f));
    ++answers_posted;
  });
  auto drain = [&] {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(posted);
    }
    for (auto& f : now) f();
  };
  auto loaded_tracks = [&] {
    return with_engine(state_, [](AudioEngine& e) { return e.track_count(); });
  };

  std::promise<void> locked;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  std::thread holder([&] {
    with_manifest_lock([&] {
      locked.set_value();
      // Only a failure ever gets this far without go (a held-back command never answering).
      gone.wait_for(std::chrono::minutes(2));
    });
  });
  struct Join {
    std::promise<void>& go;
    std::thread& t;
    ~Join() {
      try {
        go.set_value();
      } catch (const std::future_error&) {
      }
      t.join();
    }
  } join{go, holder};
  locked.get_future().wait();

  std::optional<Reply> loaded, listed, state;
  d.invoke("load_local_takes", json{{"projectId", "proj"}}.dump(),
           [&](Reply r) { loaded = std::move(r); });
  d.invoke("list_local_take_ids", json{{"projectId", "proj"}}.dump(),
           [&](Reply r) { listed = std::move(r); });
  d.invoke("get_transport_state", "{}", [&](Reply r) { state = std::move(r); });
  ASSERT_TRUE(state.has_value());  // answered before invoke returned
  EXPECT_TRUE(state->ok) << state->body;
  EXPECT_EQ(answers_posted.load(), 0);
  EXPECT_EQ(loaded_tracks(), 0u);

  // The play is queued behind the load, so the caller goes on at once; when it has run, the
  // recovered takes are loaded and the transport plays.
  std::optional<Reply> played;
  std::size_t tracks_when_played = 0;
  bool playing = false;
  d.invoke("transport_play", "{}", [&](Reply r) {
    tracks_when_played = loaded_tracks();
    playing = with_engine(state_, [](AudioEngine& e) { return e.is_playing(); });
    played = std::move(r);
  });
  EXPECT_FALSE(played.has_value());
  go.set_value();
  while (!(loaded && listed && played)) {
    drain();
    std::this_thread::yield();
  }
  EXPECT_TRUE(played->ok) << played->body;
  EXPECT_EQ(tracks_when_played, 2u);
  EXPECT_TRUE(playing);

  ASSERT_TRUE(loaded->ok) << loaded->body;
  std::vector<std::string> recovered = json::parse(loaded->body)["recovered"];
  ASSERT_TRUE(listed->ok) << listed->body;
  std::vector<std::string> in_list = json::parse(listed->body);
  std::sort(ids.begin(), ids.end());
  std::sort(recovered.begin(), recovered.end());
  EXPECT_EQ(recovered, ids);
  for (const auto& id : ids)
    EXPECT_NE(std::find(in_list.begin(), in_list.end(), id), in_list.end()) << id;
  d.shutdown();
  release_native_state(state_);  // the playing transport's poller stops before the engine goes
}

// A load's reply (every take's peaks) is written after its work, apart from the commands that
// follow it: while the reply of a recovering load is still being handed to the page (its
// responder, held here until they have answered, as a slow page holds the writing), a play and a
// store command called after the load run and answer, in their order behind it (the play finds
// the recovered takes loaded, the listing lists them). The dispatcher answers on the threads that
// ran the calls, as the application's does.
TEST_F(RecoveryTest, ALoadsReplyIsWrittenWhileTheCommandsAfterItRun) {
  std::vector<std::string> ids = make_leftovers(rec_dir(), track_, 3, kRate / 10);
  auto host = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
  {
    PoisonGuard g(state_.engine_lock);
    state_.engine =
        std::make_unique<AudioEngine>(std::make_unique<DeviceBackend>(host), EngineConfig{});
  }
  Dispatcher d(build_command_table(), ctx_, {});
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;
  std::optional<Reply> loaded, listed, played;
  bool others_answered_while_writing = false;
  std::size_t tracks_when_played = 0;
  auto others_answered = [&] { return listed.has_value() && played.has_value(); };
  d.invoke("load_local_takes", json{{"projectId", "proj"}}.dump(), [&](Reply r) {
    std::unique_lock lock(mu);
    writing = true;
    cv.notify_all();
    // Failsafe only: a dispatcher that keeps the others behind this reply never gets them.
    others_answered_while_writing = cv.wait_for(lock, std::chrono::seconds(30), others_answered);
    loaded = std::move(r);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return writing; });
  }
  d.invoke("list_local_take_ids", json{{"projectId", "proj"}}.dump(), [&](Reply r) {
    std::lock_guard lock(mu);
    listed = std::move(r);
    cv.notify_all();
  });
  d.invoke("transport_play", "{}", [&](Reply r) {
    const std::size_t tracks = with_engine(state_, [](AudioEngine& e) { return e.track_count(); });
    std::lock_guard lock(mu);
    tracks_when_played = tracks;
    played = std::move(r);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return loaded.has_value(); });
  }
  EXPECT_TRUE(others_answered_while_writing);
  ASSERT_TRUE(played->ok) << played->body;
  EXPECT_EQ(tracks_when_played, 1u);
  ASSERT_TRUE(loaded->ok) << loaded->body;
  std::vector<std::string> recovered = json::parse(loaded->body)["recovered"];
  ASSERT_TRUE(listed->ok) << listed->body;
  std::vector<std::string> in_list = json::parse(listed->body);
  EXPECT_EQ(sorted(recovered), sorted(ids));
  for (const auto& id : ids)
    EXPECT_NE(std::find(in_list.begin(), in_list.end(), id), in_list.end()) << id;
  d.shutdown();
  release_native_state(state_);
}

// The spawned host goes on taking commands while a load's large reply is still on its way out: its
// reader here reads only the reply's first few KiB (the pipe is full behind them), and a store
// command sent then still runs (its change is seen in the manifest); both answers then arrive, the
// reply whole.
TEST_F(RecoveryTest, TheHostTakesCommandsWhileALargeReplyIsStillBeingWritten) {
  {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    ProjectManifest m = load_manifest("proj");
    for (int i = 0; i < 12; ++i) {
      LocalTake t = m.takes.front();
      t.take_id = Uuid::new_v4().to_string();
      for (auto* list : {&t.peaks, &t.peaks_l, &t.peaks_r}) {
        list->resize(20000);
        for (auto& x : *list) x = d(rng);
      }
      m.takes.push_back(std::move(t));
    }
    save_manifest("proj", m);
  }
  auto h = spawn();
  const int load = h->send("load_local_takes", {{"projectId", "proj"}});
  h->wait_answer_begun(load);
  const int rename = h->send("set_manifest_project_info", {{"projectId", "proj"},
                                                           {"projectName", "Renamed"},
                                                           {"bpm", 120},
                                                           {"timeSig", "4/4"},
                                                           {"sampleRate", kRate}});
  // Failsafe only: a host whose loop is held by the reply never gets to the rename.
  const auto failsafe = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (load_manifest("proj").project_name != "Renamed" &&
         std::chrono::steady_clock::now() < failsafe)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(load_manifest("proj").project_name, "Renamed");
  // Answers come by id, the rename's perhaps first.
  std::map<int, json> answers;
  while (answers.size() < 2) {
    json a = h->next_line([](const json& j) { return j.contains("id"); });
    const int id = a["id"];
    answers[id] = std::move(a);
  }
  ASSERT_EQ(answers[load]["ok"], true) << answers[load].dump().substr(0, 300);
  EXPECT_EQ(answers[load]["value"]["takes"].size(), 13u);
  EXPECT_EQ(answers[rename]["ok"], true);
  h->close_input();
  EXPECT_EQ(h->wait_exit(), 0);
}

// The lock that tells other processes a filer of recovered takes still runs: its file goes when
// the host ends in order, stays after a SIGKILL (the next process that looks finds its filer gone
// and removes it), and a lock file removed by its holder while another waits on it lets in one
// holder at a time, on the file the path names.
TEST_F(RecoveryTest, InstanceLockFilesGoWithTheirLocks) {
  auto instance_locks = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(data_dir()))
      if (e.path().string().ends_with(".instance.lock")) found.push_back(e.path());
    return found;
  };
  make_leftovers(rec_dir(), track_, 1, kRate / 10);
  {
    auto h = spawn();
    EXPECT_EQ(h->call_ok("load_local_takes", {{"projectId", "proj"}})["recovered"].size(), 1u);
    EXPECT_EQ(instance_locks().size(), 1u);
    h->close_input();
    EXPECT_EQ(h->wait_exit(), 0);
  }
  EXPECT_TRUE(instance_locks().empty());
  make_leftovers(rec_dir(), track_, 1, kRate / 10);
  {
    auto h = spawn();
    h->call_ok("load_local_takes", {{"projectId", "proj"}});
    h->kill();
  }
  const std::vector<fs::path> left = instance_locks();
  ASSERT_EQ(left.size(), 1u);
  reopen();  // reports the killed host's take, and finds its filer gone
  EXPECT_TRUE(instance_locks().empty());

  FileLock first = FileLock::acquire(left[0], false);
  ASSERT_TRUE(first.held());
  std::atomic<long> waiter_tid{0};
  std::atomic<bool> got{false};
  std::promise<void> let_go;
  std::thread waiter([&] {
    waiter_tid = this_thread_id();
    FileLock second = FileLock::acquire(left[0], true);
    EXPECT_TRUE(second.held());
    got = true;
    let_go.get_future().wait();
  });
  until_asleep_or_done(waiter_tid, got);
  first.release_and_remove();
  while (!got) std::this_thread::yield();
  // The waiter holds the file the path names now: nobody else gets in.
  EXPECT_TRUE(fs::exists(left[0]));
  EXPECT_FALSE(FileLock::acquire(left[0], false).held());
  let_go.set_value();
  waiter.join();
  EXPECT_TRUE(FileLock::acquire(left[0], false).held());
}

// ---- an absent drive --------------------------------------------------------------------------

TEST_F(RecoveryTest, NothingIsRecordedOrDownloadedIntoAFolderMadeWhereTheProjectRootWas) {
  const fs::path away = root() / "music-away";
  fs::rename(root() / "music", away);
  const json loaded = reopen();  // the older take is missing for now, not forgotten
  EXPECT_EQ(loaded["missing"].size(), 1u);
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track_); });
  const std::string err = call_err("start_recording", {{"projectId", "proj"}});
  EXPECT_NE(err.find("the folder " + (root() / "music").string() + " is not available"),
            std::string::npos)
      << err;
  EXPECT_NE(call_err("get_recording_dir", {{"projectId", "proj"}}).find("is not available"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "music"));
  EXPECT_FALSE(fs::exists(temp_recordings()));
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
  fs::rename(away, root() / "music");
  const json back = reopen();
  EXPECT_TRUE(back["missing"].empty());
  EXPECT_EQ(back["takes"].size(), 1u);
}

// The project root is a mount point: with its drive away an empty folder stands there, which is
// no reason to record into it nor to forget a take.
TEST_F(RecoveryTest, ADriveAwayFromItsMountPointIsNotTakenForAnEmptyFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "a bind mount (mount(2)) is Linux-only";
#else
  const fs::path music = root() / "music", drive = root() / "drive";
  fs::rename(music, drive);
  fs::create_directories(music);
  auto mount = [&] { return ::mount(drive.c_str(), music.c_str(), nullptr, MS_BIND, nullptr); };
  if (mount() != 0) GTEST_SKIP() << "a bind mount needs root: " << std::strerror(errno);
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{music};
  EXPECT_TRUE(reopen()["missing"].empty());

  // Detached as a drive pulled out is: whatever still has its files open keeps them.
  ASSERT_EQ(::umount2(music.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(reopen()["missing"].size(), 1u);
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track_); });
  const std::string err = call_err("start_recording", {{"projectId", "proj"}});
  EXPECT_NE(err.find("the folder " + rec_dir().string() + " is not available"), std::string::npos)
      << err;
  EXPECT_NE(call_err("get_recording_dir", {{"projectId", "proj"}}).find("is not available"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(music));
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
  // Even with the take's own folder there (made by hand, or by an older version), its file not
  // being there now never drops the take.
  fs::create_directories(rec_dir() / "Bass");
  const json away = reopen();
  EXPECT_EQ(away["missing"].size(), 1u);
  EXPECT_EQ(away["takes"].size(), 1u);
  EXPECT_EQ(load_manifest("proj").takes.size(), 1u);
  fs::remove_all(rec_dir());

  ASSERT_EQ(mount(), 0);
  const json back = reopen();
  EXPECT_TRUE(back["missing"].empty());
  EXPECT_EQ(back["takes"].size(), 1u);
#endif
}

TEST_F(RecoveryTest, ARecordingWhoseProjectFolderCannotBeMadeIsRefused) {
  // A file stands where the project's folder goes; the project root itself is there.
  fs::remove_all(rec_dir());
  write_file(rec_dir(), "not a folder");
  reopen();
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track_); });
  const std::string err = call_err("start_recording", {{"projectId", "proj"}});
  EXPECT_EQ(err.rfind("create dir: ", 0), 0u) << err;
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
  EXPECT_FALSE(fs::exists(temp_recordings()));
}

// ---- notes that point elsewhere -----------------------------------------------------------------

TEST_F(RecoveryTest, ACraftedNoteReachesNothingOutsideItsOwnTake) {
  const ProjectManifest before = load_manifest("proj");
  const LocalTake& first = before.takes[0];
  // A downloaded take at the top of the recordings folder.
  const std::string downloaded = Uuid::new_v4().to_string();
  write_test_wav(rec_dir() / (downloaded + ".wav"), 2400);
  {
    LocalTake d;
    d.take_id = downloaded;
    d.track_id = Uuid::new_v4().to_string();
    d.wav_path = (rec_dir() / (downloaded + ".wav")).string();
    d.sample_rate = kRate;
    upsert_local_take("proj", d);
  }
  const fs::path outside = root() / "outside.wav";
  write_test_wav(outside, 4800);
  const std::string outside_bytes = read_file(outside);
  const std::string first_bytes = read_file(first.wav_path);
  const std::string downloaded_bytes = read_file(rec_dir() / (downloaded + ".wav"));

  struct Case {
    const char* what;
    std::function<void(RecordingNote&)> craft;
  };
  std::vector<Case> cases = {
      {"destination outside the tree", [&](RecordingNote& n) { n.filed_path = outside.string(); }},
      {"a batch's list of moves names a destination outside the tree",
       [&](RecordingNote& n) {
         write_take_moves(rec_dir() / (Uuid::new_v4().to_string() + kTakeMovesExtension),
                          {{n.take_id, outside.string()}});
       }},
      {"destination through the parent folder",
       [&](RecordingNote& n) { n.filed_path = (rec_dir() / ".." / "outside.wav").string(); }},
      {"destination is another take's file",
       [&](RecordingNote& n) { n.filed_path = first.wav_path; }},
      {"a pass names a downloaded take",
       [&](RecordingNote& n) {
         n.stage = RecordingNote::Stage::Split;
         n.passes = {downloaded};
         n.loop_enabled = true;
         n.loop_start = 0;
         n.loop_end = kRate / 5;
         n.frames = kRate;
         write_test_wav(rec_dir() / (n.take_id + ".wav"), kRate);
       }},
      {"take file is a hard link to a file outside",
       [&](RecordingNote& n) {
         n.stage = RecordingNote::Stage::Capture;
         write_test_wav(rec_dir() / (n.take_id + ".capture.wav"), 4800, 1, kRate, 32,
                        WavSampleFormat::Float);
         fs::create_hard_link(outside, rec_dir() / (n.take_id + ".wav"));
       }},
      {"a pass file is a hard link to a file outside",
       [&](RecordingNote& n) {
         n.stage = RecordingNote::Stage::Split;
         n.passes = {Uuid::new_v4().to_string()};
         n.loop_enabled = true;
         n.loop_start = 0;
         n.loop_end = kRate / 5;
         n.frames = kRate;
         write_test_wav(rec_dir() / (n.take_id + ".wav"), kRate);
         fs::create_hard_link(outside, rec_dir() / (n.passes[0] + ".wav"));
       }},
      {"the note is the downloaded take's", [&](RecordingNote& n) {
         n.stage = RecordingNote::Stage::Capture;
         n.take_id = downloaded;
         write_test_wav(rec_dir() / (downloaded + ".capture.wav"), 4800, 1, kRate, 32,
                        WavSampleFormat::Float);
       }}};
  // Symbolic links, where this system lets the test make them (Windows asks for a right).
  if (make_symlink(outside, root() / "probe.link")) {
    cases.push_back({"its lock file is a link", [&](RecordingNote& n) {
                       write_test_wav(rec_dir() / (n.take_id + ".wav"), 4800);
                       ASSERT_TRUE(
                           make_symlink(outside, rec_dir() / (n.take_id + ".recording.lock")));
                     }});
    cases.push_back({"take file is a link out", [&](RecordingNote& n) {
                       ASSERT_TRUE(make_symlink(outside, rec_dir() / (n.take_id + ".wav")));
                     }});
  } else {
    std::cerr << "symbolic links cannot be made here: the two cases of links are left out\n";
  }
  std::vector<fs::path> notes;
  for (const Case& c : cases) {
    RecordingNote n = take_stage_note(track_, 4800);
    c.craft(n);
    notes.push_back(recording_note_path(rec_dir(), n.take_id));
    write_recording_note(notes.back(), n);
  }
  ::testing::internal::CaptureStderr();
  const json recovered = reopen()["recovered"];
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(recovered.empty()) << recovered.dump(1) << err;
  EXPECT_EQ(read_file(outside), outside_bytes);
  EXPECT_EQ(read_file(first.wav_path), first_bytes);
  EXPECT_EQ(read_file(rec_dir() / (downloaded + ".wav")), downloaded_bytes);
  const ProjectManifest after = load_manifest("proj");
  ASSERT_EQ(after.takes.size(), 2u);
  EXPECT_EQ(after.takes[0], first);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(fs::exists(notes[i]));
    EXPECT_NE(err.find(fmt::format("[recovery] leaving {}", notes[i].string())), std::string::npos)
        << err;
  }
}

TEST_F(RecoveryTest, AHugeNoteOrOneOfAnotherProjectIsLoggedAndLeft) {
  fs::create_directories(rec_dir());
  const fs::path huge = rec_dir() / (Uuid::new_v4().to_string() + ".recording");
  {
    // 3 GiB, nearly all of it a hole: reading it whole would hold 3 GiB.
    std::FILE* f = platform::open_stream(huge, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("sorvane-recording-note 1\n", f);
    std::fclose(f);
    fs::resize_file(huge, 3ull << 30);
  }
  RecordingNote other;
  other.take_id = Uuid::new_v4().to_string();
  other.project_id = "another";
  other.track_id = track_.to_string();
  other.sample_rate = kRate;
  const fs::path other_path = recording_note_path(rec_dir(), other.take_id);
  write_recording_note(other_path, other);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(reopen()["recovered"].empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("[recovery] leaving {} as it is: not a readable recording note",
                                 huge.string())),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(fmt::format("[recovery] leaving {} as it is: the note belongs to project "
                                 "another",
                                 other_path.string())),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::exists(huge));
  EXPECT_TRUE(fs::exists(other_path));
}

// ---- a full disk ------------------------------------------------------------------------------

// Records on an engine of this process, with the poller's events caught.
class FullDiskTest : public RecoveryTest {
 protected:
  void start(const std::string& project = "proj") {
    reopen();
    hosts_.back()->set_input_source(0, InputSource::constant(kLevel));
    with_engine(state_, [&](AudioEngine& e) {
      e.arm_track(track_);
      e.set_click(true);  // past the loaded takes' end the transport plays on for the click
    });
    take_ = start_recording(state_, sink_, project).take_id;
  }
  // Runs the input until the page is told that the capture ended; answers what it was told.
  std::string run_until_failed() {
    std::unique_lock lock(mu_);
    for (int i = 0; i < 2000 && failure_.empty(); ++i) {
      lock.unlock();
      hosts_.back()->run(4);
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !failure_.empty(); });
    }
    return failure_;
  }

  std::string take_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string failure_;
  FunctionEventSink sink_{[this](std::string_view name, std::string payload) {
    if (name != "recording-failed") return;
    std::lock_guard lock(mu_);
    failure_ = json::parse(payload)["error"];
    cv_.notify_all();
  }};
};

TEST_F(FullDiskTest, AFailedCaptureWriteEndsTheCaptureAndStopFilesWhatWasWritten) {
  set_capture_size_limit_for_test(44 + 4 * kRate);  // room for one second
  start();
  const std::string told = run_until_failed();
  EXPECT_NE(told.find(rec_dir().string()), std::string::npos) << told;
  EXPECT_NE(told.find("full"), std::string::npos) << told;
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
  EXPECT_TRUE(with_engine(state_, [](AudioEngine& e) { return e.is_playing(); }));

  const RecordingSummary s = stop_recording(state_);
  EXPECT_GT(s.duration_frames, 0u);
  EXPECT_LE(s.duration_frames, kRate);
  const WavData d = read_wav_samples(s.wav_path);
  EXPECT_EQ(d.samples.size(), s.duration_frames);
  EXPECT_FALSE(fs::exists(rec_dir() / (take_ + ".capture.wav")));
}

TEST_F(FullDiskTest, ATakeFileThatCannotBeWrittenLeavesTheCaptureToRecover) {
  start();
  hosts_.back()->run(200);
  // Something the take file cannot replace stands where it goes.
  const fs::path blocker = rec_dir() / (take_ + ".wav");
  fs::create_directories(blocker / "x");
  const std::string err = [&] {
    try {
      stop_recording(state_);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }();
  EXPECT_NE(err.find("is kept in " + (rec_dir() / (take_ + ".capture.wav")).string()),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::exists(rec_dir() / (take_ + ".capture.wav")));
  fs::remove_all(blocker);
  const auto takes = expect_recovered(reopen(), 1);
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(takes[0]["take_id"], take_);
}

// A real small file system: as root only (CI runs as root), and a tmpfs mount is Linux-only.
class TmpfsTest : public FullDiskTest {
 protected:
  bool mount_tmpfs(const char* size) {
    mnt_ = root() / "mnt";
    fs::create_directories(mnt_);
#ifdef _WIN32
    (void)size;
    return false;
#else
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) != 0)
      return false;
#endif
    mounted_ = true;
    set_project_root(mnt_.string());
    call_ok("set_manifest_project_info", {{"projectId", "tiny"},
                                          {"projectName", "Tiny"},
                                          {"bpm", 120},
                                          {"timeSig", "4/4"},
                                          {"sampleRate", kRate}});
    return true;
  }
  void TearDown() override {
    state_.engine.reset();
#ifndef _WIN32
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
#endif
    FullDiskTest::TearDown();
  }
  fs::path mnt_;
  bool mounted_ = false;
};

TEST_F(TmpfsTest, StartRefusesWithoutRoomForAMinute) {
  if (!mount_tmpfs("2m")) GTEST_SKIP() << SmallTmpfs::why_not();
  reopen();
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track_); });
  const std::string err = call_err("start_recording", {{"projectId", "tiny"}});
  EXPECT_NE(err.find("not enough disk space to record in " + (mnt_ / "Tiny").string()),
            std::string::npos)
      << err;
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
}

TEST_F(TmpfsTest, AReadOnlyRecordingsFolderIsSaidToBeReadOnly) {
  if (!mount_tmpfs("16m")) GTEST_SKIP() << SmallTmpfs::why_not();
  reopen();
  call_ok("get_recording_dir", {{"projectId", "tiny"}});
#ifndef _WIN32  // mounted only on Linux
  ASSERT_EQ(::mount(nullptr, mnt_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
#endif
  with_engine(state_, [&](AudioEngine& e) { e.arm_track(track_); });
  const std::string err = call_err("start_recording", {{"projectId", "tiny"}});
  EXPECT_NE(err.find("Read-only file system"), std::string::npos) << err;
  EXPECT_EQ(err.find("No such file"), std::string::npos) << err;
  EXPECT_FALSE(with_engine(state_, [](AudioEngine& e) { return e.is_recording(); }));
}

TEST_F(TmpfsTest, AFullDiskEndsTheRecordingAndTheTakeComesBackOnceThereIsRoom) {
  if (!mount_tmpfs("16m")) GTEST_SKIP() << SmallTmpfs::why_not();
  start("tiny");
  // Another program fills the disk while the recording runs.
  const fs::path filler = mnt_ / "filler";
  {
    std::FILE* f = platform::open_stream(filler, "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<char> block(64 * 1024, 1);
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    // About a second of the capture still fits.
    fs::resize_file(filler, fs::file_size(filler) - 4 * kRate);
  }
  const std::string told = run_until_failed();
  EXPECT_NE(told.find((mnt_ / "Tiny").string()), std::string::npos) << told;
  EXPECT_NE(told.find("full"), std::string::npos) << told;
  EXPECT_TRUE(with_engine(state_, [](AudioEngine& e) { return e.is_playing(); }));
  try {
    stop_recording(state_);  // files what was captured, or keeps it when the take cannot fit
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("is kept in"), std::string::npos) << e.what();
    EXPECT_FALSE(fs::exists(mnt_ / "Tiny" / (take_ + ".wav"))) << "a partial take stayed";
  }
  fs::remove(filler);
  const json loaded = reopen_project("tiny");
  ASSERT_EQ(loaded["recovered"].size(), 1u);
  EXPECT_EQ(loaded["recovered"][0], take_);
  EXPECT_EQ(reopen_project("tiny")["recovered"], loaded["recovered"]);
}

}  // namespace
}  // namespace sorvane::test
