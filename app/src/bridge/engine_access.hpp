#pragma once
// The one way from a command body to the audio engine (with_engine), and the engine paths the
// store, transfer and streaming commands use. Each path is one with_engine call; every failure
// is thrown as std::runtime_error (an AudioError keeps its display text), and the caller decides
// what to do with it.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/jitter_buffer.hpp"
#include "engine/stream_tap.hpp"
#include "state.hpp"
#include "util/poison_mutex.hpp"
#include "util/uuid.hpp"

namespace sorvane {

class AudioEngine;
struct RecordingResult;

inline constexpr const char* kEngineNotInitializedText = "Audio engine not initialized";

// Locks the engine slot, runs op(AudioEngine&) and releases the slot in every case.
//  - a poisoned slot: throws "poisoned lock: another task failed inside"; op does not run;
//  - an empty slot: throws "Audio engine not initialized"; op does not run;
//  - op throws a std::runtime_error (AudioError included): rethrown after the release, the slot
//    stays healthy;
//  - op throws anything else (a fault, not a reported failure): the slot is poisoned.
// Not re-entrant: never call it from inside op.
template <class Op>
auto with_engine(AudioState& state, Op&& op) -> std::invoke_result_t<Op, AudioEngine&> {
  return with_poison_lock(state.engine_lock, kPoisonedLockText,
                          [&]() -> std::invoke_result_t<Op, AudioEngine&> {
                            if (!state.engine) throw std::runtime_error(kEngineNotInitializedText);
                            return std::forward<Op>(op)(*state.engine);
                          });
}

// ---- engine paths of the store, transfer and streaming commands ------------------------------

// AudioEngine::set_recording_dir.
void engine_set_recording_dir(AudioState& state, const std::string& dir);

struct StartedRecording {
  Uuid take_id;
  Uuid track_id;
};
// The first armed track ("no track armed" when none), opens the output stream, starts the
// recording; logs "[recording] engine recording started, take={}, track={}".
// `project_id` goes into the recording's note, so an interrupted take is finished only by its
// own project.
StartedRecording engine_start_recording(AudioState& state, std::string_view project_id = {});

// The take id of the recording running in this process, if any.
std::optional<std::string> engine_recording_take_id(AudioState& state);

// AudioEngine::stop_recording, then AudioEngine::stop on success (the transport keeps running when
// the stop fails); logs as it goes.
RecordingResult engine_stop_recording(AudioState& state);
// Ends the recording in progress without a take (AudioEngine::discard_recording), and the
// transport with it; answers its take id and the frames it had captured.
std::optional<std::pair<std::string, std::uint64_t>> engine_discard_recording(AudioState& state);

// A copy of the engine's recordings folder.
std::filesystem::path engine_recording_dir(AudioState& state);

// AudioEngine::load_track_file at frame 0.
void engine_load_imported_take(AudioState& state, const Uuid& track_id, const std::string& wav);
// AudioEngine::update_track_file_path.
void engine_update_track_file(AudioState& state, const Uuid& track_id, const std::string& path);
// AudioEngine::load_track_file at the saved take's start frame.
void engine_load_saved_take(AudioState& state, const Uuid& track_id, const std::string& wav,
                            std::uint64_t start_frame);
// Loads a downloaded take: succeeds without loading when no file exists at `wav`; else parses
// track_id ("invalid track_id: {}") and loads the file at start_frame.
void load_take_into_engine(AudioState& state, const std::string& wav, std::string_view track_id,
                           std::uint64_t start_frame);

// AudioEngine::detach_streams.
void engine_stop_stream(AudioState& state);

// AudioEngine::attach_stream_sender (drops any attached receiver). On failure the engine's copy
// of the handle is released.
void engine_attach_stream_sender(AudioState& state, StreamTap tap);
// AudioEngine::attach_stream_receiver (drops any attached sender tap).
void engine_attach_stream_receiver(AudioState& state, SharedJitterBuffer jitter);

}  // namespace sorvane
