#include <gtest/gtest.h>

#include "commands/app_settings/app_settings.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/session_store_commands.hpp"
#include "store_fixture.hpp"

namespace sorvane::test {
namespace {

using nlohmann::json;

TEST(SanitizeFileName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"My Song!", "My-Song"},
      {"a  b", "a--b"},
      {"\xC3\x9C"
       "ber Band",
       "\xC3\x9C"
       "ber-Band"},  // Über Band
      {"--Demo--", "Demo"},
      {"!!!", ""},
      {"", ""},
      {"\xE6\xAD\x8C \xE6\x9B\xB2", "\xE6\xAD\x8C-\xE6\x9B\xB2"},  // CJK letters stay
      {"\xD9\xA3 x\xC2\xB2", "\xD9\xA3-x\xC2\xB2"},                // Arabic-Indic 3 (Nd), ² (No)
      {"\xE2\x85\xA7", "\xE2\x85\xA7"},                            // Roman numeral eight (Nl)
      {"a\xE2\x80\x94"
       "b",
       "a-b"},                            // an em dash: one "-"
      {"\xF0\x9F\x8E\xB8 Solo", "Solo"},  // an emoji
      {"Take_1.wav", "Take-1-wav"},
      {"a/b\\c:d", "a-b-c-d"},
      // Names Windows takes for devices, in any case and with an extension, get a "_"; names
      // that only begin like one stay.
      {"CON", "CON_"},
      {"Aux", "Aux_"},
      {"AUX.", "AUX_"},
      {"nul", "nul_"},
      {"Prn!", "Prn_"},
      {"COM1", "COM1_"},
      {"lpt9", "lpt9_"},
      {"COM\xC2\xB2", "COM\xC2\xB2_"},  // COM²
      {"CON.wav", "CON-wav"},
      {"Console", "Console"},
      {"COM10", "COM10"},
      {"LPT", "LPT"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

// A name is cut to what a file system takes with room for what the store puts beside it, on a
// whole character, without a "-" at its end.
TEST(SanitizeFileName, LongNamesAreCutOnAWholeCharacter) {
  const std::string two = "\xC3\xB1", three = "\xE6\xAD\x8C", four = "\xF0\x9D\x90\x80";
  auto times = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    std::string in, out;
  } cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a')},
      {times(two, 200), times(two, 100)},    // 400 bytes of two-byte letters
      {times(three, 67), times(three, 66)},  // 201 bytes: the last letter does not fit
      {times(four, 60), times(four, 50)},    // four-byte letters (mathematical bold A)
      {std::string(199, 'a') + " b", std::string(199, 'a')},  // the cut leaves "-" at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in.size();
    EXPECT_LE(sanitize_file_name(c.in).size(), kMaxNameBytes);
  }
}

TEST(TakeWavFileName, ExamplesAndDegenerateInputs) {
  struct Case {
    std::uint32_t track_number;
    std::uint64_t start;
    std::uint32_t take, rate, bpm, bpb;
    const char* name;
  };
  const Case cases[] = {
      {3, 96000, 2, 48000, 120, 4, "My-Song_Lead-Vox_03_B2.1_T2.wav"},
      {7, 0, 1, 48000, 120, 4, "My-Song_Lead-Vox_07_B1.1_T1.wav"},
      {12, 0, 1, 1, 1, 1, "My-Song_Lead-Vox_12_B1.1_T1.wav"},
      {123, 44100, 1, 44100, 90, 3, "My-Song_Lead-Vox_123_B1.2_T1.wav"},
      {1, 48000 * 5, 9, 48000, 0, 4, "My-Song_Lead-Vox_01_B2.2_T9.wav"},  // tempo 0: 1 s beats
      {1, 1000, 1, 48000, 120, 0, "My-Song_Lead-Vox_01_B0.1_T1.wav"},     // 0 beats per bar
      {1, 0, 1, 48000, 120, 0, "My-Song_Lead-Vox_01_B1.1_T1.wav"},
      {1, 1000, 1, 0, 120, 4, "My-Song_Lead-Vox_01_B0.1_T1.wav"},  // sample rate 0
      {1, 0, 1, 0, 120, 4, "My-Song_Lead-Vox_01_B1.1_T1.wav"},
      {0, UINT64_MAX, 4294967295u, 1, 60, 1, "My-Song_Lead-Vox_00_B0.1_T4294967295.wav"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take_wav_file_name("My Song!", "Lead Vox", c.track_number, c.start, c.take, c.rate,
                                 c.bpm, c.bpb),
              c.name);
}

TEST(TakeWavFileName, LongNamesGiveWayAndKeepTheTakesPlace) {
  const std::string two = "\xC3\xB1";
  std::string letters;
  for (int i = 0; i < 200; ++i) letters += two;  // 200 two-byte letters
  const struct {
    std::string project, track, name;
  } cases[] = {
      // The shorter keeps its name whole, the longer gets the rest.
      {"Song", letters, "Song_" + letters.substr(0, 198) + "_03_B2.1_T12.wav"},
      {letters, "Bass", letters.substr(0, 198) + "_Bass_03_B2.1_T12.wav"},
      // Both long: each gets half.
      {letters, letters,
       letters.substr(0, 100) + "_" + letters.substr(0, 102) + "_03_B2.1_T12.wav"},
      {std::string(150, 'p'), std::string(150, 't'),
       std::string(101, 'p') + "_" + std::string(102, 't') + "_03_B2.1_T12.wav"},
  };
  for (const auto& c : cases) {
    const std::string name = take_wav_file_name(c.project, c.track, 3, 96000, 12, 48000, 120, 4);
    EXPECT_EQ(name, c.name);
    EXPECT_LE(name.size(), kMaxTakeFileNameBytes);
  }
}

class FoldersTest : public StoreTest {};

TEST_F(FoldersTest, RecordingDirInItsThreeCases) {
  // No project root: the data folder's fallback, created by get_recording_dir.
  EXPECT_EQ(recording_dir_for_project("p1"), data_dir() / "recordings" / "p1");
  EXPECT_EQ(call_ok("get_recording_dir", {{"projectId", "p1"}}),
            (data_dir() / "recordings" / "p1").string());
  EXPECT_TRUE(fs::is_directory(data_dir() / "recordings" / "p1"));

  // A root and a stored name; then an empty name; then a name made only of symbols.
  set_project_root((root() / "music").string());
  EXPECT_EQ(recording_dir_for_project("p1"), root() / "music" / "p1");
  ProjectManifest m;
  m.project_name = "My Song!";
  save_manifest("p1", m);
  EXPECT_EQ(recording_dir_for_project("p1"), root() / "music" / "My-Song");
  m.project_name = "!!!";
  save_manifest("p1", m);
  EXPECT_EQ(recording_dir_for_project("p1"), root() / "music");

  // A fixed project folder wins over everything.
  m.project_dir = "/fixed/place";
  save_manifest("p1", m);
  EXPECT_EQ(recording_dir_for_project("p1"), fs::path("/fixed/place"));

  // An empty root and a name of symbols only: the current folder, which needs no creating.
  set_project_root("");
  m.project_dir.reset();
  save_manifest("p1", m);
  EXPECT_EQ(recording_dir_for_project("p1"), fs::path());
  EXPECT_EQ(call_ok("get_recording_dir", {{"projectId", "p1"}}), "");
}

TEST_F(FoldersTest, SetManifestProjectInfoFixesTheFolderOnce) {
  const std::string id = "1a2b3c4d-0000-4000-8000-000000000000";
  auto info = [&](const std::string& name) {
    return json{
        {"projectId", id}, {"projectName", name}, {"bpm", 0}, {"timeSig", ""}, {"sampleRate", 0}};
  };
  // No root: no folder fixed.
  EXPECT_EQ(call_ok("set_manifest_project_info", info("My Song!")), nullptr);
  EXPECT_FALSE(load_manifest(id).project_dir);
  EXPECT_EQ(load_manifest(id).bpm, 0u);  // taken as received

  const fs::path music = root() / "music";
  set_project_root(music.string());
  fs::create_directories(music / "My-Song");  // taken: the id's prefix tells them apart
  call_ok("set_manifest_project_info", info("My Song!"));
  EXPECT_EQ(load_manifest(id).project_dir, (music / "My-Song (1a2b3c4d)").string());
  EXPECT_FALSE(fs::exists(music / "My-Song (1a2b3c4d)"));  // nothing is created

  call_ok("set_manifest_project_info", info("Renamed"));
  ProjectManifest m = load_manifest(id);
  EXPECT_EQ(m.project_name, "Renamed");
  EXPECT_EQ(m.project_dir, (music / "My-Song (1a2b3c4d)").string());

  // An empty name: the candidate is the root itself, which exists.
  call_ok("set_manifest_project_info", {{"projectId", "p2"},
                                        {"projectName", ""},
                                        {"bpm", 120},
                                        {"timeSig", "4/4"},
                                        {"sampleRate", 48000}});
  EXPECT_EQ(load_manifest("p2").project_dir, (music / " (p2)").string());
  // A free name is taken as it is.
  call_ok("set_manifest_project_info", {{"projectId", "p3"},
                                        {"projectName", "Fresh"},
                                        {"bpm", 120},
                                        {"timeSig", "4/4"},
                                        {"sampleRate", 48000}});
  EXPECT_EQ(load_manifest("p3").project_dir, (music / "Fresh").string());
}

TEST(ProjectDirPrefix, FirstEightBytesWithoutCuttingACharacter) {
  EXPECT_EQ(project_dir_prefix("1a2b3c4d-rest"), "1a2b3c4d");
  EXPECT_EQ(project_dir_prefix("short"), "short");
  EXPECT_EQ(project_dir_prefix("12345678"), "12345678");
  // "1234567" then a two-byte character across bytes 8 and 9: the prefix stops before it.
  EXPECT_EQ(project_dir_prefix("1234567\xC3\xA9xyz"), "1234567");
  EXPECT_EQ(project_dir_prefix("123456\xC3\xA9xyz"), "123456\xC3\xA9");
}

}  // namespace
}  // namespace sorvane::test
