/*
 * Carries single operations from the command bodies to the audio engine. Each function hands a
 * lambda to with_engine, which holds the engine slot while it runs, so the steps inside one lambda
 * cannot be interleaved with another caller's, whereas two successive calls can be. Results are
 * returned by value. Errors pass on to the caller; the stop path merely logs them on the way.
 */
#include "bridge/engine_access.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "engine/engine.hpp"
#include "engine/take_finalise.hpp"
#include "json/args.hpp"
#include "platform/paths.hpp"
#include "util/audio_error.hpp"
#include "util/log.hpp"

namespace sorvane {
void engine_set_recording_dir(AudioState& state, const std::string& dir) {
  with_engine(state, [&](AudioEngine& e) { e.set_recording_dir(platform::path_from_utf8(dir)); });
}

std::optional<std::string> engine_recording_take_id(AudioState& state) {
  // The return type is spelled out because the two returns, a string and nullopt, would not deduce
  // to one type.
  return with_engine(state, [](AudioEngine& e) -> std::optional<std::string> {
    if (const auto& id = e.recording_take_id()) return id->to_string();
    return std::nullopt;
  });
}

StartedRecording engine_start_recording(AudioState& state, std::string_view project_id) {
  return with_engine(state, [&](AudioEngine& e) {
    const auto armed = e.armed_track_ids();
    // Checked before anything is opened or set, so a call with no armed track leaves the engine as
    // it was.
    if (armed.empty()) throw std::runtime_error("no track armed");
    const TrackId track = armed.front();  // the track AudioEngine::start_recording records
    e.ensure_output_stream();
    // Set before start_recording, since the recording's note carries the project id. If opening
    // the output stream throws, neither this nor the recording happens.
    e.set_recording_project(std::string(project_id));
    const Uuid take = e.start_recording();
    log_line(fmt::format("[recording] engine recording started, take={}, track={}",
                         take.to_string(), track.to_string()));
    return StartedRecording{take, track};
  });
}

RecordingResult engine_stop_recording(AudioState& state) {
  return with_engine(state, [](AudioEngine& e) {
    log_line("[recording] got engine lock, calling engine.stop_recording()");
    RecordingResult result;
    try {
      result = e.stop_recording();
    } catch (const std::runtime_error& err) {
      log_line(fmt::format("[recording] engine.stop_recording() error: {}", err.what()));
      throw;
    }
    log_line("[recording] engine.stop_recording() succeeded, stopping playback");
    // Still under the same lock as stop_recording, so no other with_engine call sees the recording
    // ended but the transport not yet stopped.
    e.stop();
    return result;
  });
}

std::optional<std::pair<std::string, std::uint64_t>> engine_discard_recording(AudioState& state) {
  return with_engine(state,
                     [](AudioEngine& e) -> std::optional<std::pair<std::string, std::uint64_t>> {
                       const auto discarded = e.discard_recording();
                       // With no recording to discard, the transport is left alone: plain playback
                       // goes on.
                       if (!discarded) return std::nullopt;
                       e.stop();
                       return std::pair{discarded->take_id.to_string(), discarded->frames};
                     });
}

std::filesystem::path engine_recording_dir(AudioState& state) {
  return with_engine(state, [](AudioEngine& e) { return e.recording_dir(); });
}

void engine_load_imported_take(AudioState& state, const Uuid& track_id, const std::string& wav) {
  with_engine(state, [&](AudioEngine& e) { e.load_track_file(track_id, wav, 0); });
}

void engine_update_track_file(AudioState& state, const Uuid& track_id, const std::string& path) {
  with_engine(state, [&](AudioEngine& e) { e.update_track_file_path(track_id, path); });
}

void engine_load_saved_take(AudioState& state, const Uuid& track_id, const std::string& wav,
                            std::uint64_t start_frame) {
  with_engine(state, [&](AudioEngine& e) { e.load_track_file(track_id, wav, start_frame); });
}

void load_take_into_engine(AudioState& state, const std::string& wav, std::string_view track_id,
                           std::uint64_t start_frame) {
  // Calls load_track_file directly instead of going through engine_load_saved_take, which would
  // enter with_engine a second time from inside op.
  with_engine(state, [&](AudioEngine& e) {
    std::error_code ec;
    (void)std::filesystem::status(platform::path_from_utf8(wav), ec);
    // Comes before the id is parsed, so a malformed track_id is reported only when the file's
    // status could be read.
    if (ec) return;  // no such file: nothing to load
    const Uuid id = json::parse_track_id(track_id);
    e.load_track_file(id, wav, start_frame);
  });
}

void engine_stop_stream(AudioState& state) {
  with_engine(state, [](AudioEngine& e) { e.detach_streams(); });
}

void engine_attach_stream_sender(AudioState& state, StreamTap tap) {
  // The handle is moved only when op runs; with an empty or poisoned slot it is released with the
  // parameter.
  with_engine(state, [&](AudioEngine& e) { e.attach_stream_sender(std::move(tap)); });
}

void engine_attach_stream_receiver(AudioState& state, SharedJitterBuffer jitter) {
  with_engine(state, [&](AudioEngine& e) { e.attach_stream_receiver(std::move(jitter)); });
}

}  // namespace sorvane
