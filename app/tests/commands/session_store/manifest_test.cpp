#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/app_settings/app_settings.hpp"
#include "commands/session_store/project_store.hpp"
#include "json/strict_reader.hpp"
#include "store_fixture.hpp"
#include "util/store_fs.hpp"

namespace sorvane::test {
namespace {

using nlohmann::json;

LocalTake sample_take(std::string id, std::string track = "t1") {
  LocalTake t;
  t.take_id = std::move(id);
  t.track_id = std::move(track);
  t.wav_path = "/rec/" + t.take_id + ".wav";
  t.start_frame = 96000;
  t.duration_frames = 48000;
  t.duration_ms = 1000;
  t.sample_rate = 48000;
  t.peaks = {0.5f, 1.0f, 0.25f};
  t.peaks_l = {0.5f};
  t.peaks_r = {};
  t.channels = 2;
  return t;
}

ProjectManifest sample_manifest() {
  ProjectManifest m;
  m.project_name = "My Song";
  m.project_dir = "/music/My-Song";
  m.bpm = 96;
  m.time_sig = "6/4";
  m.sample_rate = 48000;
  m.takes = {sample_take("a"), sample_take("b", "t2")};
  m.view_state.position_frames = 4800;
  m.view_state.master_volume = 2.5;
  m.view_state.muted_tracks = {{"t1", true}};
  m.view_state.track_input_assignment = {{"t1", InputAssignment::stereo(0, 1)},
                                         {"t2", InputAssignment::mono(65535)}};
  m.view_state.mixer_height = 240.5;
  m.pending_take_downloads = {{"p", "t3"}};
  return m;
}

class ManifestTest : public StoreTest {
 protected:
  fs::path manifest() const { return data_dir() / "proj.json"; }
  fs::path backup() const { return data_dir() / "proj.json.bak"; }
  void save(const ProjectManifest& m) { save_manifest("proj", m); }
  ProjectManifest load_capturing(std::string& err) {
    ::testing::internal::CaptureStderr();
    ProjectManifest m = load_manifest("proj");
    err = ::testing::internal::GetCapturedStderr();
    return m;
  }
};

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

TEST_F(ManifestTest, NumbersReadToTheReferenceParsersBits) {
  std::mt19937_64 rng(11);
  std::vector<std::string> texts = {"0.0",
                                    "-0.0",
                                    "1e-45",
                                    "1.4e-45",
                                    "3.4028235e38",
                                    "3.4028236e38",
                                    "9007199254740993.0",
                                    "0.30000000000000004",
                                    "123456789012345678901234567890",
                                    "1e22",
                                    "1e23",
                                    "5e-324",
                                    "0.00000000000000000000000000001",
                                    "2.2250738585072014e-308",
                                    "18446744073709551615",
                                    "-9223372036854775808"};
  for (int i = 0; i < 3000; ++i) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f)) texts.push_back(fmt::format("{}", f));
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) texts.push_back(fmt::format("{}", d));
    texts.push_back(
        fmt::format("{}.{}e{}", rng() % 100000, rng() % 10000000000, int(rng() % 60) - 30));
    // Peaks as the writer puts them, fractions of 1 to 17 digits, and decimals a hair from the
    // midpoint between two floats (where a float read through a double is most easily off).
    const float peak = static_cast<float>(rng() % 1000000001) / 1e9f;
    texts.push_back(fmt::format("{}", peak));
    texts.push_back(fmt::format("{:.{}f}", peak * 3.0, 1 + static_cast<int>(rng() % 17)));
    const double mid = (static_cast<double>(peak) + std::nextafter(peak, 2.0f)) / 2;
    texts.push_back(fmt::format("{:.17g}", std::nextafter(mid, rng() % 2 ? 0.0 : 2.0)));
    texts.push_back(fmt::format("-{:.16f}", mid));
  }
  std::string list;
  // compact and pretty (a line break and indentation) separators
  for (std::size_t i = 0; i < texts.size(); ++i)
    list += (i == 0 ? "" : i % 2 ? "," : ",\n        ") + texts[i];
  const std::string text = R"({"takes":[["a","t","/w",1,2,3,4,[)" + list + "]]]}";
  auto a = parse_manifest(text);
  auto b = parse_manifest_reference(text);
  ASSERT_TRUE(a && b);
  const auto& pa = a->takes.at(0).peaks;
  const auto& pb = b->takes.at(0).peaks;
  ASSERT_EQ(pa.size(), texts.size());
  ASSERT_EQ(pb.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(pa[i]), std::bit_cast<std::uint32_t>(pb[i])) << texts[i];
}

// A session-sized text (its peak lists are read on several threads) reads as the reference
// reads it, and a fault inside any one list spoils the whole text, as it does when read in place.
TEST_F(ManifestTest, LargeManifestsReadAsTheReferenceDoes) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  ProjectManifest m = sample_manifest();
  m.takes.clear();
  for (int i = 0; i < 40; ++i) {
    LocalTake t = sample_take("take-" + std::to_string(i), "t" + std::to_string(i % 3));
    for (auto* list : {&t.peaks, &t.peaks_l, &t.peaks_r}) {
      list->resize(3000);
      for (auto& x : *list) x = d(rng);
    }
    m.takes.push_back(std::move(t));
  }
  const std::string text = manifest_file_text(m);
  ASSERT_GT(text.size(), 2u << 20);
  auto a = parse_manifest(text);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, m);

  // Takes as records with their keys in another order and as arrays, mixed.
  std::string mixed = R"({"takes":[)";
  for (int i = 0; i < 40; ++i) {
    const LocalTake& t = m.takes[static_cast<std::size_t>(i)];
    auto list = [](const std::vector<float>& v) {
      std::string s = "[";
      for (float x : v) s += fmt::format("{},", x);
      s.back() = ']';
      return s;
    };
    if (i % 2)
      mixed += fmt::format(R"({{"peaks_r":{},"take_id":"{}","track_id":"t","wav_path":"/w",)"
                           R"("peaks":{},"start_frame":1,"duration_frames":2,"duration_ms":3,)"
                           R"("sample_rate":4,"peaks_l":{}}},)",
                           list(t.peaks_r), t.take_id, list(t.peaks), list(t.peaks_l));
    else
      mixed += fmt::format(R"(["{}","t","/w",1,2,3,4,{},{},{},2],)", t.take_id, list(t.peaks),
                           list(t.peaks_l), list(t.peaks_r));
  }
  mixed.back() = ']';
  mixed += "}";
  auto b = parse_manifest(mixed);
  auto ref = parse_manifest_reference(mixed);
  ASSERT_TRUE(b && ref);
  EXPECT_EQ(*b, *ref);
  for (std::size_t i = 0; i < m.takes.size(); ++i) {
    EXPECT_EQ(b->takes[i].peaks, m.takes[i].peaks) << i;
    EXPECT_EQ(b->takes[i].peaks_l, m.takes[i].peaks_l) << i;
    EXPECT_EQ(b->takes[i].peaks_r, m.takes[i].peaks_r) << i;
  }

  // Faults in one list of the middle take, and a text that ends inside a list.
  const std::size_t at = text.find(fmt::format("{}", m.takes[20].peaks_l[1500]));
  ASSERT_NE(at, std::string::npos);
  const std::string broken[] = {
      std::string(text).insert(at, "x"),       std::string(text).insert(at, "[1],"),
      std::string(text).insert(at, "\"a]\","), std::string(text).insert(at, "1e999,"),
      std::string(text).insert(at, ",,"),      text.substr(0, at),
  };
  for (const auto& t : broken) {
    EXPECT_FALSE(parse_manifest(t)) << t.substr(at - 40, 80);
    EXPECT_FALSE(parse_manifest_reference(t)) << t.substr(at - 40, 80);
  }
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

TEST_F(ManifestTest, OnlyTakesIsRequired) {
  auto m = parse_manifest(R"({"takes": [], "extra": {"x": [1, 2, {"y": null}]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, ProjectManifest{});
  // Take records: the last three keys default; the array form needs the first eight values.
  m = parse_manifest(R"({"takes": [
      {"take_id": "a", "track_id": "t", "wav_path": "/w", "start_frame": 1, "duration_frames": 2,
       "duration_ms": 3, "sample_rate": 4, "peaks": [0.5, 1, null, -1], "other": [[]]},
      ["b", "t", "/w2", 5, 6, 7, 8, [], [0.25], [], 2]]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->takes.size(), 2u);
  EXPECT_EQ(m->takes[0].channels, 1u);
  EXPECT_TRUE(m->takes[0].peaks_l.empty());
  // null in a peak list (a non-finite peak when written) reads as 0 instead of spoiling the file
  EXPECT_EQ(m->takes[0].peaks, (std::vector<float>{0.5f, 1.0f, 0.0f, -1.0f}));
  EXPECT_EQ(m->takes[1].take_id, "b");
  EXPECT_EQ(m->takes[1].peaks_l, (std::vector<float>{0.25f}));
  EXPECT_EQ(m->takes[1].channels, 2u);
}

TEST_F(ManifestTest, NonFinitePeaksSurviveASaveAndLoad) {
  ProjectManifest m;
  LocalTake t = sample_take("a");
  t.peaks = {std::numeric_limits<float>::infinity(), std::nanf(""), 0.5f};
  // The largest floats are written as their shortest texts, which lie just beyond them.
  t.peaks_l = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
               std::numeric_limits<float>::denorm_min()};
  m.takes.push_back(t);
  save(m);
  std::string err;
  ProjectManifest back = load_capturing(err);
  EXPECT_EQ(err, "");  // the manifest itself, not a fallback
  ASSERT_EQ(back.takes.size(), 1u);
  EXPECT_EQ(back.takes[0].peaks, (std::vector<float>{0.0f, 0.0f, 0.5f}));
  EXPECT_EQ(back.takes[0].peaks_l, t.peaks_l);
  // Beyond the rounding boundary a number is too large for a float.
  auto big = parse_manifest(R"({"takes":[["a","t","/w",1,2,3,4,[3.4028236e38, -1e39]]]})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->takes[0].peaks[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(big->takes[0].peaks[1], -std::numeric_limits<float>::infinity());
}

TEST_F(ManifestTest, UnusableTexts) {
  const char* take = R"({"take_id":"a","track_id":"t","wav_path":"/w","start_frame":1,
    "duration_frames":2,"duration_ms":3,"sample_rate":4,"peaks":[]})";
  auto with_take = [&](std::string extra) {
    std::string s = take;
    s.insert(s.size() - 1, "," + extra);
    return R"({"takes":[)" + s + "]}";
  };
  const std::string cases[] = {
      R"({})",
      R"({"takes":"none"})",
      R"({"takes":[],"takes":[]})",
      R"({"takes":[],"bpm":120,"bpm":120})",
      R"({"takes":[],"bpm":-1})",
      R"({"takes":[],"bpm":1.5})",
      R"({"takes":[],"bpm":4294967296})",
      R"({"takes":[],"sample_rate":"44100"})",
      R"({"takes":[],"project_name":null})",
      R"({"takes":[],"project_dir":5})",
      R"({"takes":[]} x)",
      R"([{"takes":[]}])",
      R"({"takes":[],"pending_take_downloads":[{"take_id":"a"}]})",
      R"({"takes":[],"view_state":null})",
      R"({"takes":[],"view_state":{"clickOn":true,"clickOn":false}})",
      R"({"takes":[],"view_state":{"positionFrames":-1}})",
      R"({"takes":[],"view_state":{"trackInputAssignment":{"t":{"type":"mono","type":"mono","channel":1}}}})",
      R"({"takes":[],"view_state":{"trackInputAssignment":{"t":{"type":"mono","channel":65536}}}})",
      R"({"takes":[{"take_id":"a"}]})",
      R"({"takes":[["a","t","/w",1,2,3,4]]})",
      R"({"takes":[["a","t","/w",1,2,3,4,[],[],[],1,"extra"]]})",
      R"({"takes":[7]})",
      with_take(R"("take_id":"again")"),
      with_take(R"("channels":65536)"),
      with_take(R"("peaks_l":["x"])"),
      with_take(R"("peaks_r":null)"),
      "{\"takes\":[],\"project_name\":\"\xc3\"}",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_manifest(text)) << text;
  // Repeats that do not matter: unknown keys, and keys inside one map of the view state.
  EXPECT_TRUE(parse_manifest(R"({"takes":[],"x":1,"x":2,
      "view_state":{"mutedTracks":{"t":true,"t":false},"zzz":1,"zzz":2}})"));
  EXPECT_TRUE(parse_manifest(with_take(R"("unknown":1,"unknown":2)")));
}

// The manifest's own JSON reader agrees with nlohmann's parser on what is JSON at all.
TEST_F(ManifestTest, ReaderAgreesWithTheReferenceParser) {
  const std::string base = R"({"takes":[],"project_name":)";
  const std::string values[] = {
      R"("plain")",
      R"("esc \" \\ \/ \b \f \n \r \t")",
      R"("\u00e9\ud83c\udfb8")",
      R"("\ud83c")",
      R"("\udfb8")",
      R"("\ud83cx")",
      R"("\u12")",
      R"("\x")",
      "\"\x01\"",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe0\x80\xaf\"",
      R"("a")"
      " ",
      R"("a",)",
      R"("a"})",
      R"(tru)",
      R"(nul)",
  };
  for (const auto& v : values) {
    const std::string text = base + v + "}";
    EXPECT_EQ(parse_manifest(text).has_value(), parse_manifest_reference(text).has_value()) << text;
  }
  const std::string numbers[] = {"0",
                                 "-0",
                                 "01",
                                 "1.",
                                 ".5",
                                 "1e",
                                 "1e+",
                                 "-",
                                 "1e400",
                                 "1e-400",
                                 "-1e400",
                                 "1.5e3",
                                 "2E-2",
                                 "18446744073709551616",
                                 "-9223372036854775809",
                                 "+1",
                                 "0x1"};
  for (const auto& n : numbers) {
    const std::string text = R"({"takes":[],"extra":)" + n + "}";
    EXPECT_EQ(parse_manifest(text).has_value(), parse_manifest_reference(text).has_value()) << text;
    const std::string peaks = R"({"takes":[["a","t","/w",1,2,3,4,[)" + n + "]]]}";
    auto a = parse_manifest(peaks);
    auto b = parse_manifest_reference(peaks);
    ASSERT_EQ(a.has_value(), b.has_value()) << peaks;
    if (a) {
      EXPECT_EQ(*a, *b) << peaks;
    }
  }
  const std::string bom = "\xEF\xBB\xBF{\"takes\":[]}";
  EXPECT_TRUE(parse_manifest(bom));
  EXPECT_TRUE(parse_manifest_reference(bom));
}

TEST_F(ManifestTest, FallbackOrderAndItsMessages) {
  ProjectManifest old_m = sample_manifest();
  save(old_m);
  ProjectManifest new_m = old_m;
  new_m.project_name = "second";
  save(new_m);
  EXPECT_EQ(load_manifest("proj").project_name, "second");

  std::string err;
  write_file(manifest(), R"({"project_name": "no takes"})");
  EXPECT_EQ(load_capturing(err).project_name, "My Song");
  EXPECT_EQ(err,
            "[session] primary manifest corrupt, trying backup\n"
            "[session] loading from backup manifest: " +
                backup().string() + "\n");

  fs::remove(manifest());
  EXPECT_EQ(load_capturing(err).project_name, "My Song");
  EXPECT_EQ(err, "[session] loading from backup manifest: " + backup().string() + "\n");

  write_file(manifest(), "{");
  write_file(backup(), R"({"takes": 1})");
  EXPECT_EQ(load_capturing(err), ProjectManifest{});
  EXPECT_EQ(err,
            "[session] primary manifest corrupt, trying backup\n"
            "[session] loading from backup manifest: " +
                backup().string() +
                "\n"
                "[session] backup manifest also corrupt, using default\n");
}

TEST_F(ManifestTest, UnknownKeysAreDroppedAtTheNextSave) {
  write_file(manifest(), R"({"takes": [], "theme": "dark"})");
  with_manifest_lock([] { save_manifest("proj", load_manifest("proj")); });
  EXPECT_EQ(read_file(manifest()).find("theme"), std::string::npos);
  EXPECT_NE(read_file(backup()).find("theme"), std::string::npos);
}

// A crash between any two steps of a save (every call from the Nth on fails, as if the process
// had died) never leaves the project without its takes: the loader finds the old manifest or the
// new one, directly or through the backup. A failure of just one call either fails the save with
// the old manifest in place, or succeeds.
TEST_F(ManifestTest, CrashAtAnyStepOfASaveLeavesAReadableManifest) {
  ProjectManifest old_m = sample_manifest();
  ProjectManifest new_m = old_m;
  new_m.takes.push_back(sample_take("c"));
  for (bool only_one : {false, true}) {
    for (int n = 1;; ++n) {
      fs::remove_all(data_dir());
      save(sample_manifest());
      save(old_m);  // so that a backup exists too
      int calls = 0;
      bool failed = false;
      std::string what;
      {
        store_fs::ScopedFaultHook hook([&](store_fs::Op) {
          ++calls;
          return (only_one ? calls == n : calls >= n) ? EIO : 0;
        });
        try {
          save(new_m);
        } catch (const std::runtime_error& e) {
          failed = true;
          what = e.what();
        }
      }
      std::string err;
      ProjectManifest now = load_capturing(err);
      SCOPED_TRACE(::testing::Message()
                   << (only_one ? "single" : "crash") << " at call " << n << " (" << what << ")");
      EXPECT_TRUE(now == old_m || now == new_m);
      // Only the last step, the folder's sync, fails after the new manifest is in place.
      if (only_one && failed && what.rfind("sync dir: ", 0) != 0) {
        EXPECT_EQ(now, old_m);
      }
      if (!failed) {
        EXPECT_EQ(now, new_m);
        EXPECT_EQ(load_manifest("proj"), new_m);
        if (!only_one) break;
      }
      if (only_one && calls < n) break;  // every call has had its turn
      ASSERT_LT(n, 60);
    }
  }
}

TEST_F(ManifestTest, SaveErrorTexts) {
  save(sample_manifest());
  struct Case {
    store_fs::Op op;
    const char* prefix;
  };
  const Case cases[] = {
      {store_fs::Op::MakeDirs, "create dir: "}, {store_fs::Op::Open, "write tmp: "},
      {store_fs::Op::Write, "write tmp: "},     {store_fs::Op::Fsync, "write tmp: "},
      {store_fs::Op::FsyncDir, "sync dir: "},
  };
  for (const auto& c : cases) {
    store_fs::ScopedFaultHook hook([&](store_fs::Op op) { return op == c.op ? EACCES : 0; });
    try {
      save(sample_manifest());
      ADD_FAILURE() << store_fs::op_name(c.op);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.prefix) + "Permission denied (os error 13)");
    }
  }
  // No hard links: the old manifest is renamed to the backup instead; if that fails too the old
  // manifest stays where it is.
  {
    store_fs::ScopedFaultHook hook(
        [](store_fs::Op op) { return op == store_fs::Op::Link ? EPERM : 0; });
    ProjectManifest m = sample_manifest();
    m.project_name = "via rename";
    save(m);
    EXPECT_EQ(load_manifest("proj").project_name, "via rename");
  }
  int renames = 0;
  store_fs::ScopedFaultHook hook([&](store_fs::Op op) {
    if (op == store_fs::Op::Link) return EPERM;
    if (op == store_fs::Op::Rename && ++renames == 1) return EBUSY;
    return 0;
  });
  try {
    save(ProjectManifest{});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "remove old manifest: Device or resource busy (os error 16)");
  }
  EXPECT_EQ(load_manifest("proj").project_name, "via rename");
}

TEST_F(ManifestTest, PoisonedLockRefusesChangesButNotLockedReads) {
  save(sample_manifest());
  // An error result does not poison the lock.
  EXPECT_THROW(with_manifest_lock([] { throw std::runtime_error("plain failure"); }),
               std::runtime_error);
  EXPECT_FALSE(manifest_lock().poisoned());
  std::thread([] {
    try {
      with_manifest_lock([] { throw 42; });
    } catch (int) {
    }
  }).join();
  ASSERT_TRUE(manifest_lock().poisoned());
  EXPECT_EQ(call_err("set_manifest_project_info", {{"projectId", "proj"},
                                                   {"projectName", "x"},
                                                   {"bpm", 1},
                                                   {"timeSig", "3/4"},
                                                   {"sampleRate", 8000}}),
            "manifest lock: poisoned lock: another task failed inside");
  EXPECT_EQ(call_err("save_view_state", {{"projectId", "proj"}, {"viewState", json::object()}}),
            "manifest lock: poisoned lock: another task failed inside");
  EXPECT_EQ(load_manifest_locked("proj"), sample_manifest());
}

TEST_F(ManifestTest, RefusedProjectIdsTouchNothing) {
  const std::string ids[] = {"", ".", "..", "a/b", "a\\b", "c:", std::string("a\0b", 3), "/abs"};
  for (const auto& id : ids) {
    EXPECT_EQ(call_err("get_recording_dir", {{"projectId", id}}).rfind("invalid project id", 0),
              0u);
    call_err("save_view_state", {{"projectId", id}, {"viewState", json::object()}});
    call_err("load_view_state", {{"projectId", id}});
    call_err("remove_local_take", {{"projectId", id}, {"takeId", "x"}});
    call_err("list_local_take_ids", {{"projectId", id}});
    EXPECT_THROW(upsert_local_take(id, sample_take("a")), std::runtime_error);
  }
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(ManifestTest, AProjectIdWhoseManifestWouldBeTheSettingsIsRefused) {
  set_project_root((root() / "music").string());
  const std::string settings = read_file(data_dir() / "settings.json");
  for (const std::string id : {"settings", "SETTINGS", "Settings"}) {
    const std::string refused = "invalid project id: " + id;
    EXPECT_EQ(call_err("set_manifest_project_info", {{"projectId", id},
                                                     {"projectName", "x"},
                                                     {"bpm", 1},
                                                     {"timeSig", "3/4"},
                                                     {"sampleRate", 8000}}),
              refused);
    EXPECT_EQ(call_err("save_view_state", {{"projectId", id}, {"viewState", json::object()}}),
              refused);
    EXPECT_EQ(call_err("remove_local_take", {{"projectId", id}, {"takeId", "x"}}), refused);
    EXPECT_EQ(call_err("remove_local_takes_for_track", {{"projectId", id}, {"trackId", "x"}}),
              refused);
    EXPECT_EQ(call_err("load_local_takes", {{"projectId", id}}), refused);
    EXPECT_THROW(upsert_local_take(id, sample_take("a")), std::runtime_error);
  }
  EXPECT_EQ(read_file(data_dir() / "settings.json"), settings);
  EXPECT_EQ(load_app_settings().project_root, (root() / "music").string());
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json.bak"));
  // Names that only look like it have manifests of their own.
  for (const std::string id : {"settings.json", "settings2", "my settings"}) {
    call_ok("save_view_state", {{"projectId", id}, {"viewState", json::object()}});
    EXPECT_TRUE(fs::exists(data_dir() / (id + ".json"))) << id;
  }
  EXPECT_EQ(read_file(data_dir() / "settings.json"), settings);
}

TEST_F(ManifestTest, ConcurrentUpsertsLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i] {
      for (int j = 0; j < 5; ++j)
        upsert_local_take("proj", sample_take(fmt::format("{}-{}", i, j)));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_manifest("proj").takes.size(), 20u);
  // Upserting an id again moves it to the end.
  upsert_local_takes("proj", {sample_take("0-0"), sample_take("new")});
  auto takes = load_manifest("proj").takes;
  ASSERT_EQ(takes.size(), 21u);
  EXPECT_EQ(takes[19].take_id, "0-0");
  EXPECT_EQ(takes[20].take_id, "new");
}

}  // namespace
}  // namespace sorvane::test
