#include "bridge/command_table.hpp"

#include <array>

namespace sorvane {
namespace {

using K = CommandKind;
namespace T = touches;
constexpr unsigned EngineAndTracks = T::Engine | T::Tracks;

// Every command the page may call, with how it runs (synchronous ones on the main thread, the
// eight asynchronous ones on worker threads, the ordered ones on the ordered worker) and what it
// touches. The store's reads and writes of a manifest are ordered, so the main thread never reads
// or writes one; a WAV file's information is read from a path the store may be moving a take to.
// A command that reads or changes the tracks (play among them: it plays what they hold) waits for
// a take load before it; the transport's state, position and regions, the metronome, the master,
// devices, latency and live streams do not depend on which takes the tracks hold, and do not.
constexpr std::array<ListedCommand, 67> kCommands{{
    // engine and transport
    {"init_audio_engine", K::Sync, EngineAndTracks},
    {"set_input_device", K::Sync, T::Engine},
    {"set_output_device", K::Sync, T::Engine},
    {"load_audio_file", K::Sync, EngineAndTracks},
    {"unload_track", K::Sync, EngineAndTracks},
    {"transport_play", K::Sync, EngineAndTracks},
    {"transport_stop", K::Sync, T::Engine},
    {"transport_rewind", K::Sync, T::Engine},
    {"transport_set_position", K::Sync, T::Engine},
    {"get_transport_state", K::Sync, T::Engine},
    {"set_click", K::Sync, T::Engine},
    {"set_click_volume", K::Sync, T::Engine},
    {"set_master_volume", K::Sync, T::Engine},
    {"set_click_tempo", K::Sync, T::Engine},
    {"set_count_in", K::Sync, T::Engine},
    {"arm_count_in", K::Sync, T::Engine},
    {"set_loop_region", K::Sync, T::Engine},
    {"set_punch_region", K::Sync, T::Engine},
    {"set_track_volume", K::Sync, EngineAndTracks},
    {"set_track_pan", K::Sync, EngineAndTracks},
    {"set_track_mute", K::Sync, EngineAndTracks},
    {"set_track_solo", K::Sync, EngineAndTracks},
    {"set_track_input_assignment", K::Sync, EngineAndTracks},
    {"set_track_input_trim", K::Sync, EngineAndTracks},
    {"set_track_input_monitor", K::Sync, EngineAndTracks},
    {"get_input_channel_count", K::Sync, T::Engine},
    {"set_manual_latency", K::Sync, T::Engine},
    {"get_latency_info", K::Sync, T::Engine},
    {"arm_track", K::Sync, EngineAndTracks},
    {"disarm_track", K::Sync, EngineAndTracks},
    {"is_track_armed", K::Sync, EngineAndTracks},
    {"is_recording", K::Sync, T::Engine},
    {"set_stream_only", K::Sync, T::Engine},
    // devices, files, picker, server URL
    {"list_audio_devices", K::Sync, T::Engine},
    {"get_audio_file_info", K::Sync, T::Store},
    {"pick_audio_file", K::Sync, T::Nothing},
    {"get_api_url", K::Sync, T::Nothing},
    // local project store
    {"get_app_settings", K::Sync, T::Store},
    {"set_project_root", K::Sync, T::Store},
    {"set_audio_device_prefs", K::Sync, T::Store},
    {"reveal_in_file_browser", K::Sync, T::Nothing},
    {"pick_project_root", K::Async, T::Store},
    {"start_recording", K::Sync, T::Everything},
    {"stop_recording", K::Sync, T::Everything},
    {"discard_recording", K::Sync, T::Everything},
    {"save_local_take", K::Ordered, T::Store | T::Tracks},
    {"load_local_takes", K::Ordered, T::Store | T::Tracks},
    {"remove_local_take", K::Ordered, T::Store},
    {"remove_local_takes_for_track", K::Ordered, T::Store},
    {"save_view_state", K::Ordered, T::Store},
    {"load_view_state", K::Ordered, T::Store},
    {"get_recording_dir", K::Ordered, T::Store},
    {"list_local_take_ids", K::Ordered, T::Store},
    {"list_local_take_files", K::Ordered, T::Store},
    {"is_take_file_gone", K::Sync, T::Store},
    {"set_manifest_project_info", K::Ordered, T::Store},
    {"import_audio_file", K::Async, T::Everything},
    // server transfer
    {"upload_take_opus", K::Async, T::Store},
    {"upload_take_flac", K::Async, T::Store},
    {"sync_project_takes", K::Async, T::Everything},
    {"download_single_take", K::Async, T::Everything},
    {"export_take", K::Async, T::Store},
    {"save_file_from_url", K::Async, T::Nothing},
    // live streaming
    {"start_stream_sender", K::Sync, T::Engine},
    {"start_stream_receiver", K::Sync, T::Engine},
    {"stop_streaming", K::Sync, T::Engine},
    {"stream_audio_in", K::Sync, T::Engine},
}};

}  // namespace

std::span<const ListedCommand> listed_commands() noexcept {
  return kCommands;
}

std::optional<CommandKind> listed_command_kind(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return c.kind;
  return std::nullopt;
}

unsigned listed_command_touches(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return c.touches;
  return touches::Everything;
}

}  // namespace sorvane
