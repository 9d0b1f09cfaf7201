// Takes of interrupted recordings whose folders are named outside ASCII or lie past MAX_PATH, and
// leftovers whose note names a destination that cannot be made: a bridge host killed at each
// stage of a take's life, the next load_local_takes files them.
#include <gtest/gtest.h>

#include "recovery_fixture.hpp"

namespace sorvane::test {
namespace {

// A second track, whose first filed take names its folder "Guitarra-Ñandú" and its number 04.
class NamedRecoveryTest : public RecoveryTest {
 protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    const fs::path first = track_dir() /
                           "Song_Guitarra-\xC3\x91"
                           "and\xC3\xBA_04_B1.1_T1.wav";
    write_test_wav(first, 4800);
    LocalTake t;
    t.take_id = Uuid::new_v4().to_string();
    t.track_id = guitar_.to_string();
    t.wav_path = platform::path_to_utf8(first);
    t.duration_frames = 4800;
    t.sample_rate = kRate;
    upsert_local_take("proj", t);
  }
  fs::path track_dir() const {
    return rec_dir() / platform::path_from_utf8(
                           "Guitarra-\xC3\x91"
                           "and\xC3\xBA");
  }

  // Records on the guitar track and leaves the host at `stage`: "capture" (killed mid-take),
  // "stop:take-written" (killed inside the stop), "save:moved" (killed after the save's move) or
  // "held" (the save's move refused while another program holds the take file, then killed).
  std::string leave_take(const std::string& stage) {
    auto h = spawn(stage == "capture" || stage == "held" ? "" : stage);
    h->call_ok("disarm_track", {{"trackId", track_.to_string()}});
    h->call_ok("arm_track", {{"trackId", guitar_.to_string()}});
    const std::string take = record(*h, 1.0);
    if (stage == "capture") {
      h->kill();
      return take;
    }
    if (stage.rfind("stop:", 0) == 0) {
      h->send("stop_recording", json::object());
      EXPECT_EQ(h->wait_exit(), kKillSignal);
      return take;
    }
    const json summary = h->call_ok("stop_recording");
    json args = save_args(summary);
    args["trackName"] =
        "Guitarra \xC3\x91"
        "and\xC3\xBA";  // "Guitarra Ñandú"
    args["trackNumber"] = 4;
    if (stage == "held") {
      HeldOpen reader(rec_dir() / (take + ".wav"));
      EXPECT_TRUE(reader.held());
      const json reply = h->call("save_local_take", args);
      EXPECT_FALSE(reply.value("ok", true)) << reply.dump();
      EXPECT_EQ(reply.value("error", "").rfind("move WAV: ", 0), 0u) << reply.dump();
      h->kill();
      return take;
    }
    h->send("save_local_take", args);
    EXPECT_EQ(h->wait_exit(), kKillSignal);
    return take;
  }

  // The take is filed once, in the guitar's folder under its name, and nothing of it is left at
  // the top of the recordings folder.
  void expect_filed(const json& loaded, const std::string& take) {
    ASSERT_EQ(loaded["recovered"], json::array({take})) << loaded.dump().substr(0, 400);
    std::size_t seen = 0;
    for (const auto& t : loaded["takes"]) {
      if (t["take_id"] != take) continue;
      ++seen;
      const fs::path p = platform::path_from_utf8(t["wav_path"].get<std::string>());
      EXPECT_EQ(p.parent_path(), track_dir());
      EXPECT_EQ(platform::path_to_utf8(p.filename())
                    .rfind("Song_Guitarra-\xC3\x91"
                           "and\xC3\xBA_04_B",
                           0),
                0u)
          << t["wav_path"];
      EXPECT_GT(read_wav_samples(p).samples.size(), 0u);
    }
    EXPECT_EQ(seen, 1u);
    const auto left = platform::list_dir(rec_dir());
    ASSERT_TRUE(left);
    for (const auto& e : *left)
      EXPECT_TRUE(e.folder) << "left at the top: " << platform::path_to_utf8(e.name);
  }

  const Uuid guitar_ = Uuid::new_v4();
};

// The data folder and the project folder named outside ASCII: Windows reads a narrow path in its
// code page, so a path made from the note's text without the UTF-8 crossing names another file.
class NonAsciiFolderTest : public NamedRecoveryTest {
 protected:
  fs::path music() const override {
    return root() / platform::path_from_utf8(
                        "B\xC3\xB8"
                        "b \xC3\x98"
                        "deg\xC3\xA5rd");
  }
};

TEST_F(NonAsciiFolderTest, ATakeLeftAtEachStageIsFiled) {
  for (const std::string stage : {"capture", "stop:take-written", "held", "save:moved"}) {
    SCOPED_TRACE(stage);
#ifndef _WIN32
    // A file held open stops no rename on POSIX: the save goes through.
    if (stage == "held") continue;
#endif
    const std::string take = leave_take(stage);
    expect_filed(reopen(), take);
    remove_local_take("proj", take);
  }
}

// A project folder whose takes' paths run past MAX_PATH (260): the capture, its note and the
// take's place in its track folder all do.
class LongFolderTest : public NamedRecoveryTest {
 protected:
  fs::path music() const override {
    return root() / "music" / std::string(100, 'L') / std::string(100, 'M');
  }
};

TEST_F(LongFolderTest, ATakeKilledMidRecordingIsFiled) {
  const std::string take = leave_take("capture");
  ASSERT_GT(platform::path_to_utf8(rec_dir() / (take + ".capture.wav")).size(), 260u);
  ASSERT_TRUE(platform::stat_path(rec_dir() / (take + ".capture.wav")) == 0);
  expect_filed(reopen(), take);
}

// A note written by a save that could not make its destination (a track named like a device, as
// older saves named its folder) names a place that is no folder: the take still at the top of the
// recordings folder is filed like the others, in the folder its name now gets and under the
// number its page gave it.
TEST_F(RecoveryTest, ALeftoverWhoseDestinationCannotBeMadeIsFiled) {
  for (const char* device : {"NUL", "CON", "Aux"}) {
    SCOPED_TRACE(device);
    RecordingNote note = take_stage_note(track_, kRate / 10);
    note.start_frame = kBeat;
    note.filed_path =
        platform::path_to_utf8(rec_dir() / device / fmt::format("Song_{}_07_B2.1_T1.wav", device));
    write_test_wav(rec_dir() / (note.take_id + ".wav"), kRate / 10);
    write_recording_note(recording_note_path(rec_dir(), note.take_id), note);
    const json loaded = reopen();
    ASSERT_EQ(loaded["recovered"], json::array({note.take_id}));
    for (const auto& t : loaded["takes"])
      if (t["take_id"] == note.take_id) {
        EXPECT_EQ(platform::path_from_utf8(t["wav_path"].get<std::string>()),
                  rec_dir() / (std::string(device) + "_") /
                      fmt::format("Song_{}__07_B2.1_T2.wav", device));
      }
    EXPECT_FALSE(fs::exists(recording_note_path(rec_dir(), note.take_id)));
    remove_local_take("proj", note.take_id);
  }
}

}  // namespace
}  // namespace sorvane::test
