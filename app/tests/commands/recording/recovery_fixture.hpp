#pragma once
// The fixture of the recovery tests: a project whose track has a filed take, bridge hosts spawned
// on its data folder (killed where a test says), and a session of this process reopening it.
#include <gtest/gtest.h>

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

using nlohmann::json;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kStartAt = 96300;  // 300 frames after beat 5 at 120 bpm
constexpr std::uint64_t kBeat = 96000;
constexpr float kLevel = 0.5f;

class RecoveryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    set_project_root(platform::path_to_utf8(music()));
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
    t.wav_path = platform::path_to_utf8(first);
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

  // The folder the user chose for projects, and the project's recordings folder in it.
  virtual fs::path music() const { return root() / "music"; }
  fs::path rec_dir() const { return music() / "Song"; }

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
        const fs::path p = platform::path_from_utf8(t["wav_path"].get<std::string>());
        EXPECT_EQ(p.parent_path(), rec_dir() / "Bass");
        EXPECT_EQ(p.filename().string().rfind("Song_Bass_02_B", 0), 0u) << p;
        const WavData d = read_wav_samples(p);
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

// Take ids in order, to compare lists whose order does not matter.
inline std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The note of a stop cut short after its 24-bit take file was written, for a new take.
inline RecordingNote take_stage_note(const Uuid& track, std::uint64_t frames) {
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
inline std::vector<std::string> make_leftovers(const fs::path& dir, const Uuid& track,
                                               std::size_t n, std::uint64_t frames) {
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

}  // namespace sorvane::test
