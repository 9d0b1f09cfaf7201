// Starting and stopping recordings: errors, the undoing of a failed start, a second start and a
// dropped engine ending their drain threads, and what the input does after a stop.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "io_test_util.hpp"
#include "test_platform.hpp"

namespace sorvane::test {
namespace {

// Threads of this process (the drain thread is the only one a recording starts on the manual
// host). A joined thread can stay listed for a moment while the kernel finishes its exit, so the
// count is taken once it has held still for a few milliseconds.
std::size_t thread_count() {
  // A sanitizer runtime starts a helper thread of its own with the process's first thread; start
  // and join one first so that it is already counted in every "before".
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  std::size_t n = process_thread_count();
  for (int stable = 0, tries = 0; stable < 3 && tries < 500; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::size_t m = process_thread_count();
    stable = m == n ? stable + 1 : 0;
    n = m;
  }
  return n;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AudioError& e) {
    return e.what();
  }
  return "<no error>";
}

struct Rig : EngineRig {
  TempDir dir;
  TrackId t = tid(4);
  explicit Rig(EngineConfig cfg = {48000, 512, 2}, bool open_output = true) : EngineRig(cfg) {
    engine->set_recording_dir(dir.file("takes"));
    if (open_output) engine->ensure_output_stream();
  }
  // The engine goes before its folder: a take still recording holds its files open, and Windows
  // keeps the names of open files, so the folder could not be removed under it.
  ~Rig() { engine.reset(); }
  bool track_recording(const TrackId& id) {
    const TrackState* s = engine->track(id);
    if (!s) return false;
    PoisonGuard g(engine->mix()->mutex);
    for (const TrackMix& m : engine->mix()->state.tracks) {
      if (m.track_id == id) {
        EXPECT_EQ(m.recording, s->recording);
      }
    }
    return s->recording;
  }
};

TEST(RecordingLifecycle, StopWithoutARecordingChangesNothing) {
  Rig r;
  r->arm_track(r.t);
  EXPECT_EQ(error_of([&] { r->stop_recording(); }), "not recording");
  EXPECT_FALSE(r->is_playing());
  EXPECT_FALSE(r->input_open());
  EXPECT_EQ(error_of([&] {
              Rig q;
              q->start_recording();
            }),
            "no track armed");
}

// Every way a start can fail after the track was marked recording leaves no trace: the track
// plays again, no drain thread runs, the gain cell is the old one and the transport stands.
TEST(RecordingLifecycle, AFailedStartIsUndone) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"build", [](Rig& r) { r.host->fail_build(D::Input, "device busy"); },
       "stream error: device busy"},
      {"start", [](Rig& r) { r.host->fail_start(D::Input, "device busy"); },
       "stream error: device busy"},
      {"no input",
       [](Rig& r) {
         r.host->set_devices({{"Out", 0, 2}}, std::nullopt, 0);
       },
       "no audio device found"},
      {"folder",
       [](Rig& r) {
         std::ofstream(r.dir.file("file")) << "x";
         r->set_recording_dir(r.dir.file("file") + "/takes");
       },
       "failed to create recording dir: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r->arm_track(r.t);
    r->set_track_input_trim(r.t, 0.0f);
    c.setup(r);
    const std::size_t threads = thread_count();
    EXPECT_EQ(error_of([&] { r->start_recording(); }), c.error);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_FALSE(r.track_recording(r.t));
    EXPECT_FALSE(r->is_recording());
    EXPECT_FALSE(r->is_playing());
    EXPECT_FALSE(r->input_open());
    EXPECT_EQ(error_of([&] { r->stop_recording(); }), "not recording");
  }
}

TEST(RecordingLifecycle, AnUnusableRateIsRefusedBeforeAnythingIsSized) {
  for (std::uint32_t rate : {0u, 1000000000u}) {
    Rig r(EngineConfig{rate, 512, 2}, false);
    r->arm_track(r.t);
    const std::size_t threads = thread_count();
    EXPECT_EQ(error_of([&] { r->start_recording(); }),
              fmt::format("unsupported sample rate: {}", rate));
    EXPECT_EQ(thread_count(), threads);
    EXPECT_FALSE(r.track_recording(r.t));
  }
}

TEST(RecordingLifecycle, ASecondStartEndsTheFirstDrainThread) {
  Rig r;
  const TrackId other = tid(5);
  r->arm_track(r.t);
  const std::size_t threads = thread_count();
  r->start_recording();
  EXPECT_EQ(thread_count(), threads + 1);
  r.host->run(2);
  // Another track is armed first now: the first track must play again.
  r->disarm_track(r.t);
  r->arm_track(other);
  const Uuid second = r->start_recording();
  EXPECT_EQ(thread_count(), threads + 1);
  EXPECT_FALSE(r.track_recording(r.t));
  EXPECT_TRUE(r.track_recording(other));
  r.host->run(2);
  const RecordingResult res = r->stop_recording();
  EXPECT_EQ(res.take_id, second);
  EXPECT_EQ(res.track_id, other);
  // Started 1,024 frames after beat 1: 512 frames of silence lead the two captured blocks.
  EXPECT_EQ(res.final_frames, 512u + 2 * 512);
  EXPECT_EQ(thread_count(), threads);
}

TEST(RecordingLifecycle, DroppingTheEngineMidRecordingEndsItsThreads) {
  const std::size_t before = thread_count();
  {
    Rig r;
    r->arm_track(r.t);
    r->start_recording();
    r.host->run(3);
    EXPECT_GT(thread_count(), before);
    r.engine.reset();
  }
  EXPECT_EQ(thread_count(), before);
}

TEST(RecordingLifecycle, StopReopensMonitoringOnlyWhenAnArmedTrackMonitors) {
  for (bool monitor : {false, true}) {
    Rig r;
    r->set_track_input_monitor(r.t, monitor);
    r->arm_track(r.t);
    r->start_recording();
    r.host->run(2);
    const std::size_t built = r.host->streams_built(D::Input);
    const RecordingResult res = r->stop_recording();
    EXPECT_EQ(r->input_open(), monitor);
    EXPECT_EQ(r.host->running_streams(D::Input), monitor ? 1u : 0u);
    EXPECT_EQ(r.host->streams_built(D::Input), built + (monitor ? 1 : 0));
    EXPECT_TRUE(r->is_playing());  // the caller stops the transport
    EXPECT_TRUE(r->is_track_armed(r.t));
    EXPECT_FALSE(r->is_recording());
    EXPECT_FALSE(r.track_recording(r.t));
    EXPECT_TRUE(std::filesystem::exists(res.wav_path));
    EXPECT_EQ(res.wav_path.filename().string(), res.take_id.to_string() + ".wav");
    EXPECT_EQ(res.wav_path.parent_path().string(), r.dir.file("takes"));
  }
}

TEST(RecordingLifecycle, LoopIsReportedOnlyWhenItsRegionIsValid) {
  struct Case {
    bool enabled;
    std::uint64_t start, end;
    bool active;
  };
  for (const Case& c : {Case{true, 0, 48000, true}, Case{true, 48000, 48000, false},
                        Case{true, 96000, 48000, false}, Case{false, 0, 48000, false}}) {
    Rig r;
    r->arm_track(r.t);
    r->set_loop_region(c.enabled, c.start, c.end);
    r->start_recording();
    r.host->tick();
    const RecordingResult res = r->stop_recording();
    EXPECT_EQ(res.loop_active, c.active);
    EXPECT_EQ(res.loop_start, c.start);
    EXPECT_EQ(res.loop_end, c.end);
  }
}

// The same engine on the real-time virtual host: callbacks, the drain thread and commands run
// side by side (meant for the sanitizer builds), and nothing keeps running afterwards.
TEST(RecordingLifecycle, RealTimeHostRecordsAndMonitorsConcurrently) {
  const std::size_t before = thread_count();
  {
    auto host = std::make_shared<VirtualHost>(VirtualHost::Mode::RealTime);
    host->set_input_source(0, InputSource::constant(0.5f));
    AudioEngine e(std::make_unique<DeviceBackend>(host), EngineConfig{48000, 256, 2});
    TempDir dir;
    const TrackId t = tid(6);
    e.set_recording_dir(dir.file("takes"));
    e.set_track_input_monitor(t, true);
    e.arm_track(t);
    e.ensure_output_stream();
    e.start_recording();
    float trim = 0.0f;
    while (e.position() < 16 * 256) {  // the host's own thread gets there at its own speed
      e.set_track_input_trim(t, trim);
      trim = trim == 0.0f ? 1.0f : 0.0f;
      e.take_meters();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const RecordingResult res = e.stop_recording();
    EXPECT_GT(res.final_frames, 0u);
    EXPECT_TRUE(e.input_open());  // back to monitoring
    e.stop();
  }
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace sorvane::test
