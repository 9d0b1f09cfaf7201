// The manifest's file form: what a save writes, byte for byte, and when it writes nothing.
#include <gtest/gtest.h>

#include "manifest_fixture.hpp"

namespace sorvane::test {
namespace {

TEST_F(ManifestTest, NoFilesGiveTheDefaultSilently) {
  std::string err;
  ProjectManifest m = load_capturing(err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(m, ProjectManifest{});
  EXPECT_EQ(m.bpm, 120u);
  EXPECT_EQ(m.time_sig, "4/4");
  EXPECT_EQ(m.sample_rate, 44100u);
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(ManifestTest, RoundTripAndFileForm) {
  ProjectManifest m = sample_manifest();
  save(m);
  EXPECT_EQ(load_manifest("proj"), m);
  const std::string text = read_file(manifest());
  EXPECT_EQ(
      text.rfind("{\n  \"project_name\": \"My Song\",\n  \"project_dir\": \"/music/My-Song\",\n"
                 "  \"bpm\": 96,\n",
                 0),
      0u);
  EXPECT_NE(text.find("      \"peaks\": [\n        0.5,\n        1.0,\n"), std::string::npos);
  EXPECT_NE(text.find("\"peaks_r\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"masterVolume\": 2.5"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(fs::exists(backup()));  // the first save has nothing to keep
}

// The exact file form, byte for byte: the text other versions of the program read and write.
TEST_F(ManifestTest, FileFormIsByteForByte) {
  ProjectManifest m;
  m.project_name = "Q\"uote\\d";
  m.bpm = 90;
  LocalTake t = sample_take("a");
  t.peaks = {0.5f,      1.0f,          1e-7f,
             -0.0f,     3.4028235e38f, 1e13f,
             123456.0f, 0.1f,          std::numeric_limits<float>::quiet_NaN()};
  t.peaks_l = {};
  t.peaks_r = {0.25f};
  m.takes = {t};
  m.view_state.position_frames = 4800;
  m.view_state.muted_tracks = {{"t1", true}};
  m.view_state.track_volumes = {{"t1", 1e16}};
  m.view_state.track_input_assignment = {{"t1", InputAssignment::mono(2)}};
  m.view_state.active_take_ids = {{"t1", "a"}};
  m.view_state.mixer_height = 1.5e-7;
  m.pending_take_downloads = {{"p", "t3"}};
  save(m);
  const std::string expected = R"({
  "project_name": "Q\"uote\\d",
  "project_dir": null,
  "bpm": 90,
  "time_sig": "4/4",
  "sample_rate": 44100,
  "takes": [
    {
      "take_id": "a",
      "track_id": "t1",
      "wav_path": "/rec/a.wav",
      "start_frame": 96000,
      "duration_frames": 48000,
      "duration_ms": 1000,
      "sample_rate": 48000,
      "peaks": [
        0.5,
        1.0,
        1e-7,
        -0.0,
        3.4028235e38,
        1e13,
        123456.0,
        0.1,
        null
      ],
      "peaks_l": [],
      "peaks_r": [
        0.25
      ],
      "channels": 2
    }
  ],
  "view_state": {
    "positionFrames": 4800,
    "clickOn": false,
    "clickVolume": 0.75,
    "masterVolume": 0.707,
    "talkbackReceiveVolume": 0.75,
    "loopEnabled": false,
    "loopStartFrame": 0,
    "loopEndFrame": 0,
    "viewStartFrame": 0,
    "viewEndFrame": 0,
    "waveformZoom": 1.0,
    "mutedTracks": {
      "t1": true
    },
    "soloedTracks": {},
    "armedTracks": {},
    "trackVolumes": {
      "t1": 1e16
    },
    "trackPans": {},
    "inputDevice": null,
    "outputDevice": null,
    "trackInputAssignment": {
      "t1": {
        "type": "mono",
        "channel": 2
      }
    },
    "trackInputTrim": {},
    "trackInputMonitor": {},
    "punchEnabled": false,
    "punchInFrame": 0,
    "punchOutFrame": 0,
    "countIn": false,
    "activeTakeIds": {
      "t1": "a"
    },
    "mixerOpen": null,
    "mixerHeight": 1.5e-7
  },
  "pending_take_downloads": [
    {
      "take_id": "p",
      "track_id": "t3"
    }
  ]
})";
  EXPECT_EQ(read_file(manifest()), expected);
  // What the reader makes of it writes the same text again (the null peak reads as 0).
  ProjectManifest back = load_manifest("proj");
  EXPECT_EQ(back.takes.at(0).peaks.back(), 0.0f);
  back.takes.at(0).peaks.back() = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(manifest_file_text(back), expected);
}

// Peak lists and other numbers read to the same bits as the reference parser reads them, for
// the shapes the writer produces and for the long and odd ones it never does.
// A save copies the text of takes it wrote before instead of formatting them again, and a read
// of unchanged bytes is answered from memory: neither may ever differ from the plain form, nor
// answer for a file someone else changed.
TEST_F(ManifestTest, KeptManifestNeverChangesWhatIsWrittenOrRead) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ProjectManifest m = sample_manifest();
  m.takes.push_back(sample_take("c", "t3"));
  m.takes[0].peaks = {0.0f, 1e-7f, nan, 3.4028235e38f};
  struct Step {
    const char* what;
    std::function<void(ProjectManifest&)> change;
  };
  const std::vector<Step> steps = {
      {"first save", [](ProjectManifest&) {}},
      {"view state only", [](ProjectManifest& x) { x.view_state.position_frames = 9; }},
      {"0.0 becomes -0.0 (equal as floats)",
       [](ProjectManifest& x) { x.takes[0].peaks[0] = -0.0f; }},
      {"one peak of the middle take",
       [](ProjectManifest& x) {
         x.takes[1].peaks_l = {0.125f, 0.5f};
       }},
      {"a take saved again moves to the end",
       [](ProjectManifest& x) {
         LocalTake t = x.takes[0];
         t.wav_path += ".moved";
         x.takes.erase(x.takes.begin());
         x.takes.push_back(t);
       }},
      {"same id, same record, other order",
       [](ProjectManifest& x) { std::swap(x.takes[0], x.takes[2]); }},
      {"a take removed", [](ProjectManifest& x) { x.takes.erase(x.takes.begin() + 1); }},
      {"the track id of one take", [](ProjectManifest& x) { x.takes[0].track_id = "t9"; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(m);
    save(m);
    EXPECT_EQ(read_file(manifest()), manifest_file_text(m));
    // Read back from memory, then parsed afresh, then from memory again: all the same.
    const std::string warm = manifest_file_text(load_manifest("proj"));
    forget_kept_manifest();
    const std::string cold = manifest_file_text(load_manifest("proj"));
    EXPECT_EQ(warm, cold);
    EXPECT_EQ(manifest_file_text(load_manifest("proj")), cold);
  }

  // Another writer changes the file behind the store's back, keeping its length: the next read
  // sees the change.
  ProjectManifest plain = sample_manifest();
  save(plain);
  EXPECT_EQ(load_manifest("proj"), plain);
  std::string text = read_file(manifest());
  const std::size_t at = text.find("\"bpm\": 96");
  ASSERT_NE(at, std::string::npos);
  text[at + 8] = '7';
  write_file(manifest(), text);
  EXPECT_EQ(load_manifest("proj").bpm, 97u);
  // A file that is no manifest any more is not answered from memory either.
  write_file(manifest(), std::string(text.size(), ' '));
  std::string err;
  EXPECT_NE(load_capturing(err), plain);  // the backup's manifest
  EXPECT_NE(err.find("primary manifest corrupt"), std::string::npos);
}

// A save of what the file already holds writes nothing; anything else, including another
// writer's bytes of the same meaning, is written as always.
TEST_F(ManifestTest, SavingWhatTheFileHoldsWritesNothing) {
  auto inode = [&] { return file_identity(manifest()); };
  ProjectManifest m = sample_manifest();
  m.takes[0].peaks[0] = 0.0f;
  struct Case {
    const char* what;
    std::function<void()> before;  // what happens to the file or the kept copy first
    std::function<void(ProjectManifest&)> change;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"the same manifest", [] {}, [](ProjectManifest&) {}, false},
      {"after a fresh read of the file",
       [] {
         forget_kept_manifest();
         load_manifest("proj");
       },
       [](ProjectManifest&) {}, false},
      {"another bpm", [] {}, [](ProjectManifest& x) { x.bpm = 97; }, true},
      {"0.0 becomes -0.0 in a peak", [] {}, [](ProjectManifest& x) { x.takes[0].peaks[0] = -0.0f; },
       true},
      {"another writer adds a newline (same meaning, other bytes)",
       [&] { write_file(manifest(), read_file(manifest()) + "\n"); }, [](ProjectManifest&) {},
       true},
      {"another writer changes one digit",
       [&] {
         std::string text = read_file(manifest());
         text[text.find("\"bpm\": 96") + 8] = '7';
         write_file(manifest(), text);
       },
       [](ProjectManifest&) {}, true},
      {"the file removed", [&] { fs::remove(manifest()); }, [](ProjectManifest&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    save(m);  // the kept copy is of the file's bytes
    c.before();
    ProjectManifest next = m;
    c.change(next);
    const auto was = inode();
    EXPECT_EQ(save_manifest_if_changed("proj", next), c.writes);
    EXPECT_EQ(inode() != was, c.writes);
    EXPECT_EQ(read_file(manifest()), manifest_file_text(next));
    forget_kept_manifest();
    EXPECT_EQ(manifest_file_text(load_manifest("proj")), manifest_file_text(next));
  }

  // Opening a session sets the same details every time: only the first call writes (a second
  // save would have left the first file as the backup).
  const json info = {{"projectId", "proj"},
                     {"projectName", "Song"},
                     {"bpm", 120},
                     {"timeSig", "4/4"},
                     {"sampleRate", 48000}};
  fs::remove(manifest());
  fs::remove(backup());
  call_ok("set_manifest_project_info", info);
  call_ok("set_manifest_project_info", info);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(load_manifest("proj").project_name, "Song");
  json slower = info;
  slower["bpm"] = 90;
  call_ok("set_manifest_project_info", slower);
  EXPECT_TRUE(fs::exists(backup()));
  EXPECT_EQ(load_manifest("proj").bpm, 90u);
}

// The takes of a large session are formatted several at once, each on its own; the texts are
// still the plain forms, the file's pretty one and the reply's compact one, also for a save that
// copies most takes from the one before and formats one anew. (Peaks of a few binary digits,
// which the reference writes in their shortest form too.)
TEST_F(ManifestTest, ALargeSessionsTextsAreThePlainForms) {
  std::mt19937 rng(9);
  ProjectManifest m = sample_manifest();
  m.takes.clear();
  for (int i = 0; i < 30; ++i) {
    LocalTake t = sample_take("take-" + std::to_string(i), "t" + std::to_string(i % 4));
    for (auto* list : {&t.peaks, &t.peaks_l, &t.peaks_r}) {
      list->resize(500 + 100 * static_cast<std::size_t>(i));
      for (auto& x : *list) x = static_cast<float>(rng() % 513) / 512.0f;
    }
    if (i == 4) t.peaks_r.clear();
    m.takes.push_back(std::move(t));
  }
  using ordered = nlohmann::ordered_json;
  save(m);
  const std::string text = read_file(manifest());
  EXPECT_TRUE(text == ordered::parse(text).dump(2));
  sorvane::json::Writer w;
  write_loaded_takes(w, m.takes, {{"p", "t3"}}, {"take-3"}, {});
  const std::string reply = w.take();
  EXPECT_TRUE(reply == ordered::parse(reply).dump());
  m.takes[7].peaks_l[0] = 0.5f;
  save(m);
  const std::string resaved = read_file(manifest());
  EXPECT_TRUE(resaved == ordered::parse(resaved).dump(2));
  EXPECT_EQ(load_manifest("proj"), m);
}

}  // namespace
}  // namespace sorvane::test
