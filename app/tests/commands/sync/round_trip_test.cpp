// Two participants through the stand-in: one uploads a take in both phases, the others download
// it into their engines and manifests, sync it, and export it from the FLAC master. Their data
// folders and the track are named outside ASCII, as a user's profile and a band's track often are.
#include <gmock/gmock.h>

#include <cmath>

#include "commands/audio/audio_commands.hpp"
#include "engine/device_backend.hpp"
#include "engine/engine.hpp"
#include "engine/virtual_host.hpp"
#include "transfer_fixture.hpp"

namespace sorvane::test {
namespace {

using json = nlohmann::json;

// The largest normalised cross-correlation of channel 0 of two interleaved signals over lags of
// up to max_lag frames.
double best_correlation(const WavData& a, const WavData& b, int max_lag) {
  // Samples are interleaved, so the frame count is the sample count divided by the channels: 96000
  // stereo samples are 48000 frames.
  const auto frames = [](const WavData& d) { return d.samples.size() / d.channels; };
  const std::size_t n = std::min(frames(a), frames(b));
  // Stays at -1 when no lag gives two non-silent stretches, so silence or an empty signal can't
  // pass a threshold test.
  double best = -1.0;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    // A negative lag starts a later so that j never falls below 0: at lag -3, i starts at 3 and j
    // at 0. The cast of a negative lag wraps, and the unsigned addition below wraps it back to the
    // right index.
    for (std::size_t i = static_cast<std::size_t>(std::max(0, -lag)); i < n; ++i) {
      const std::size_t j = i + static_cast<std::size_t>(lag);
      if (j >= n) break;
      const double x = a.samples[i * a.channels], y = b.samples[j * b.channels];
      ab += x * y;
      // Both energies are summed over the overlap of this lag alone, which keeps each result
      // between -1 and 1 however short the overlap is.
      aa += x * x;
      bb += y * y;
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

class RoundTrip : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // The factory captures its own shared pointer rather than the fixture, so every backend it
    // makes works on the one virtual host and keeps it alive.
    auto h = host_;
    set_device_backend_factory([h] { return std::make_unique<DeviceBackend>(h); });
  }
  void TearDown() override {
    {
      // The engine is stopped and destroyed under its lock, and the block ends so that the lock is
      // released before the base fixture tears down.
      PoisonGuard g(state_.engine_lock);
      if (state_.engine) state_.engine->stop();
      state_.engine.reset();
    }
    set_device_backend_factory({});
    TransferTest::TearDown();
  }
  std::shared_ptr<VirtualHost> host_ = std::make_shared<VirtualHost>();
};

TEST_F(RoundTrip, UploadedTakeReachesTheOtherParticipants) {
  const std::string project = "proj-1";
  const std::string track = Uuid::new_v4().to_string();
  const std::string take = Uuid::new_v4().to_string();
  const fs::path original = root() / "alice-rec" / (take + ".wav");
  write_sine_wav(original, 48000);

  // Alice uploads.
  use_data_folder("alice");
  const json up = server_args({{"takeId", take},
                               {"trackId", track},
                               {"projectId", project},
                               {"wavPath", original.string()},
                               {"sampleRate", 48000},
                               {"durationMs", 1000},
                               {"startFrame", 96000}});
  ASSERT_TRUE(call("upload_take_opus", up).ok);
  json flac = up;
  // The master's upload carries neither duration nor start, so the start frame of 96000 checked
  // after the download has to come from the first phase's call.
  flac.erase("durationMs");
  flac.erase("startFrame");
  ASSERT_TRUE(call("upload_take_flac", flac).ok);
  std::vector<std::string> statuses;
  for (const auto& [name, payload] : events_.events()) {
    EXPECT_EQ(name, "upload-progress");
    EXPECT_EQ(json::parse(payload)["take_id"], take);
    statuses.push_back(json::parse(payload)["status"]);
  }
  // The order matters: "ready" may come only after the master's upload, not after the proxy's.
  EXPECT_THAT(statuses,
              ::testing::ElementsAre("uploading-opus", "encoding-flac", "uploading-flac", "ready"));

  // Bob downloads it into his engine and manifest.
  const std::string bob = "Bøb Ødegård", dave = "Dåve José";
  use_data_folder(bob);
  ASSERT_TRUE(call("init_audio_engine", {{"sampleRate", 48000}}).ok);
  Reply r = call("download_single_take",
                 server_args({{"projectId", project}, {"takeId", take}, {"trackId", track}}));
  ASSERT_TRUE(r.ok) << r.body;
  const json got = json::parse(r.body);
  const fs::path bob_wav = recordings_in(bob, project) / (take + ".wav");
  EXPECT_EQ(got["wav_path"], platform::path_to_utf8(bob_wav));
  EXPECT_EQ(got["sample_rate"], 48000);
  EXPECT_EQ(got["start_frame"], 96000);
  EXPECT_EQ(got["channels"], 2);
  const WavData a = read_wav_samples(original.string());
  const WavData b = read_wav_samples(bob_wav);
  EXPECT_EQ(b.sample_rate, 48000u);
  EXPECT_EQ(got["duration_frames"], b.samples.size() / 2);
  // The proxy is lossy and its length may differ a little: 960 frames are 20 ms, or 2% of the
  // second recorded.
  EXPECT_NEAR(static_cast<double>(b.samples.size() / 2), 48000.0, 960.0);
  // The search spans 400 frames, about 8 ms either way, so a small codec delay doesn't count as a
  // difference.
  EXPECT_GT(best_correlation(a, b, 400), 0.95);
  {
    PoisonGuard g(state_.engine_lock);
    ASSERT_TRUE(state_.engine);
    // The track pointer belongs to the engine, so it is read only while the lock is held.
    const TrackState* t = state_.engine->track(parse_uuid(track));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->start_frame, 96000u);
  }
  // No folder is named here: the manifest is that of the current data folder, so this must come
  // before the switch to Carol.
  auto bob_manifest = load_manifest(project);
  ASSERT_EQ(bob_manifest.takes.size(), 1u);
  EXPECT_EQ(bob_manifest.takes[0].take_id, take);
  EXPECT_FALSE(fs::exists(recordings_in(bob, project) / (take + ".opus")));

  // Carol syncs the project and gets the same take.
  use_data_folder("carol");
  r = call("sync_project_takes", server_args({{"projectId", project}, {"trackIds", {track}}}));
  ASSERT_TRUE(r.ok) << r.body;
  const json res = json::parse(r.body);
  EXPECT_EQ(res["downloaded"], 1);
  json carol_take = res["synced_takes"][0];
  json bob_take = got;
  // The path differs with each data folder; every other field must be equal.
  carol_take.erase("wav_path");
  bob_take.erase("wav_path");
  EXPECT_EQ(carol_take, bob_take);

  // Dave, who holds nothing, exports it from the FLAC master: the original samples exactly.
  use_data_folder(dave);
  r = call("export_take", server_args({{"projectId", project},
                                       {"takeId", take},
                                       {"trackName", "Guitarra Ñandú"},
                                       {"trackNumber", 1},
                                       {"projectName", "Demo"},
                                       {"bpm", 120},
                                       {"beatsPerBar", 4},
                                       {"sampleRate", 48000},
                                       {"startFrame", 96000},
                                       {"compPass", 1},
                                       {"useFlac", true}}));
  ASSERT_TRUE(r.ok) << r.body;
  const fs::path exported = platform::path_from_utf8(json::parse(r.body).get<std::string>());
  // The folder name has its space turned into a hyphen while the accented letters stay.
  EXPECT_EQ(exported.parent_path(),
            recordings_in(dave, project) / platform::path_from_utf8("Guitarra-Ñandú"));
  EXPECT_TRUE(fs::is_regular_file(exported)) << platform::path_to_utf8(exported);
  // FLAC is lossless, so integer samples are compared exactly, unlike the proxy's correlation
  // above.
  EXPECT_EQ(int_samples_of(exported), int_samples_of(original));
}

}  // namespace
}  // namespace sorvane::test
