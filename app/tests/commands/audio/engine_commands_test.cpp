// The engine command bodies and the commands outside the engine, run through the dispatcher
// against the real engine on the virtual host.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "bridge/engine_access.hpp"
#include "bridge/poller.hpp"
#include "bridge_harness.hpp"
#include "engine/engine.hpp"
#include "test_platform.hpp"

using namespace bridge_test;
using nlohmann::json;

namespace {

// Used where an argument is built at run time, such as a temporary path; dump() does the JSON
// quoting and escaping. Fixed arguments are passed to the harness as raw JSON text instead.
std::string args(const json& j) {
  return j.dump();
}

// The guard covers only the lookup, and the pointer is read after it is released. Callers must not
// unload the track or replace the engine while they still use it. Null means there is no engine or
// no such track.
const sorvane::TrackState* track_state(Harness& h, const char* id) {
  sorvane::PoisonGuard g(h.state.engine_lock);
  return h.state.engine ? h.state.engine->track(sorvane::parse_uuid(id)) : nullptr;
}

// The flag is set while the lock is held and outlives the unlock, so the next command to take the
// lock finds it. A test that calls this clears it again with clear_poison() before it ends.
void poison(sorvane::AudioState& state) {
  state.engine_lock.lock();
  state.engine_lock.set_poisoned();
  state.engine_lock.unlock();
}

}  // namespace

// Goes through the two states in which no command may reach an engine: an empty slot, then a slot
// that holds an engine behind a poisoned lock. Each state has its own message.
TEST(EngineCommands, BeforeInitAndWhenPoisoned) {
  Harness h;
  StderrCapture cap1;
  EXPECT_EQ(h.error("transport_play"), "Audio engine not initialized");
  // The mute command fails, yet its log line is still written, with a track count of 0 for the
  // missing engine.
  EXPECT_EQ(h.error("set_track_mute", args({{"trackId", kTrack}, {"muted", true}})),
            "Audio engine not initialized");
  const std::string log = cap1.take();
  EXPECT_NE(log.find(std::string("[audio] set_mute track=") + kTrack +
                     " muted=true (engine has 0 tracks)\n"),
            std::string::npos)
      << log;
  // A refused play must not leave a playhead poller behind, nor the flag that says one is running.
  EXPECT_EQ(sorvane::live_playhead_pollers(h.state), 0);
  EXPECT_FALSE(h.state.playhead_running.load());

  // The other subsystems' engine paths refuse the same way.
  EXPECT_THROW(sorvane::engine_recording_dir(h.state), std::runtime_error);
  // Caught by hand because the message matters here, not just the type. ADD_FAILURE covers the
  // case where nothing is thrown.
  try {
    sorvane::engine_stop_stream(h.state);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Audio engine not initialized");
  }

  // The engine has to exist before the poisoning, so that the loop below meets the poisoned lock
  // and not the missing engine.
  h.ok("init_audio_engine", R"({"sampleRate":48000})");
  poison(h.state);
  // The arguments are all well formed, so the poisoned lock is the one reason left for a refusal.
  // The list mixes a read, two changes and a re-init, since even a new engine must not get past
  // the poison.
  for (auto [cmd, a] : std::vector<std::pair<const char*, const char*>>{
           {"transport_play", "{}"},
           {"get_transport_state", "{}"},
           {"init_audio_engine", R"({"sampleRate":44100})"},
           {"set_track_volume",
            R"({"trackId":"67e55044-10b1-426f-9247-bb680e5fe0c8","volume":1})"}})
    EXPECT_EQ(h.error(cmd, a), "poisoned lock: another task failed inside") << cmd;
  // init_audio_engine threw its new engine away: the slot keeps the old one.
  EXPECT_EQ(h.state.engine->config().sample_rate, 48000u);
  // Undoes poison() in the same way, under the lock, before the harness goes out of scope.
  h.state.engine_lock.lock();
  h.state.engine_lock.clear_poison();
  h.state.engine_lock.unlock();
}

// Separates two kinds of exception leaving a with_engine callback: an AudioError is an ordinary
// answer and leaves the lock usable, while a std::logic_error poisons it.
TEST(EngineCommands, WithEngineKeepsTheSlotHealthyOnReportedFailures) {
  Harness h;
  h.ok("init_audio_engine", R"({"sampleRate":48000})");
  EXPECT_THROW(sorvane::with_engine(h.state,
                                    [](sorvane::AudioEngine& e) -> int {
                                      // A new engine has no tracks, so this branch is taken and
                                      // the error is thrown while with_engine is using the engine.
                                      if (e.track_count() == 0)
                                        throw sorvane::AudioError::stream("gone");
                                      return 1;
                                    }),
               sorvane::AudioError);
  EXPECT_FALSE(h.state.engine_lock.poisoned());
  // The slot can be used again straight away, and the callback's return value comes back through
  // with_engine.
  EXPECT_EQ(sorvane::with_engine(h.state, [](sorvane::AudioEngine& e) { return e.track_count(); }),
            0u);
  // A fault that is not a reported failure poisons the slot for good.
  EXPECT_THROW(
      sorvane::with_engine(h.state, [](sorvane::AudioEngine&) { throw std::logic_error("bug"); }),
      std::logic_error);
  EXPECT_TRUE(h.state.engine_lock.poisoned());
  // Even a command that just reads state is refused once the lock is poisoned.
  EXPECT_EQ(h.error("is_recording"), "poisoned lock: another task failed inside");
  h.state.engine_lock.lock();
  h.state.engine_lock.clear_poison();
  h.state.engine_lock.unlock();
}

// The two zeros are refused in different words: the rate with a message of its own, the buffer
// size as an invalid argument that names the field and the smallest value allowed.
TEST(EngineCommands, InitRefusesARateOrBufferOfNothing) {
  Harness h;
  EXPECT_EQ(h.error("init_audio_engine", R"({"sampleRate":0})"), "unsupported sample rate: 0");
  EXPECT_EQ(
      h.error("init_audio_engine", R"({"sampleRate":48000,"bufferSize":0})"),
      "invalid args `bufferSize` for command `init_audio_engine`: invalid value: integer `0`, "
      "expected a buffer size of at least 1 frame");
  // Neither refusal leaves a half-made engine in the slot.
  EXPECT_FALSE(h.state.engine);
}

// Covers the defaults, the limits on manual latency, and what a second init does to the state of
// the first engine.
TEST(EngineCommands, InitDefaultsAndReplacement) {
  Harness h;
  // An explicit null counts as no buffer size given, so the default of 512 frames applies.
  h.ok("init_audio_engine", R"({"sampleRate":48000,"bufferSize":null})");
  EXPECT_EQ(h.state.engine->config().buffer_size, 512u);
  EXPECT_EQ(h.state.engine->config().channels, 2u);
  // With no manual offset the compensation is one buffer: 512 frames / 48000 Hz = 10.666... ms.
  EXPECT_EQ(h.call("get_latency_info").body,
            R"({"compensation_frames":512,"compensation_ms":10.666666666666666})");
  // The offset is within the 10 s limit and so accepted, but 512 - 100000 is negative and the
  // reported compensation stops at 0.
  h.ok("set_manual_latency", R"({"offsetFrames":-100000})");
  EXPECT_EQ(h.call("get_latency_info").body, R"({"compensation_frames":0,"compensation_ms":0.0})");
  // More than 10 s either way is refused and leaves the offset as it was.
  const std::int64_t ten_s = 10 * std::int64_t{h.state.engine->config().sample_rate};
  // The limit is inclusive: exactly 10 s, 480000 frames at 48 kHz, is accepted.
  h.ok("set_manual_latency", args({{"offsetFrames", ten_s}}));
  // One frame past the limit on each side, then the ends of the type. INT64_MIN has no positive
  // counterpart in 64 bits, so a check that simply negated the offset would overflow on it.
  for (const std::int64_t offset : {ten_s + 1, -ten_s - 1, INT64_MAX, INT64_MIN}) {
    EXPECT_EQ(h.error("set_manual_latency", args({{"offsetFrames", offset}})),
              fmt::format("manual latency of {} frames refused: more than 10 s at {} Hz", offset,
                          h.state.engine->config().sample_rate));
  }
  // Still the last accepted value after four refusals.
  EXPECT_EQ(h.state.engine->manual_latency(), ten_s);
  h.ok("set_manual_latency", R"({"offsetFrames":-100000})");

  // Gives the first engine a position and an armed track, so that the checks after the second init
  // can tell a fresh engine from a reused one.
  h.ok("transport_set_position", R"({"frame":1024})");
  h.ok("arm_track", args({{"trackId", kTrack}}));
  h.ok("init_audio_engine", R"({"sampleRate":44100,"bufferSize":256})");
  EXPECT_EQ(h.state.engine->config().sample_rate, 44100u);
  EXPECT_EQ(h.state.engine->config().buffer_size, 256u);
  // Neither the position of 1024 nor the armed track is carried over to the new engine.
  EXPECT_EQ(h.call("get_transport_state").body, R"({"playing":false,"position_frames":0})");
  EXPECT_EQ(h.call("is_track_armed", args({{"trackId", kTrack}})).body, "false");
  // A device buffer of billions of frames is refused before anything is built.
  EXPECT_EQ(h.error("init_audio_engine", R"({"sampleRate":48000,"bufferSize":4000000000})"),
            "invalid args `bufferSize` for command `init_audio_engine`: invalid value: integer "
            "`4000000000`, expected a buffer size of at most 65536 frames");
  // A negative number fails on the type itself, whereas the 4000000000 above is refused by the
  // buffer size limit.
  EXPECT_EQ(h.error("init_audio_engine", R"({"sampleRate":-1})"),
            "invalid args `sampleRate` for command `init_audio_engine`: invalid value: integer "
            "`-1`, expected u32");
}

// Follows the order of checks in a load, then the reply's contents, then a second load onto the
// same track.
TEST(EngineCommands, LoadAudioFile) {
  Harness h;
  // Named outside ASCII, as a user's files often are.
  const std::string wav = h.write_wav("tåke-é 日本.wav", 2, 48000, 96000);
  const std::string missing = (h.dir / "missing.wav").string();
  // The file is probed first: its error wins over a bad id and over a missing engine.
  EXPECT_EQ(h.error("load_audio_file", args({{"trackId", "bad"}, {"filePath", missing}})),
            "invalid WAV file: cannot read file: No such file or directory (os error 2)");
  // With a readable file and a good id, the missing engine is the next thing to be reported.
  EXPECT_EQ(h.error("load_audio_file", args({{"trackId", kTrack}, {"filePath", wav}})),
            "Audio engine not initialized");
  h.ok("init_audio_engine", R"({"sampleRate":48000})");
  EXPECT_EQ(h.error("load_audio_file", args({{"trackId", ""}, {"filePath", wav}})),
            "invalid track_id: invalid length: expected length 32 for simple format, found 0");
  // The number of bins sizes the peak arrays in the reply, so it has an upper limit; this value
  // does not even fit in 32 bits.
  EXPECT_EQ(h.error("load_audio_file",
                    args({{"trackId", kTrack}, {"filePath", wav}, {"peakBins", 5000000000ull}})),
            "invalid args `peakBins` for command `load_audio_file`: invalid value: integer "
            "`5000000000`, expected usize of at most 100000");

  auto r = h.call("load_audio_file", args({{"trackId", kTrack}, {"filePath", wav}}));
  ASSERT_TRUE(r.ok) << r.body;
  auto j = json::parse(r.body);
  // 4000 bins is the default when peakBins is left out, for the combined peaks and for each
  // channel.
  EXPECT_EQ(j["peaks"].size(), 4000u);
  EXPECT_EQ(j["peaks_l"].size(), 4000u);
  EXPECT_EQ(j["peaks_r"].size(), 4000u);
  // 96000 frames / 48000 Hz = 2 s.
  EXPECT_EQ(j["duration_ms"], 2000);
  EXPECT_EQ(j["duration_frames"], 96000);
  EXPECT_EQ(j["sample_rate"], 48000);
  EXPECT_EQ(j["channels"], 2);
  // Asserted, since the next line dereferences the pointer.
  ASSERT_NE(track_state(h, kTrack), nullptr);
  EXPECT_EQ(track_state(h, kTrack)->start_frame, 0u);

  // Another form of the same id addresses the same track; bins and start frame as given.
  r = h.call("load_audio_file", args({{"trackId", "{67E55044-10B1-426F-9247-BB680E5FE0C8}"},
                                      {"filePath", wav},
                                      {"peakBins", 10},
                                      {"startFrame", 4800}}));
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["peaks"].size(), 10u);
  EXPECT_EQ(track_state(h, kTrack)->start_frame, 4800u);
  // The second load reused the track: the braced upper-case id did not add another.
  EXPECT_EQ(h.state.engine->track_count(), 1u);
}

// Sets each value through one spelling of the id or the other and reads them all back from the
// single track they must have reached.
TEST(EngineCommands, TrackSettingsAndTheMuteLogLine) {
  Harness h;
  h.ok("init_audio_engine", R"({"sampleRate":48000})");
  const std::string wav = h.write_wav("a.wav", 1, 48000, 4800);
  h.ok("load_audio_file", args({{"trackId", kTrack}, {"filePath", wav}}));
  // The same id as kTrack in upper case. Commands treat both as one track, but the log repeats the
  // text as the caller sent it.
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  h.ok("set_track_volume", args({{"trackId", upper}, {"volume", 0.25}}));
  // The pan is sent as a JSON integer, which is accepted where a float is expected.
  h.ok("set_track_pan", args({{"trackId", kTrack}, {"pan", -1}}));
  // An assignment can be an array with its kind first and the channels after it. The bad one
  // further down uses the object form, with a type field.
  h.ok("set_track_input_assignment",
       args({{"trackId", kTrack}, {"assignment", json::array({"stereo", 2, 3})}}));
  // Started after the setup commands, so the captured text belongs to the mute and solo calls.
  StderrCapture cap2;
  h.ok("set_track_mute", args({{"trackId", upper}, {"muted", true}}));
  h.ok("set_track_solo", args({{"trackId", kTrack}, {"solo", false}}));
  const std::string log = cap2.take();
  EXPECT_NE(log.find("[audio] set_mute track=" + upper + " muted=true (engine has 1 tracks)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string("[audio] set_solo track=") + kTrack +
                     " solo=false (engine has 1 tracks)\n"),
            std::string::npos)
      << log;
  const auto* t = track_state(h, kTrack);
  ASSERT_NE(t, nullptr);
  // 0.25 and -1 have exact binary forms, so plain equality is right here.
  EXPECT_EQ(t->volume, 0.25f);
  EXPECT_EQ(t->pan, -1.0f);
  EXPECT_TRUE(t->mute);
  EXPECT_EQ(t->input, sorvane::InputAssignment::stereo(2, 3));
  // A bad assignment leaves the track's routing as it was.
  EXPECT_EQ(h.error("set_track_input_assignment",
                    args({{"trackId", kTrack}, {"assignment", {{"type", "mono"}}}})),
            "invalid args `assignment` for command `set_track_input_assignment`: missing field "
            "`channel`");
  // The failed decode stopped the command before it changed the track.
  EXPECT_EQ(track_state(h, kTrack)->input, sorvane::InputAssignment::stereo(2, 3));
  // Arguments are decoded before the id is parsed.
  EXPECT_EQ(h.error("set_track_volume", args({{"trackId", "nope"}, {"volume", "loud"}})),
            "invalid args `volume` for command `set_track_volume`: invalid type: string "
            "\"loud\", expected f32");
  // Armed through one spelling and queried through the other.
  h.ok("arm_track", args({{"trackId", upper}}));
  EXPECT_EQ(h.call("is_track_armed", args({{"trackId", kTrack}})).body, "true");
  h.ok("disarm_track", args({{"trackId", kTrack}}));
  EXPECT_EQ(h.call("is_track_armed", args({{"trackId", kTrack}})).body, "false");
  h.ok("unload_track", args({{"trackId", kTrack}}));
  EXPECT_EQ(h.state.engine->track_count(), 0u);
  EXPECT_EQ(h.call("get_input_channel_count").body, "2");
  EXPECT_EQ(h.call("is_recording").body, "false");
}

// A play that fails must leave everything as it was before the call, and the same engine must be
// able to play once the device opens.
TEST(EngineCommands, PlayRejectsAnOutputThatCannotOpen) {
  Harness h;
  h.ok("init_audio_engine", R"({"sampleRate":48000})");
  // The failure stays in force until it is cleared with nullopt below.
  h.host->fail_build(sorvane::StreamDirection::Output, "device busy");
  const std::string err = h.error("transport_play");
  // Looks for the device's own text and leaves the words around it open.
  EXPECT_NE(err.find("device busy"), std::string::npos) << err;
  EXPECT_EQ(h.call("get_transport_state").body, R"({"playing":false,"position_frames":0})");
  EXPECT_EQ(sorvane::live_playhead_pollers(h.state), 0);
  // Nothing was sent to the front end for a play that never began.
  EXPECT_EQ(h.sink.count(), 0u);

  h.host->fail_build(sorvane::StreamDirection::Output, std::nullopt);
  h.ok("transport_play");
  // The virtual host moves only when told to: four buffers of the default 512 frames put the
  // position at 2048.
  h.host->run(4);
  const auto status = json::parse(h.call("get_transport_state").body);
  EXPECT_EQ(status["playing"], true);
  EXPECT_EQ(status["position_frames"], 4 * 512);
  h.ok("transport_stop");
  // The poller may end a little after transport_stop returns, so the check waits for it.
  EXPECT_TRUE(eventually([&] { return sorvane::live_playhead_pollers(h.state) == 0; }));
}

// Calls the functions in engine_access directly, as code outside the audio commands does: loading
// a take, choosing the recording folder, starting and stopping a recording.
TEST(EngineCommands, EnginePathsForTheOtherSubsystems) {
  Harness h;
  h.ok("init_audio_engine", R"({"sampleRate":48000})");
  // A downloaded take whose file is missing is skipped without touching the engine, even with a
  // bad id.
  EXPECT_NO_THROW(sorvane::load_take_into_engine(h.state, (h.dir / "none.wav").string(), "bad", 0));
  const std::string wav = h.write_wav("t.wav", 1, 48000, 4800);
  // The file exists this time, so the id does get parsed and its error comes out.
  try {
    sorvane::load_take_into_engine(h.state, wav, "bad", 0);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "invalid track_id: invalid length: expected length 32 for simple format, found 3");
  }
  // A bad id is a reported failure and leaves the lock usable for the load that follows.
  EXPECT_FALSE(h.state.engine_lock.poisoned());
  sorvane::load_take_into_engine(h.state, wav, kTrack, 960);
  EXPECT_EQ(track_state(h, kTrack)->start_frame, 960u);

  // The folder name goes in as UTF-8 and comes back as a path. Both conversions must be right for
  // the comparison to hold where native paths are not UTF-8.
  const std::filesystem::path rec = h.dir / sorvane::platform::path_from_utf8("Réc Ødegård");
  sorvane::engine_set_recording_dir(h.state, sorvane::platform::path_to_utf8(rec));
  EXPECT_EQ(sorvane::engine_recording_dir(h.state), rec);
  try {
    // Starting needs an armed track. The failure leaves the engine able to start once one is
    // armed.
    sorvane::engine_start_recording(h.state);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no track armed");
  }
  h.ok("arm_track", args({{"trackId", kTrack}}));
  StderrCapture cap3;
  const auto started = sorvane::engine_start_recording(h.state);
  EXPECT_EQ(started.track_id.to_string(), kTrack);
  // Drives the host by hand between start and stop; without it no audio callbacks would happen
  // during the recording.
  h.host->run(20);
  const auto result = sorvane::engine_stop_recording(h.state);
  const std::string log = cap3.take();
  EXPECT_NE(log.find("[recording] engine recording started, take=" + started.take_id.to_string() +
                     ", track=" + kTrack),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[recording] engine.stop_recording() succeeded, stopping playback"),
            std::string::npos);
  // The result belongs to the take that was started, and its file is already in the chosen folder
  // when stop returns.
  EXPECT_EQ(result.take_id, started.take_id);
  EXPECT_EQ(result.wav_path.parent_path(), rec);
  EXPECT_TRUE(std::filesystem::is_regular_file(result.wav_path));
  // Compares just the first 17 characters, up to the comma, because the position after them is not
  // what is being checked.
  EXPECT_EQ(h.call("get_transport_state").body.substr(0, 17), R"({"playing":false,)");
  // Stopping again fails and is logged; the transport is left as it is.
  h.ok("transport_play");
  // Playback is running but no recording is, so the stop has nothing to end and must not stop the
  // playback as a side effect.
  StderrCapture cap4;
  EXPECT_THROW(sorvane::engine_stop_recording(h.state), std::runtime_error);
  const std::string log2 = cap4.take();
  EXPECT_NE(log2.find("[recording] engine.stop_recording() error: "), std::string::npos) << log2;
  EXPECT_EQ(h.call("get_transport_state").body.substr(0, 16), R"({"playing":true,)");
  h.ok("transport_stop");
}

// Commands that need no engine; none is created in this test.
TEST(DeviceCommands, DevicesFileInfoPickerAndApiUrl) {
  Harness h;
  // Device lists work before any engine exists.
  auto r = h.call("list_audio_devices");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body,
            R"({"inputs":[{"id":"Virtual Input","name":"Virtual Input","is_default":true,)"
            R"("channel_count":2}],"outputs":[{"id":"Virtual Output","name":"Virtual Output",)"
            R"("is_default":true,"channel_count":2}]})");
  // Stays in force until it is cleared with nullopt below.
  h.host->fail_enumerate("enumeration failed");
  StderrCapture cap5;
  EXPECT_EQ(h.error("list_audio_devices"), "enumeration failed");
  const std::string log = cap5.take();
  EXPECT_NE(log.find("[audio] enumerate_input_devices error: enumeration failed"),
            std::string::npos)
      << log;
  // A failed listing must not also log that devices were found.
  EXPECT_EQ(log.find("found"), std::string::npos) << log;
  h.host->fail_enumerate(std::nullopt);

  // The length of a file is its frame count, mono and stereo alike.
  const std::string stereo = h.write_wav("stéréo.wav", 2, 48000, 96000);
  // Same frame count as the stereo file but half the samples. Counting samples instead of frames
  // would give 192000 for the stereo one.
  const std::string mono = h.write_wav("mönö.wav", 1, 44100, 96000);
  EXPECT_EQ(h.call("get_audio_file_info", args({{"filePath", stereo}})).body,
            R"({"sample_rate":48000,"channels":2,"duration_frames":96000})");
  EXPECT_EQ(h.call("get_audio_file_info", args({{"filePath", mono}})).body,
            R"({"sample_rate":44100,"channels":1,"duration_frames":96000})");
  EXPECT_EQ(h.error("get_audio_file_info", args({{"filePath", (h.dir / "x.wav").string()}})),
            "invalid WAV file: No such file or directory (os error 2)");

  // No answer stands for a dialog closed without a choice, and the command replies with a JSON
  // null.
  h.dialogs.answer = std::nullopt;
  EXPECT_EQ(h.call("pick_audio_file").body, "null");
  // Asserted, since the lines below index the first filter.
  ASSERT_EQ(h.dialogs.last_filters.size(), 1u);
  EXPECT_EQ(h.dialogs.last_filters[0].name, "WAV Audio");
  EXPECT_EQ(h.dialogs.last_filters[0].extensions, std::vector<std::string>{"wav"});
  // 0xFF cannot occur in UTF-8. It comes back as U+FFFD, the bytes EF BF BD, so that the reply is
  // valid JSON, and the quotes in the name are escaped.
  h.dialogs.answer = std::string("/music/t\xFFk \"1\".wav");
  EXPECT_EQ(h.call("pick_audio_file").body, "\"/music/t\xEF\xBF\xBDk \\\"1\\\".wav\"");

  // The environment belongs to the whole process, so the value found here is put back at the end
  // for the tests that follow.
  const std::optional<std::string> keep = sorvane::test::get_env("API_URL");
  sorvane::test::unset_env("API_URL");
  EXPECT_EQ(h.call("get_api_url").body, "\"http://127.0.0.1:8787\"");
  sorvane::test::set_env("API_URL", "");
  EXPECT_EQ(h.call("get_api_url").body, "\"\"");
  sorvane::test::set_env("API_URL", "https://example.test/api");
  EXPECT_EQ(h.call("get_api_url").body, "\"https://example.test/api\"");
  // Valid UTF-8 outside ASCII passes through unchanged.
  sorvane::test::set_env("API_URL", "https://b\xC3\xA4nd.test/api");
  EXPECT_EQ(h.call("get_api_url").body, "\"https://b\xC3\xA4nd.test/api\"");
#ifndef _WIN32
  // Bytes that are not UTF-8 (Windows' environment is UTF-16: no value there can hold them).
  sorvane::test::set_env("API_URL", "http://\xC3(");
  // 0xC3 opens a two-byte sequence that the bracket cannot complete, so the value is unusable and
  // the default is returned as if the variable were not set.
  EXPECT_EQ(h.call("get_api_url").body, "\"http://127.0.0.1:8787\"");
#endif
  // Unset and set are restored separately, since a variable that was missing must be missing
  // again.
  if (keep)
    sorvane::test::set_env("API_URL", *keep);
  else
    sorvane::test::unset_env("API_URL");
}
