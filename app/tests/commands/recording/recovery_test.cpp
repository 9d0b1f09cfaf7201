// Takes of interrupted recordings: a bridge host killed with SIGKILL at each stage of a take's
// life, or beside a second host on its data folder, come back at the next load_local_takes.
#include <gtest/gtest.h>

#include <set>

#include "recovery_fixture.hpp"

namespace sorvane::test {
namespace {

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

  // The vault names takes by these: the filed take and the recovered one, each as its file is
  // on the disk.
  std::set<std::string> on_disk;
  for (const auto& e : fs::directory_iterator(rec_dir() / "Bass"))
    on_disk.insert(e.path().filename().string());
  std::set<std::string> listed;
  std::string recovered_name;
  for (const auto& f : call_ok("list_local_take_files", {{"projectId", "proj"}})) {
    listed.insert(f["file_name"].get<std::string>());
    if (f["take_id"] == take) recovered_name = f["file_name"];
  }
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed, on_disk);
  EXPECT_EQ(on_disk.count(recovered_name), 1u);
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

// A take its session refused (another participant's began first) is never filed, reported or
// uploaded, whatever moment of the discard the host dies at, and leaves nothing behind. The
// stop's points are where a discard that ran the whole stop first could be cut; "" lets the
// discard answer before the kill.
TEST_F(RecoveryTest, KilledInsideADiscardLeavesNoTake) {
  for (const std::string point :
       {"discard:marked", "discard:capture-removed", "stop:before-take", "stop:take-written",
        "stop:note-written", "stop:capture-removed", ""}) {
    SCOPED_TRACE(point);
    {
      auto h = spawn(point);
      record(*h, 1.5);
      const int id = h->send("discard_recording", json::object());
      try {
        const json answer =
            h->next_line([&](const json& j) { return j.contains("id") && j["id"] == id; });
        EXPECT_EQ(answer["value"], true) << answer.dump();
      } catch (const std::runtime_error&) {
        // killed at the point
      }
      h->kill();
    }
    const json loaded = reopen();
    EXPECT_EQ(loaded["recovered"], json::array());
    EXPECT_EQ(loaded["takes"].size(), 1u);
    EXPECT_EQ(load_manifest("proj").takes.size(), 1u);
    for (const auto& e : fs::directory_iterator(rec_dir()))
      EXPECT_TRUE(e.is_directory()) << "left at the top: " << e.path();
  }
}

// Another program (a backup making hard-link snapshots, a de-duplication tool) gives the capture
// a second name while the take records, or the take file one after the stop, and the host is
// killed before the save: the take is recovered all the same, from a file of its own, and the
// other name keeps its bytes.
TEST_F(RecoveryTest, ATakeWhoseFileAnotherProgramLinkedIsRecoveredWithoutTouchingTheLink) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the take file linked after the stop" : "the capture linked");
    const fs::path backup = root() / "snapshot" / (stopped ? "take.wav" : "capture.wav");
    fs::create_directories(backup.parent_path());
    std::string take;
    {
      auto h = spawn();
      take = record(*h, 1.0);
      if (stopped) {
        h->call_ok("stop_recording");
        fs::create_hard_link(rec_dir() / (take + ".wav"), backup);
      } else {
        fs::create_hard_link(rec_dir() / (take + ".capture.wav"), backup);
        keep_recording(*h, 0.5);
      }
      h->kill();
    }
    const std::string backed_up = read_file(backup);
    const auto takes = expect_recovered(reopen(), 1);
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(takes[0]["take_id"], take);
    EXPECT_EQ(takes[0]["start_frame"], kBeat);
    // The second recorded, less the input latency taken off its start (84 frames under Wine).
    EXPECT_GE(takes[0]["duration_frames"].get<std::uint64_t>(), kRate * 9 / 10);
    EXPECT_EQ(read_file(backup), backed_up);
    EXPECT_EQ(platform::link_count(backup), std::optional<std::uint64_t>(1));
    EXPECT_EQ(platform::link_count(takes[0]["wav_path"].get<std::string>()),
              std::optional<std::uint64_t>(1));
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

}  // namespace
}  // namespace sorvane::test
