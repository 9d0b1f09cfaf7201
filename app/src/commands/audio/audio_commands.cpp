// The audio module's command table entries. The engine and transport bodies are here: every body
// decodes all of its arguments first (a bad argument rejects the call before anything runs), then
// parses its track id, then reaches the engine through with_engine.
#include "commands/audio/audio_commands.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "bridge/engine_access.hpp"
#include "bridge/input_assignment_json.hpp"
#include "bridge/poller.hpp"
#include "bridge/records.hpp"
#include "codecs/wav.hpp"
#include "commands/audio/device_commands.hpp"
#include "commands/audio/take_import.hpp"
#include "engine/engine.hpp"
#include "json/args.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"

namespace sorvane {

using Json = nlohmann::json;

namespace {

// The reply of commands that have nothing to return: JSON null as text, because a body answers
// with JSON text.
constexpr const char* kNull = "null";
// Frames per buffer when init_audio_engine gets no bufferSize.
constexpr std::uint32_t kDefaultBufferSize = 512;
// Peak bins when load_audio_file gets no peakBins.
constexpr std::uint64_t kDefaultPeakBins = 4000;
// In seconds, because the limit in frames depends on the engine's rate: at 48000 Hz it is 480000
// frames.
constexpr std::uint32_t kMaxManualLatencySeconds = 10;

// Guards g_factory. It is held only to copy or replace the function, not while a factory runs.
std::mutex g_factory_mu;
DeviceBackendFactory g_factory;

// Passed to json::opt as the decoder of bufferSize, so a size out of range is thrown as a
// ReadError like a value of the wrong type. Accepts 1 up to and including kMaxBufferFrames.
std::uint32_t read_buffer_size(const Json& v) {
  const std::uint32_t n = json::read_u32(v);
  if (n > json::kMaxBufferFrames)
    throw json::ReadError(json::invalid_value(
        v, fmt::format("a buffer size of at most {} frames", json::kMaxBufferFrames)));
  // A buffer of no frames would never call back: the transport would stand still for good.
  if (n == 0) throw json::ReadError(json::invalid_value(v, "a buffer size of at least 1 frame"));
  return n;
}

std::string init_audio_engine(CommandContext& c, const Json& a) {
  const std::uint32_t sample_rate = json::req_u32(a, "sampleRate");
  // The size is checked while it is decoded, so when both arguments are bad the buffer size is
  // reported before a sample rate of 0.
  const auto buffer_size = json::opt(a, "bufferSize", read_buffer_size);
  // No device runs at 0 Hz; every frame count and placement divides by the rate.
  if (sample_rate == 0) throw AudioError::unsupported_sample_rate(sample_rate);
  EngineConfig config;
  config.sample_rate = sample_rate;
  // Only an absent bufferSize gets the default; an explicit 0 has already been refused by
  // read_buffer_size.
  config.buffer_size = buffer_size.value_or(kDefaultBufferSize);
  config.channels = 2;
  // Built before the slot is taken, so the lock is held only to replace the old engine.
  auto engine = std::make_unique<AudioEngine>(make_bridge_device_backend(), config);
  // A poisoned slot keeps what it held; the new engine is dropped outside the lock.
  with_poison_lock(c.state.engine_lock, kPoisonedLockText, [&] {
    c.state.engine.reset();  // the old engine goes first: streams, tracks, disk thread
    c.state.engine = std::move(engine);
  });
  return kNull;
}

// Checks the header, probes the file for peaks and length, and only then hands the path to the
// engine. The reply is built from the probe, not from engine state, so it needs no second hold.
std::string load_audio_file(CommandContext& c, const Json& a) {
  const std::string track = json::req_string(a, "trackId");
  const std::string path = json::req_string(a, "filePath");
  const std::filesystem::path file = platform::path_from_utf8(path);
  const auto bins = json::opt_usize(a, "peakBins", json::kMaxPeakBins);
  const auto start = json::opt_u64(a, "startFrame");
  // The file first: a bad file is reported even when the id is bad or the engine absent. Its
  // header is checked before any sample is read.
  std::optional<std::uint32_t> rate;
  // rate stays empty when the file cannot be opened as a WAV; the rate check is then skipped and
  // the probe below does the reporting.
  try {
    const WavReader reader = WavReader::open(file);
    rate = reader.spec().sample_rate;
    log_if_shorter_than_header(file, reader.header());
  } catch (const WavError&) {
    // The probe below reports a file it cannot read in its own words.
  }
  if (rate) {
    // Kept apart from the try above, whose catch swallows WavError: an unplayable rate must reject
    // the call as invalid_wav.
    try {
      require_playable_rate(*rate);
    } catch (const WavError& e) {
      throw AudioError::invalid_wav(e.what());
    }
  }
  WavInfo info = probe_wav_info(file, static_cast<std::size_t>(bins.value_or(kDefaultPeakBins)));
  const TrackId id = json::parse_track_id(track);
  // The engine gets the path text as it was received, not the probe's data. Without startFrame the
  // file is placed at frame 0.
  with_engine(c.state, [&](AudioEngine& e) { e.load_track_file(id, path, start.value_or(0)); });
  LoadedAudio r;
  r.peaks = std::move(info.peaks);
  r.peaks_l = std::move(info.peaks_l);
  r.peaks_r = std::move(info.peaks_r);
  r.duration_ms = duration_ms(info.frames, info.sample_rate);
  r.duration_frames = info.frames;
  r.sample_rate = info.sample_rate;
  r.channels = info.channels;
  return to_json(r);
}

std::string transport_play(CommandContext& c, const Json&) {
  // Playing without an output stream would freeze the position with the transport marked
  // playing; a failure to open it rejects the call and leaves the transport stopped.
  with_engine(c.state, [](AudioEngine& e) {
    e.ensure_output_stream();
    e.play();
  });
  // Reached only when with_engine did not throw, so a play that was refused starts no poller.
  spawn_playhead_poller(c.events, c.state);
  return kNull;
}

// set_track_mute and set_track_solo: the count for the log line and the change are two holds.
std::string mute_or_solo(CommandContext& c, const Json& a, const char* flag_key, bool solo) {
  const std::string track = json::req_string(a, "trackId");
  const bool flag = json::req_bool(a, flag_key);
  const TrackId id = json::parse_track_id(track);
  std::size_t count = 0;
  // The count serves the log line alone. A failure here is logged as 0 tracks and not reported,
  // because the second with_engine below meets the same condition and rejects the call itself.
  try {
    count = with_engine(c.state, [](AudioEngine& e) { return e.track_count(); });
  } catch (const std::runtime_error&) {
    count = 0;
  }
  const char* flag_text = flag ? "true" : "false";
  // Logged before the change is made, so the line also appears for a call that then fails. The
  // count may be out of date by the time of the change.
  log_line(solo ? fmt::format("[audio] set_solo track={} solo={} (engine has {} tracks)", track,
                              flag_text, count)
                : fmt::format("[audio] set_mute track={} muted={} (engine has {} tracks)", track,
                              flag_text, count));
  // Not caught, unlike the count: an error here rejects the command.
  with_engine(c.state, [&](AudioEngine& e) {
    if (solo)
      e.set_track_solo(id, flag);
    else
      e.set_track_mute(id, flag);
  });
  return kNull;
}

// A command without arguments that runs one engine operation.
template <class Op>
CommandBody engine_op(Op op) {
  // op is captured by value because the returned body lives on in the command table after
  // engine_op has returned.
  return [op](CommandContext& c, const Json&) -> std::string {
    with_engine(c.state, op);
    return kNull;
  };
}

// A command with one track id and one more argument, decoded by `read`.
template <class Read, class Op>
CommandBody track_op(const char* key, Read read, Op op) {
  // key is kept as a bare pointer, so it must live as long as the command table; the callers pass
  // string literals.
  return [key, read, op](CommandContext& c, const Json& a) -> std::string {
    const std::string track = json::req_string(a, "trackId");
    // The value is decoded before the id is parsed, so a value of the wrong type is reported ahead
    // of a malformed track id.
    auto value = json::req(a, key, read);
    const TrackId id = json::parse_track_id(track);
    // value is decoded afresh on each call and used once, so it can be moved into op.
    with_engine(c.state, [&](AudioEngine& e) { op(e, id, std::move(value)); });
    return kNull;
  };
}

// A command with only a track id.
template <class Op>
CommandBody track_only(Op op) {
  return [op](CommandContext& c, const Json& a) -> std::string {
    // With a single argument, decoding and parsing can share one line without changing the order
    // of errors.
    const TrackId id = json::parse_track_id(json::req_string(a, "trackId"));
    using R = decltype(op(std::declval<AudioEngine&>(), id));
    // The reply is chosen at compile time from what op returns: a void op such as the one of
    // arm_track replies null, while the one of is_track_armed replies true or false.
    if constexpr (std::is_void_v<R>) {
      with_engine(c.state, [&](AudioEngine& e) { op(e, id); });
      return kNull;
    } else {
      return with_engine(c.state, [&](AudioEngine& e) { return op(e, id); }) ? "true" : "false";
    }
  };
}

}  // namespace

// Affects backends made from now on; an engine that already exists keeps the one it was built
// with. Passing an empty function brings back create_device_backend().
void set_device_backend_factory(DeviceBackendFactory factory) {
  std::lock_guard lock(g_factory_mu);
  g_factory = std::move(factory);
}

std::unique_ptr<DeviceBackend> make_bridge_device_backend() {
  DeviceBackendFactory f;
  {
    // The factory is copied under the lock and called after it is released. A slow factory then
    // blocks nobody, and one that calls set_device_backend_factory does not lock the mutex twice.
    std::lock_guard lock(g_factory_mu);
    f = g_factory;
  }
  return f ? f() : create_device_backend();
}

// The bodies keep no state of their own; they reach the engine slot, events and dialogs through
// the CommandContext of each call. Names and argument keys are the contract with the caller, so
// renaming one here breaks it.
void register_audio_commands(CommandTable& t) {
  using K = CommandKind;
  t.add("init_audio_engine", K::Sync, init_audio_engine);
  t.add("set_input_device", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    // deviceName may be absent. The optional goes to the engine as it is, so what an absent name
    // selects is decided there.
    auto name = json::opt_string(a, "deviceName");
    with_engine(c.state, [&](AudioEngine& e) { e.set_input_device(std::move(name)); });
    return kNull;
  });
  t.add("set_output_device", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    // Decoded outside the hold, as for the input device: a bad argument never touches the engine.
    auto name = json::opt_string(a, "deviceName");
    with_engine(c.state, [&](AudioEngine& e) { e.set_output_device(std::move(name)); });
    return kNull;
  });
  t.add("load_audio_file", K::Sync, load_audio_file);
  t.add("unload_track", K::Sync,
        track_only([](AudioEngine& e, const TrackId& id) { e.unload_track(id); }));
  t.add("transport_play", K::Sync, transport_play);
  t.add("transport_stop", K::Sync, engine_op([](AudioEngine& e) { e.stop(); }));
  t.add("transport_rewind", K::Sync, engine_op([](AudioEngine& e) { e.rewind(); }));
  t.add("transport_set_position", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    // The position is counted in frames at this boundary, not in milliseconds.
    const std::uint64_t frame = json::req_u64(a, "frame");
    with_engine(c.state, [&](AudioEngine& e) { e.set_position(frame); });
    return kNull;
  });
  t.add("get_transport_state", K::Sync, [](CommandContext& c, const Json&) -> std::string {
    // Both fields are read in one hold, so no other command can change the engine between them.
    // The JSON text is built after with_engine has returned.
    return to_json(with_engine(c.state, [](AudioEngine& e) {
      TransportStatus s;
      s.playing = e.is_playing();
      s.position_frames = e.position();
      return s;
    }));
  });
  t.add("set_click", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    const bool enabled = json::req_bool(a, "enabled");
    with_engine(c.state, [&](AudioEngine& e) { e.set_click(enabled); });
    return kNull;
  });
  t.add("set_click_volume", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    const float volume = json::req_f32(a, "volume");
    with_engine(c.state, [&](AudioEngine& e) { e.set_click_volume(volume); });
    return kNull;
  });
  t.add("set_master_volume", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    const float volume = json::req_f32(a, "volume");
    with_engine(c.state, [&](AudioEngine& e) { e.set_master_volume(volume); });
    return kNull;
  });
  t.add("set_click_tempo", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    // Tempo and metre travel in one engine call, so no other command can come between the new
    // tempo and the new metre.
    const std::uint32_t bpm = json::req_u32(a, "bpm");
    const std::uint8_t numerator = json::req_u8(a, "numerator");
    const std::uint8_t denominator = json::req_u8(a, "denominator");
    with_engine(c.state, [&](AudioEngine& e) { e.set_click_tempo(bpm, numerator, denominator); });
    return kNull;
  });
  t.add("set_count_in", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    const std::uint8_t bars = json::req_u8(a, "bars");
    with_engine(c.state, [&](AudioEngine& e) { e.set_count_in(bars); });
    return kNull;
  });
  t.add("arm_count_in", K::Sync, engine_op([](AudioEngine& e) { e.arm_count_in(); }));
  t.add("set_loop_region", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    const bool enabled = json::req_bool(a, "enabled");
    // Both bounds are required even when enabled is false; a call that only switches the loop off
    // must still send them.
    const std::uint64_t start = json::req_u64(a, "startFrame");
    const std::uint64_t end = json::req_u64(a, "endFrame");
    with_engine(c.state, [&](AudioEngine& e) { e.set_loop_region(enabled, start, end); });
    return kNull;
  });
  t.add("set_punch_region", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    const bool enabled = json::req_bool(a, "enabled");
    // As with the loop, inFrame and outFrame must be present even when the region is being
    // switched off.
    const std::uint64_t in = json::req_u64(a, "inFrame");
    const std::uint64_t out = json::req_u64(a, "outFrame");
    with_engine(c.state, [&](AudioEngine& e) { e.set_punch_region(enabled, in, out); });
    return kNull;
  });
  t.add("set_track_volume", K::Sync,
        track_op("volume", json::read_f32,
                 [](AudioEngine& e, const TrackId& id, float v) { e.set_track_volume(id, v); }));
  t.add("set_track_pan", K::Sync,
        track_op("pan", json::read_f32,
                 [](AudioEngine& e, const TrackId& id, float v) { e.set_track_pan(id, v); }));
  // The key "muted" and the final false go together: the first names the argument, the second
  // selects the mute branch of both the log text and the engine call.
  t.add("set_track_mute", K::Sync,
        [](CommandContext& c, const Json& a) { return mute_or_solo(c, a, "muted", false); });
  t.add("set_track_solo", K::Sync,
        [](CommandContext& c, const Json& a) { return mute_or_solo(c, a, "solo", true); });
  t.add("set_track_input_assignment", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    const std::string track = json::req_string(a, "trackId");
    // Decoded between reading the id's text and parsing it, the same order as in track_op, so a
    // bad assignment is reported before a malformed id.
    const InputAssignment assignment = req_input_assignment(a, "assignment");
    const TrackId id = json::parse_track_id(track);
    with_engine(c.state, [&](AudioEngine& e) { e.set_track_input_assignment(id, assignment); });
    return kNull;
  });
  t.add("set_track_input_trim", K::Sync,
        track_op("trimDb", json::read_f32, [](AudioEngine& e, const TrackId& id, float v) {
          e.set_track_input_trim(id, v);
        }));
  t.add("set_track_input_monitor", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    const std::string track = json::req_string(a, "trackId");
    const bool enabled = json::req_bool(a, "enabled");
    const TrackId id = json::parse_track_id(track);
    with_engine(c.state, [&](AudioEngine& e) { e.set_track_input_monitor(id, enabled); });
    // Switching monitoring on starts the poller just as transport_play does, whether or not the
    // transport is running. Switching it off starts nothing and stops nothing here.
    if (enabled) spawn_playhead_poller(c.events, c.state);
    return kNull;
  });
  t.add("get_input_channel_count", K::Sync, [](CommandContext& c, const Json&) -> std::string {
    const std::uint16_t n =
        with_engine(c.state, [](AudioEngine& e) { return e.input_channel_count(); });
    // A plain decimal integer is already valid JSON, so no writer is needed.
    return std::to_string(n);
  });
  t.add("set_manual_latency", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    const std::int64_t offset = json::req_i64(a, "offsetFrames");
    // The limit depends on the rate of the engine in the slot, so the check and the change share
    // one hold; init_audio_engine cannot swap in an engine with another rate between them.
    with_engine(c.state, [&](AudioEngine& e) {
      // No interface is 10 s late; an offset beyond that would cut every take to nothing.
      const std::uint64_t limit = std::uint64_t{kMaxManualLatencySeconds} * e.config().sample_rate;
      // The magnitude is taken in unsigned arithmetic, where wrapping is defined: -480 becomes
      // 2^64 - 480, and 0 minus that is 480. Negating the signed value would overflow for the
      // smallest int64, which here gives 2^63 and is refused.
      const std::uint64_t size =
          offset < 0 ? 0 - static_cast<std::uint64_t>(offset) : static_cast<std::uint64_t>(offset);
      // The limit itself is allowed: at 48000 Hz an offset of 480000 or -480000 passes and 480001
      // is refused. The throw leaves the earlier offset in force.
      if (size > limit)
        throw std::runtime_error(
            fmt::format("manual latency of {} frames refused: more than {} s at {} Hz", offset,
                        kMaxManualLatencySeconds, e.config().sample_rate));
      e.set_manual_latency(offset);
    });
    return kNull;
  });
  t.add("get_latency_info", K::Sync, [](CommandContext& c, const Json&) -> std::string {
    // The frame count and the rate are read in one hold, so the milliseconds belong to the same
    // engine as the frames.
    return to_json(with_engine(c.state, [](AudioEngine& e) {
      LatencyInfo info;
      info.compensation_frames = e.latency_info();
      // Cast to double before dividing, or the fraction would be lost: 480 frames at 48000 Hz give
      // 0.01 s, so 10 ms. The divisor is not zero for an engine built by init_audio_engine, which
      // refuses a rate of 0.
      info.compensation_ms = static_cast<double>(info.compensation_frames) /
                             static_cast<double>(e.config().sample_rate) * 1000.0;
      return info;
    }));
  });
  t.add("arm_track", K::Sync,
        track_only([](AudioEngine& e, const TrackId& id) { e.arm_track(id); }));
  t.add("disarm_track", K::Sync,
        track_only([](AudioEngine& e, const TrackId& id) { e.disarm_track(id); }));
  t.add("is_track_armed", K::Sync,
        track_only([](AudioEngine& e, const TrackId& id) { return e.is_track_armed(id); }));
  t.add("is_recording", K::Sync, [](CommandContext& c, const Json&) -> std::string {
    // The bool is turned into JSON text after the hold has ended.
    return with_engine(c.state, [](AudioEngine& e) { return e.is_recording(); }) ? "true" : "false";
  });
  t.add("set_stream_only", K::Sync, [](CommandContext& c, const Json& a) -> std::string {
    const bool enabled = json::req_bool(a, "enabled");
    with_engine(c.state, [&](AudioEngine& e) { e.set_stream_only(enabled); });
    return kNull;
  });
  // devices, files and the picker
  t.add("list_audio_devices", K::Sync, list_audio_devices);
  // This and the picker below do not go through with_engine, so they also work before
  // init_audio_engine has been called.
  t.add("get_audio_file_info", K::Sync, get_audio_file_info);
  t.add("pick_audio_file", K::Sync, pick_audio_file);
  // import
  t.add("import_audio_file", CommandKind::Async,
        [](CommandContext& ctx, const nlohmann::json& args) {
          // Only decodes. The track id stays text here and is parsed by import_audio_file once the
          // take is written, so a malformed id is reported later than in the other track commands.
          ImportArgs a;
          a.track_id = json::req_string(args, "trackId");
          // Both sources are optional to the decoder. import_audio_file uses filePath when both
          // are given and refuses the call when neither is.
          a.file_path = json::opt_string(args, "filePath");
          a.file_bytes = json::opt_string(args, "fileBytes");
          a.project_sample_rate = json::req_u32(args, "projectSampleRate");
          // Left empty when absent; import_audio_file puts in its own default.
          a.peak_bins = json::opt_usize(args, "peakBins", json::kMaxPeakBins);
          return to_json(import_audio_file(ctx.state, a));
        });
}

}  // namespace sorvane
