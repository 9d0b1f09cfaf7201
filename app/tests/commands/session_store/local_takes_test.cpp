#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string_view>

#include "commands/app_settings/app_settings.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/session_store_commands.hpp"
#include "engine/device_backend.hpp"
#include "engine/engine.hpp"
#include "engine/virtual_host.hpp"
#include "json/args.hpp"
#include "platform/paths.hpp"
#include "small_tmpfs.hpp"
#include "store_fixture.hpp"
#include "util/store_fs.hpp"

namespace sorvane::test {
namespace {

using nlohmann::json;

const std::string kTrack = "0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3";

// A take id in the UUID form a save takes, named after a short word for the test to read.
std::string tid(std::string_view name) {
  return fmt::format("{:08x}-0000-4000-8000-000000000000",
                     static_cast<std::uint32_t>(std::hash<std::string_view>{}(name)));
}

class LocalTakesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(root() / "music");  // the folder the user chose
    set_project_root((root() / "music").string());
  }
  fs::path rec_dir() const { return root() / "music" / "proj"; }

  json save_args(const std::string& take_id, const fs::path& wav) const {
    return json{{"projectId", "proj"},
                {"takeId", tid(take_id)},
                {"trackId", kTrack},
                {"wavPath", wav.string()},
                {"startFrame", 96000},
                {"durationFrames", 72000},
                {"sampleRate", 48000},
                {"projectName", ""},
                {"trackName", "Lead Vox"},
                {"trackNumber", 3},
                {"bpm", 120},
                {"beatsPerBar", 4},
                {"channels", 2},
                {"peaks", {0.5, 1.0}},
                {"peaksL", {0.5}}};
  }
  LocalTake manifest_take(const std::string& id) {
    for (const auto& t : load_manifest("proj").takes)
      if (t.take_id == tid(id)) return t;
    ADD_FAILURE() << "no take " << id;
    return {};
  }
};

TEST_F(LocalTakesTest, SaveMovesTheFileIntoItsTrackFolderUnderItsName) {
  const fs::path src = rec_dir() / "take-a.wav";
  write_test_wav(src, 100);
  const std::string bytes = read_file(src);
  ::testing::internal::CaptureStderr();
  json reply = call_ok("save_local_take", save_args("take-a", src));
  const std::string err = ::testing::internal::GetCapturedStderr();

  const fs::path dest = rec_dir() / "Lead-Vox" / "_Lead-Vox_03_B2.1_T1.wav";
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_file(dest), bytes);
  EXPECT_EQ(reply, json::parse(R"({"take_id":")" + tid("take-a") + R"(","track_id":")" + kTrack +
                               R"(","wav_path":)" + json(dest.string()).dump() +
                               R"(,"start_frame":96000,"duration_frames":72000,
      "duration_ms":1500,"sample_rate":48000,"peaks":[0.5,1.0],"peaks_l":[0.5],"peaks_r":[],
      "channels":2})"));
  EXPECT_NE(err.find("[session] save_local_take: track_id=" + kTrack +
                     " track_name=Lead Vox take_number=1 (total takes in manifest: 0, for this "
                     "track: 0)\n"),
            std::string::npos);
  EXPECT_NE(err.find("[session] saved take: _Lead-Vox_03_B2.1_T1.wav\n"), std::string::npos);
  ProjectManifest m = load_manifest("proj");
  ASSERT_EQ(m.takes.size(), 1u);
  EXPECT_EQ(m.takes[0].wav_path, dest.string());
  EXPECT_EQ(m.time_sig, "4/4");
  EXPECT_EQ(m.sample_rate, 48000u);
}

// Names outside ASCII travel as UTF-8 text through every command and reach the disk as the same
// letters (on Windows a path made from a narrow string would be read in the code page).
TEST_F(LocalTakesTest, NonAsciiProjectAndTrackNamesReachTheDiskAsTheirLetters) {
  const std::string music = "Mus\xC3\xADk \xE6\x97\xA5\xE6\x9C\xAC";  // Musík 日本
  const std::string project = "Proj\xC3\xA9t";                        // Projét
  const std::string track = "B\xC3\xA4sse \xE4\xBD\x8E\xE9\x9F\xB3";  // Bässe 低音
  const fs::path root_dir = root() / platform::path_from_utf8(music);
  fs::create_directories(root_dir);
  set_project_root(platform::path_to_utf8(root_dir));
  call_ok("set_manifest_project_info", {{"projectId", "proj"},
                                        {"projectName", project},
                                        {"bpm", 120},
                                        {"timeSig", "4/4"},
                                        {"sampleRate", 48000}});
  const std::string dir = call_ok("get_recording_dir", {{"projectId", "proj"}});
  EXPECT_EQ(dir, platform::path_to_utf8(root_dir / platform::path_from_utf8(project)));
  ASSERT_TRUE(fs::is_directory(platform::path_from_utf8(dir))) << dir;

  const fs::path src = platform::path_from_utf8(dir) / platform::path_from_utf8("t\xC3\xA5ke.wav");
  write_test_wav(src, 100);
  const std::string bytes = read_file(src);
  json args = save_args("take-a", src);
  args["wavPath"] = platform::path_to_utf8(src);
  args["projectName"] = project;
  args["trackName"] = track;
  const json reply = call_ok("save_local_take", args);
  const std::string wav = reply.at("wav_path");
  const std::string name = project + "_B\xC3\xA4sse-\xE4\xBD\x8E\xE9\x9F\xB3_03_B2.1_T1.wav";
  EXPECT_EQ(wav, dir + static_cast<char>(fs::path::preferred_separator) +
                     "B\xC3\xA4sse-\xE4\xBD\x8E\xE9\x9F\xB3" +
                     static_cast<char>(fs::path::preferred_separator) + name);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_file(platform::path_from_utf8(wav)), bytes);
  // Listed back by the file system under the same letters.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(platform::path_from_utf8(wav).parent_path()))
    listed.push_back(platform::path_to_utf8(e.path().filename()));
  EXPECT_EQ(listed, std::vector<std::string>{name});

  EXPECT_EQ(load_manifest("proj").takes.at(0).wav_path, wav);
  EXPECT_EQ(call_ok("is_take_file_gone", {{"wavPath", wav}}), json(false));
  state_.engine = std::make_unique<AudioEngine>(
      std::make_unique<DeviceBackend>(std::make_shared<VirtualHost>()),
      EngineConfig{48000, 512, 2});
  const json loaded = call_ok("load_local_takes", {{"projectId", "proj"}});
  EXPECT_EQ(loaded["takes"].size(), 1u);
  EXPECT_TRUE(loaded["missing"].empty()) << loaded.dump();
}

// What the page sends is bounded: a take id names files, so only the UUID form is filed, and a
// peak list is a waveform's few thousand numbers.
TEST_F(LocalTakesTest, ATakeIdThatIsNotAUuidOrAHugePeakListIsRefused) {
  const fs::path src = rec_dir() / "take.wav";
  write_test_wav(src, 100);
  for (const std::string& id :
       {std::string("../../x"), std::string("a/b"), std::string(), std::string(300, 'f')}) {
    json args = save_args("x", src);
    args["takeId"] = id;
    EXPECT_EQ(call_err("save_local_take", args), "invalid take id: " + id);
  }
  for (const char* key : {"peaks", "peaksL", "peaksR"}) {
    json args = save_args("x", src);
    args[key] = std::vector<float>(1'000'000, 0.5f);
    EXPECT_EQ(call_err("save_local_take", args),
              std::string(key) + ": a take keeps at most 65536 peaks, not 1000000");
  }
  EXPECT_TRUE(fs::exists(src));
  EXPECT_TRUE(load_manifest("proj").takes.empty());
}

TEST_F(LocalTakesTest, TakeNumbersCountTheTrackAndResavesMoveToTheEnd) {
  for (const char* id : {"a", "b"}) {
    write_test_wav(rec_dir() / (std::string(id) + ".wav"), 10);
    call_ok("save_local_take", save_args(id, rec_dir() / (std::string(id) + ".wav")));
  }
  write_test_wav(rec_dir() / "c.wav", 10);
  json args = save_args("c", rec_dir() / "c.wav");
  args["beatsPerBar"] = 6;
  args["projectName"] = "Song";
  json c = call_ok("save_local_take", args);
  EXPECT_NE(c["wav_path"].get<std::string>().find("_T3.wav"), std::string::npos);
  EXPECT_EQ(load_manifest("proj").time_sig, "6/4");

  // Zeros and an empty name leave the stored values; a re-save counts its own old record.
  args = save_args("a", manifest_take("a").wav_path);
  args["bpm"] = 0;
  args["beatsPerBar"] = 0;
  args["sampleRate"] = 0;
  json again = call_ok("save_local_take", args);
  ProjectManifest m = load_manifest("proj");
  EXPECT_EQ(m.project_name, "Song");
  EXPECT_EQ(m.bpm, 120u);
  EXPECT_EQ(m.time_sig, "6/4");
  EXPECT_EQ(m.sample_rate, 48000u);
  ASSERT_EQ(m.takes.size(), 3u);
  EXPECT_EQ(m.takes.back().take_id, tid("a"));
  EXPECT_EQ(again["duration_ms"], 0);  // sample rate 0
  EXPECT_NE(again["wav_path"].get<std::string>().find("_T4.wav"), std::string::npos);
}

// The take number is "takes of the track + 1": after a removal it can name a file that another
// take still uses. That file must never be replaced.
TEST_F(LocalTakesTest, ANewTakeNeverReplacesAnotherTakesFile) {
  for (const char* id : {"a", "b"}) {
    write_test_wav(rec_dir() / (std::string(id) + ".wav"), 10);
    call_ok("save_local_take", save_args(id, rec_dir() / (std::string(id) + ".wav")));
  }
  const fs::path second = manifest_take("b").wav_path;
  ASSERT_NE(second.string().find("_T2.wav"), std::string::npos);
  const std::string second_bytes = read_file(second);
  call_ok("remove_local_take", {{"projectId", "proj"}, {"takeId", tid("a")}});

  write_test_wav(rec_dir() / "c.wav", 20);  // different audio
  json c = call_ok("save_local_take", save_args("c", rec_dir() / "c.wav"));
  EXPECT_EQ(read_file(second), second_bytes);
  EXPECT_NE(c["wav_path"].get<std::string>(), second.string());
  EXPECT_NE(c["wav_path"].get<std::string>().find("_T3.wav"), std::string::npos);
  EXPECT_TRUE(fs::exists(c["wav_path"].get<std::string>()));
}

TEST_F(LocalTakesTest, MissingSourcesAndProbing) {
  // No file, peaks given: refused all the same (no take without its audio), the track folder
  // still made.
  EXPECT_EQ(call_err("save_local_take", save_args("x", "/nowhere/x.wav"))
                .rfind("load WAV metadata: invalid WAV file: ", 0),
            0u);
  EXPECT_TRUE(fs::is_directory(rec_dir() / "Lead-Vox"));
  json reply;
  // No file, no peaks: the probe fails.
  json args = save_args("y", "/nowhere/y.wav");
  args.erase("peaks");
  EXPECT_EQ(call_err("save_local_take", args).rfind("load WAV metadata: invalid WAV file: ", 0),
            0u);
  // A file and no peaks: peaks and channels from the file, duration_ms from its own length.
  write_test_wav(rec_dir() / "z.wav", 4410, 2, 44100);
  args = save_args("z", rec_dir() / "z.wav");
  args.erase("peaks");
  args["trackName"] = "!!!";  // files the take at the top of the recordings folder
  reply = call_ok("save_local_take", args);
  EXPECT_EQ(reply["channels"], 2);
  EXPECT_EQ(reply["peaks"].size(), 4000u);
  EXPECT_EQ(reply["duration_ms"], 100);
  EXPECT_EQ(reply["duration_frames"], 72000);
  EXPECT_EQ(fs::path(reply["wav_path"].get<std::string>()).parent_path(), rec_dir());
}

TEST_F(LocalTakesTest, LoadFindsMissingFilesAndKeepsThem) {
  ProjectManifest m;
  LocalTake t;
  t.take_id = "gone";
  t.track_id = kTrack;
  t.wav_path = (root() / "gone.wav").string();
  m.takes = {t};
  t.take_id = "gone2";
  m.takes.push_back(t);
  save_manifest("proj", m);
  ::testing::internal::CaptureStderr();
  json reply = call_ok("load_local_takes", {{"projectId", "proj"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply["takes"].size(), 2u);
  EXPECT_EQ(reply["missing"],
            json::parse(R"([{"take_id":"gone","track_id":")" + kTrack +
                        R"("},{"take_id":"gone2","track_id":")" + kTrack + R"("}])"));
  EXPECT_NE(err.find("[session] WAV not found, keeping it in the manifest: " + t.wav_path),
            std::string::npos);
  EXPECT_EQ(load_manifest("proj").takes.size(), 2u);
  remove_local_take("proj", "gone");
  remove_local_take("proj", "gone2");

  // A take whose file exists needs the engine.
  write_test_wav(root() / "here.wav", 10);
  t.take_id = "here";
  t.wav_path = (root() / "here.wav").string();
  upsert_local_take("proj", t);
  EXPECT_EQ(call_err("load_local_takes", {{"projectId", "proj"}}), "Audio engine not initialized");
  EXPECT_EQ(load_manifest("proj").takes.size(), 1u);
}

// Each track plays its last take; the earlier ones are listed but never opened, so a session
// of many takes costs the engine one slot per track.
TEST_F(LocalTakesTest, LoadOpensOnlyTheTakeEachTrackPlays) {
  const std::string other = "1c2d3e4f-5061-4b7c-8d9e-9fa0b1c2d3e4";
  ProjectManifest m;
  const std::pair<const char*, const std::string*> takes[] = {
      {"a1", &kTrack}, {"b1", &other}, {"a2", &kTrack}, {"b2", &other}, {"a3", &kTrack}};
  for (const auto& [id, track] : takes) {
    LocalTake t;
    t.take_id = id;
    t.track_id = *track;
    t.wav_path = (root() / (std::string(id) + ".wav")).string();
    t.start_frame = 100;
    write_test_wav(t.wav_path, 10);
    m.takes.push_back(t);
  }
  save_manifest("proj", m);
  state_.engine = std::make_unique<AudioEngine>(
      std::make_unique<DeviceBackend>(std::make_shared<VirtualHost>()),
      EngineConfig{48000, 512, 2});
  json reply = call_ok("load_local_takes", {{"projectId", "proj"}});
  EXPECT_EQ(reply["takes"].size(), 5u);
  AudioEngine& e = *state_.engine;
  EXPECT_EQ(e.next_slot(), 2u);
  EXPECT_EQ(e.track_count(), 2u);
  // The mix keeps the order the tracks' last takes have in the manifest: b2 before a3.
  const auto& mix = e.mix()->state.tracks;
  ASSERT_EQ(mix.size(), 2u);
  EXPECT_EQ(mix[0].track_id, sorvane::json::parse_track_id(other));
  EXPECT_EQ(mix[1].track_id, sorvane::json::parse_track_id(kTrack));
}

TEST_F(LocalTakesTest, OnlyAWavFileIsMovedIntoTheTrackFolder) {
  const fs::path text = rec_dir() / "notes.txt";
  write_file(text, "not audio");
  const fs::path folder = rec_dir() / "a folder";
  write_test_wav(folder / "inside.wav", 10);
  // A rate the engine cannot play, which every encoder would refuse later.
  const fs::path one_hz = rec_dir() / "one-hz.wav";
  write_test_wav(one_hz, 20000, 1, 1, 16);
  struct Case {
    fs::path source;
    bool peaks;
    const char* reason;
  };
  std::vector<Case> cases{{text, true, "no RIFF tag found"},
                          {text, false, "no RIFF tag found"},
                          {folder, true, "not a regular file"},
                          {folder, false, "not a regular file"},
                          {one_hz, true, "sample rate 1 Hz is outside 8000 to 384000 Hz"},
                          {one_hz, false, "sample rate 1 Hz is outside 8000 to 384000 Hz"}};
#ifndef _WIN32  // Windows' file system has no FIFOs
  const fs::path fifo = rec_dir() / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, true, "not a regular file"});
#endif
  for (const Case& c : cases) {
    json args = save_args("t", c.source);
    if (!c.peaks) args.erase("peaks");
    const std::string err = call_err("save_local_take", args);
    EXPECT_EQ(err.rfind("load WAV metadata: invalid WAV file: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.source << ": " << err;
    EXPECT_TRUE(fs::exists(c.source)) << c.source;
  }
  EXPECT_TRUE(fs::is_empty(rec_dir() / "Lead-Vox"));
  EXPECT_TRUE(fs::exists(folder / "inside.wav"));
  EXPECT_TRUE(load_manifest("proj").takes.empty());
}

// Peaks from the page spare the save its read of the file, not its look at it: a take whose file
// does not exist, or is not a WAV, is never filed.
TEST_F(LocalTakesTest, ATakeWhoseFileIsNotThereIsNeverFiled) {
  write_file(rec_dir() / "Lead-Vox" / "notes.wav", "not audio");
  for (const fs::path& wav : {rec_dir() / "gone.wav", rec_dir() / "Lead-Vox" / "notes.wav"}) {
    for (const bool peaks : {true, false}) {
      SCOPED_TRACE(wav.string() + (peaks ? " with peaks" : ""));
      json args = save_args("t", wav);
      if (!peaks) args.erase("peaks");
      const std::string err = call_err("save_local_take", args);
      EXPECT_EQ(err.rfind("load WAV metadata: ", 0), 0u) << err;
    }
  }
  EXPECT_TRUE(load_manifest("proj").takes.empty());
}

TEST_F(LocalTakesTest, AFailedManifestWriteMovesTheTakeBackForARetry) {
  const fs::path src = rec_dir() / "take-a.wav";
  write_test_wav(src, 100);
  {
    store_fs::ScopedFaultHook hook(
        [](store_fs::Op op) { return op == store_fs::Op::Write ? ENOSPC : 0; });
    EXPECT_EQ(call_err("save_local_take", save_args("take-a", src)),
              "write tmp: No space left on device (os error 28)");
  }
  EXPECT_TRUE(fs::exists(src));
  EXPECT_TRUE(fs::is_empty(rec_dir() / "Lead-Vox"));
  EXPECT_FALSE(fs::exists(data_dir() / "proj.json.tmp"));
  const json reply = call_ok("save_local_take", save_args("take-a", src));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_TRUE(fs::exists(reply["wav_path"].get<std::string>()));
  EXPECT_EQ(load_manifest("proj").takes.size(), 1u);

  // Failing only after the manifest is in place (the folder's sync): the take is filed, so its
  // file stays where the manifest says.
  const fs::path src_b = rec_dir() / "take-b.wav";
  write_test_wav(src_b, 100);
  json saved;
  {
    store_fs::ScopedFaultHook hook(
        [](store_fs::Op op) { return op == store_fs::Op::FsyncDir ? EIO : 0; });
    saved = call_ok("save_local_take", save_args("take-b", src_b));
  }
  EXPECT_FALSE(fs::exists(src_b));
  EXPECT_EQ(manifest_take("take-b").wav_path, saved["wav_path"]);
  EXPECT_TRUE(fs::exists(saved["wav_path"].get<std::string>()));
}

TEST_F(LocalTakesTest, AFullDataFolderLeavesTheTakeWhereItWas) {
  SmallTmpfs data(data_dir(), 64 * 1024);
  if (!data.mounted()) GTEST_SKIP() << data.why_not();
  set_project_root((root() / "music").string());  // the mount hides the earlier settings
  const fs::path src = rec_dir() / "take-a.wav";
  write_test_wav(src, 48000);
  data.fill();
  const std::string err = call_err("save_local_take", save_args("take-a", src));
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(src));
  EXPECT_FALSE(fs::exists(data_dir() / "proj.json.tmp"));
  data.unfill();
  call_ok("save_local_take", save_args("take-a", src));
  EXPECT_FALSE(fs::exists(src));
  ASSERT_EQ(load_manifest("proj").takes.size(), 1u);
  EXPECT_TRUE(fs::exists(load_manifest("proj").takes[0].wav_path));
}

TEST_F(LocalTakesTest, TakesOfAnAbsentFolderAreMissingForTheSessionOnly) {
  const fs::path src = rec_dir() / "a.wav";
  write_test_wav(src, 10);
  const std::string saved = call_ok("save_local_take", save_args("a", src))["wav_path"];
  LocalTake other_volume = manifest_take("a");
  other_volume.take_id = "b";
  other_volume.wav_path = "/sorvane-no-such-volume/proj/Lead-Vox/b.wav";
  upsert_local_take("proj", other_volume);

  const fs::path away = root() / "music" / "proj-away";
  fs::rename(rec_dir(), away);
  ::testing::internal::CaptureStderr();
  json reply = call_ok("load_local_takes", {{"projectId", "proj"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply["missing"],
            json::parse(R"([{"take_id":")" + tid("a") + R"(","track_id":")" + kTrack +
                        R"("},{"take_id":"b","track_id":")" + kTrack + R"("}])"));
  EXPECT_EQ(reply["takes"].size(), 2u);
  EXPECT_NE(err.find("keeping it in the manifest: " + saved), std::string::npos) << err;
  EXPECT_EQ(err.find("removing from manifest"), std::string::npos) << err;
  EXPECT_EQ(load_manifest("proj").takes.size(), 2u);

  // The folder is back: the take is there again; a file gone from a folder that is there is
  // missing too, and kept (only the user removes a take).
  fs::rename(away, rec_dir());
  EXPECT_EQ(call_ok("list_local_take_ids", {{"projectId", "proj"}}), json::array({tid("a")}));
  fs::remove(saved);
  reply = call_ok("load_local_takes", {{"projectId", "proj"}});
  EXPECT_EQ(reply["missing"].size(), 2u);
  EXPECT_EQ(load_manifest("proj").takes.size(), 2u);
}

// The upload queue's question: a take's file is gone only when its folder is there without it;
// every other failure to find it (folder away, volume absent, a path through a file, a folder
// that cannot be searched) may pass, so the take must not be given up.
TEST_F(LocalTakesTest, ATakeFileIsGoneOnlyWhenItsFolderIsThereWithoutIt) {
#ifdef _WIN32
  const std::string kAbsentVolumePath = "Q:\\proj\\Lead-Vox\\x.wav";  // a drive not there
#else
  const std::string kAbsentVolumePath = "/sorvane-no-such-volume/proj/Lead-Vox/x.wav";
#endif
  const fs::path track = rec_dir() / "Lead-Vox";
  const fs::path present = track / "present.wav";
  write_test_wav(present, 10);
  struct Case {
    std::string path;
    bool gone;
  };
  std::vector<Case> cases{
      {present.string(), false},
      {(track / "removed.wav").string(), true},
      {(rec_dir() / "Away-Track" / "x.wav").string(), false},
      {kAbsentVolumePath, false},
      {(present / "x.wav").string(), false},
  };
#ifndef _WIN32  // a folder's search right is a POSIX mode bit
  const fs::path locked = rec_dir() / "locked";
  fs::create_directories(locked);
  write_test_wav(locked / "x.wav", 10);
  ::chmod(locked.c_str(), 0);
  const bool root_user = ::geteuid() == 0;  // root searches any folder
  cases.push_back({(locked / "x.wav").string(), false});
  cases.push_back({(locked / "other.wav").string(), root_user});
#endif
  for (const auto& c : cases)
    EXPECT_EQ(call_ok("is_take_file_gone", {{"wavPath", c.path}}), json(c.gone)) << c.path;
#ifndef _WIN32
  ::chmod(locked.c_str(), 0755);
#endif

  // A folder renamed away and put back: never gone meanwhile.
  const fs::path away = root() / "music" / "proj-away";
  fs::rename(rec_dir(), away);
  EXPECT_EQ(call_ok("is_take_file_gone", {{"wavPath", present.string()}}), json(false));
  fs::rename(away, rec_dir());
  EXPECT_EQ(call_ok("is_take_file_gone", {{"wavPath", present.string()}}), json(false));
  fs::remove(present);
  EXPECT_EQ(call_ok("is_take_file_gone", {{"wavPath", present.string()}}), json(true));
}

TEST_F(LocalTakesTest, RemovalsKeepFilesAndListingStaysInTheFolder) {
  for (const char* id : {"a", "b"}) {
    write_test_wav(rec_dir() / (std::string(id) + ".wav"), 10);
    call_ok("save_local_take", save_args(id, rec_dir() / (std::string(id) + ".wav")));
  }
  // An import left in another folder, a folder whose name only begins like the recordings
  // folder's, and a file that is gone.
  LocalTake outside = manifest_take("a");
  outside.take_id = "outside";
  outside.wav_path = (root() / "tmp" / "o.wav").string();
  write_test_wav(outside.wav_path, 10);
  LocalTake lookalike = outside;
  lookalike.take_id = "lookalike";
  lookalike.wav_path = (root() / "music" / "proj2" / "l.wav").string();
  write_test_wav(lookalike.wav_path, 10);
  LocalTake gone = outside;
  gone.take_id = "gone";
  gone.wav_path = (rec_dir() / "gone.wav").string();
  upsert_local_takes("proj", {outside, lookalike, gone});
  EXPECT_EQ(call_ok("list_local_take_ids", {{"projectId", "proj"}}),
            json::array({tid("a"), tid("b")}));

  const std::string a_path = manifest_take("a").wav_path;
  call_ok("remove_local_take", {{"projectId", "proj"}, {"takeId", tid("a")}});
  EXPECT_TRUE(fs::exists(a_path));
  call_ok("remove_local_take", {{"projectId", "proj"}, {"takeId", "unknown"}});
  EXPECT_TRUE(fs::exists(data_dir() / "proj.json.bak"));

  ::testing::internal::CaptureStderr();
  call_ok("remove_local_takes_for_track", {{"projectId", "proj"}, {"trackId", kTrack}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[session] removed 4 takes for deleted track " + kTrack + "\n");
  EXPECT_TRUE(load_manifest("proj").takes.empty());
  EXPECT_TRUE(fs::exists(outside.wav_path));
}

TEST_F(LocalTakesTest, ViewStateCommands) {
  // No manifest: the defaults, and no file.
  json vs = call_ok("load_view_state", {{"projectId", "proj"}});
  EXPECT_EQ(vs.size(), 28u);
  EXPECT_EQ(vs["masterVolume"], 0.707);
  EXPECT_TRUE(vs["mixerHeight"].is_null());
  EXPECT_FALSE(fs::exists(data_dir() / "proj.json"));

  upsert_local_take("proj", LocalTake{"t", kTrack, "/w", 0, 0, 0, 0, {}, {}, {}, 1});
  json state = {{"positionFrames", 48000},
                {"clickVolume", 1},
                {"trackInputAssignment", {{kTrack, {{"channel", 3}, {"type", "mono"}}}}},
                {"activeTakeIds", {{kTrack, "t"}}},
                {"mixerHeight", nullptr},
                {"unknownKey", {1, 2}}};
  EXPECT_EQ(call_ok("save_view_state", {{"projectId", "proj"}, {"viewState", state}}), nullptr);
  Reply r = call("load_view_state", {{"projectId", "proj"}});
  EXPECT_NE(r.body.find(R"("clickVolume":1.0)"), std::string::npos);
  EXPECT_NE(
      r.body.find(R"("trackInputAssignment":{")" + kTrack + R"(":{"type":"mono","channel":3}})"),
      std::string::npos);
  EXPECT_EQ(r.body.find("unknownKey"), std::string::npos);
  EXPECT_EQ(load_manifest("proj").takes.size(), 1u);  // the rest of the manifest is kept

  // The record is replaced, not merged; the array form is accepted.
  call_ok("save_view_state", {{"projectId", "proj"}, {"viewState", {{"clickOn", true}}}});
  vs = call_ok("load_view_state", {{"projectId", "proj"}});
  EXPECT_EQ(vs["clickOn"], true);
  EXPECT_EQ(vs["positionFrames"], 0);
  EXPECT_TRUE(vs["activeTakeIds"].empty());
  call_ok("save_view_state", {{"projectId", "proj"}, {"viewState", {48000}}});
  EXPECT_EQ(call_ok("load_view_state", {{"projectId", "proj"}})["positionFrames"], 48000);

  EXPECT_EQ(call_err("save_view_state",
                     {{"projectId", "proj"}, {"viewState", {{"positionFrames", 1.5}}}}),
            "invalid args `viewState` for command `save_view_state`: invalid type: floating point "
            "`1.5`, expected u64");
  EXPECT_EQ(call_ok("load_view_state", {{"projectId", "proj"}})["positionFrames"], 48000);
}

}  // namespace
}  // namespace sorvane::test
