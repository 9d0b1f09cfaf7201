// Where a save puts a take on every system the project targets: names Windows takes for devices,
// names longer than a file system takes, and a take file another program holds open meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/app_settings/app_settings.hpp"
#include "commands/session_store/project_store.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "store_fixture.hpp"

namespace sorvane::test {
namespace {

using nlohmann::json;

const std::string kTrack = "0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3";
const std::string kTake = "5e1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3";

class TakePlacesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(music());
    set_project_root(platform::path_to_utf8(music()));
  }
  fs::path music() const { return root() / "music"; }

  // The project's recordings folder, made by get_recording_dir for a project of this name.
  fs::path open_project(const std::string& id, const std::string& name) {
    call_ok("set_manifest_project_info", {{"projectId", id},
                                          {"projectName", name},
                                          {"bpm", 120},
                                          {"timeSig", "4/4"},
                                          {"sampleRate", 48000}});
    return platform::path_from_utf8(
        call_ok("get_recording_dir", {{"projectId", id}}).get<std::string>());
  }
  json save_args(const std::string& id, const fs::path& wav, const std::string& project,
                 const std::string& track) {
    return {{"projectId", id},     {"takeId", kTake},
            {"trackId", kTrack},   {"wavPath", platform::path_to_utf8(wav)},
            {"startFrame", 0},     {"durationFrames", 100},
            {"sampleRate", 48000}, {"projectName", project},
            {"trackName", track},  {"trackNumber", 1},
            {"bpm", 120},          {"beatsPerBar", 4},
            {"channels", 1}};
  }
  // The names of what a folder holds.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    const auto listed = platform::list_dir(dir);
    if (listed)
      for (const auto& e : *listed) out.push_back(platform::path_to_utf8(e.name));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A bandmate names a track or a project so; every member records into it, in the folder its name
// gets on every system.
TEST_F(TakePlacesTest, TracksAndProjectsNamedLikeDevicesOrTooLongAreRecordedInto) {
  std::string long_letters;
  for (int i = 0; i < 200; ++i) long_letters += "\xC3\xB1";  // 200 two-byte letters, 400 bytes
  const struct {
    std::string project, track, project_folder, track_folder;
  } cases[] = {
      {"Song 1", "Aux", "Song-1", "Aux_"},
      {"Song 2", "CON", "Song-2", "CON_"},
      {"Song 3", "nul", "Song-3", "nul_"},
      {"Song 4", "LPT1", "Song-4", "LPT1_"},
      {"CON", "Bass", "CON_", "Bass"},
      {"AUX.", "Prn", "AUX_", "Prn_"},
      {"Song 5", long_letters, "Song-5", long_letters.substr(0, 200)},
      {long_letters, "Bass", long_letters.substr(0, 200), "Bass"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project.substr(0, 8) + " / " + c.track.substr(0, 8));
    const std::string id = "p" + std::to_string(++n);
    const fs::path dir = open_project(id, c.project);
    EXPECT_EQ(dir, music() / platform::path_from_utf8(c.project_folder));
    const fs::path src = dir / "take.wav";
    write_test_wav(src, 100);
    const std::string bytes = read_file(src);
    const json reply = call_ok("save_local_take", save_args(id, src, c.project, c.track));
    const fs::path filed = platform::path_from_utf8(reply.value("wav_path", ""));
    EXPECT_EQ(filed.parent_path(), dir / platform::path_from_utf8(c.track_folder));
    EXPECT_EQ(read_file(filed), bytes);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{c.track_folder});
  }
}

// A player, an indexer or a sync client holds the take file open without delete sharing while
// it is saved (Windows refuses to move such a file until it is let go; POSIX moves it anyway).
// The save waits for it as every other step does; one that still fails leaves nothing behind, and
// the same save succeeds once the file is let go, with one take file in the track folder.
TEST_F(TakePlacesTest, ATakeFileHeldOpenElsewhereIsMovedOnceItIsLetGo) {
  const fs::path dir = open_project("p", "Song");
  const fs::path src = dir / "take.wav", track_dir = dir / "Bass";
  write_test_wav(src, 100);
  const std::string bytes = read_file(src);
#ifdef _WIN32
  {
    // Held throughout the save: refused after the wait, in the system's words, with no copy left
    // in the track folder and nothing filed.
    HeldOpen reader(src);
    ASSERT_TRUE(reader.held());
    const Reply r = call("save_local_take", save_args("p", src, "Song", "Bass"));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.body.rfind("move WAV: ", 0), 0u) << r.body;
    EXPECT_EQ(r.body.find("Broken pipe"), std::string::npos) << r.body;
    EXPECT_EQ(names_in(track_dir), std::vector<std::string>{}) << "a copy stayed";
    EXPECT_EQ(read_file(src), bytes);
    EXPECT_TRUE(load_manifest("p").takes.empty());
  }
  fs::remove(track_dir);  // made by that save; the next one's making it is the reader's sign
#endif
  {
    // Let go while the save waits: the reader closes it once the track folder is there, which
    // the save makes just before it moves the file.
    auto reader = std::make_unique<HeldOpen>(src);
    ASSERT_TRUE(reader->held());
    std::atomic<bool> done{false};
    std::thread letting_go([&] {
      while (!done && platform::stat_path(track_dir) != 0) std::this_thread::yield();
      reader->release();
    });
    const Reply r = call("save_local_take", save_args("p", src, "Song", "Bass"));
    done = true;
    letting_go.join();
    ASSERT_TRUE(r.ok) << r.body;
  }
  EXPECT_EQ(names_in(track_dir), std::vector<std::string>{"Song_Bass_01_B1.1_T1.wav"});
  EXPECT_EQ(read_file(track_dir / "Song_Bass_01_B1.1_T1.wav"), bytes);
  EXPECT_FALSE(fs::exists(src));
  ASSERT_EQ(load_manifest("p").takes.size(), 1u);
}

}  // namespace
}  // namespace sorvane::test
