#include "commands/recording/take_recording.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>

#include "bridge/command_table.hpp"
#include "bridge/engine_access.hpp"
#include "bridge/events.hpp"
#include "bridge/poller.hpp"
#include "codecs/wav.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/session_store_commands.hpp"
#include "engine/recording_note.hpp"
#include "engine/take_finalise.hpp"
#include "json/args.hpp"
#include "platform/paths.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace sorvane {
namespace fs = std::filesystem;

RecordingStarted start_recording(AudioState& state, EventSink& events,
                                 std::string_view project_id) {
  log_line("[recording] start_recording called");
  check_project_id(project_id);
  // A recording goes into its project's folder or nowhere: one put anywhere else (the engine's
  // folder of an earlier project, the temporary folder) would never be found again.
  const fs::path dir = get_recording_dir(project_id);
  engine_set_recording_dir(state, platform::path_to_utf8(dir));
  StartedRecording started = engine_start_recording(state, project_id);
  spawn_playhead_poller(events, state);
  return RecordingStarted{started.take_id.to_string(), started.track_id.to_string()};
}

RecordingSummary stop_recording(AudioState& state) {
  log_line("[recording] stop_recording called");
  RecordingResult result = engine_stop_recording(state);
  log_line(fmt::format("[recording] stop complete, take={}, frames={}", result.take_id.to_string(),
                       result.final_frames));
  if (result.final_frames == 0) {
    // Everything captured lay within the latency compensation (or nothing was captured): a take
    // of no frames would be filed, uploaded and drawn as nothing.
    std::error_code ec;
    std::filesystem::remove(result.wav_path, ec);
    remove_recording_note(
        recording_note_path(result.wav_path.parent_path(), result.take_id.to_string()),
        result.take_id.to_string());
    throw std::runtime_error(
        "recording too short: no audio is left after latency compensation and beat placement");
  }
  // The take (and each loop pass) stays claimed for the page until save_local_take files it; a
  // split that fails leaves it to the recovery.
  try {
    return summarize_recording(result);
  } catch (...) {
    release_recording_note_claim(result.take_id.to_string());
    throw;
  }
}

bool discard_recording(AudioState& state) {
  const auto discarded = engine_discard_recording(state);
  if (!discarded) return false;
  log_line(fmt::format("[recording] discarded take {} ({} frames)", discarded->first,
                       discarded->second));
  return true;
}

}  // namespace sorvane
