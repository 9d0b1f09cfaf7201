#include "bridge/command_table.hpp"

#include <array>

namespace sorvane {
namespace {

using K = CommandKind;

// Every command the page may call, with how it runs: synchronous ones on the main thread, the
// eight asynchronous ones on worker threads.
constexpr std::array<ListedCommand, 64> kCommands{{
    // engine and transport
    {"init_audio_engine", K::Sync},
    {"set_input_device", K::Sync},
    {"set_output_device", K::Sync},
    {"load_audio_file", K::Sync},
    {"unload_track", K::Sync},
    {"transport_play", K::Sync},
    {"transport_stop", K::Sync},
    {"transport_rewind", K::Sync},
    {"transport_set_position", K::Sync},
    {"get_transport_state", K::Sync},
    {"set_click", K::Sync},
    {"set_click_volume", K::Sync},
    {"set_master_volume", K::Sync},
    {"set_click_tempo", K::Sync},
    {"set_count_in", K::Sync},
    {"arm_count_in", K::Sync},
    {"set_loop_region", K::Sync},
    {"set_punch_region", K::Sync},
    {"set_track_volume", K::Sync},
    {"set_track_pan", K::Sync},
    {"set_track_mute", K::Sync},
    {"set_track_solo", K::Sync},
    {"set_track_input_assignment", K::Sync},
    {"set_track_input_trim", K::Sync},
    {"set_track_input_monitor", K::Sync},
    {"get_input_channel_count", K::Sync},
    {"set_manual_latency", K::Sync},
    {"get_latency_info", K::Sync},
    {"arm_track", K::Sync},
    {"disarm_track", K::Sync},
    {"is_track_armed", K::Sync},
    {"is_recording", K::Sync},
    {"set_stream_only", K::Sync},
    // devices, files, picker, server URL
    {"list_audio_devices", K::Sync},
    {"get_audio_file_info", K::Sync},
    {"pick_audio_file", K::Sync},
    {"get_api_url", K::Sync},
    // local project store
    {"get_app_settings", K::Sync},
    {"set_project_root", K::Sync},
    {"set_audio_device_prefs", K::Sync},
    {"reveal_in_file_browser", K::Sync},
    {"pick_project_root", K::Async},
    {"start_recording", K::Sync},
    {"stop_recording", K::Sync},
    {"save_local_take", K::Ordered},
    {"load_local_takes", K::Ordered},
    {"remove_local_take", K::Sync},
    {"remove_local_takes_for_track", K::Sync},
    {"save_view_state", K::Ordered},
    {"load_view_state", K::Sync},
    {"get_recording_dir", K::Sync},
    {"list_local_take_ids", K::Sync},
    {"set_manifest_project_info", K::Sync},
    {"import_audio_file", K::Async},
    // server transfer
    {"upload_take_opus", K::Async},
    {"upload_take_flac", K::Async},
    {"sync_project_takes", K::Async},
    {"download_single_take", K::Async},
    {"export_take", K::Async},
    {"save_file_from_url", K::Async},
    // live streaming
    {"start_stream_sender", K::Sync},
    {"start_stream_receiver", K::Sync},
    {"stop_streaming", K::Sync},
    {"stream_audio_in", K::Sync},
}};

}  // namespace

std::span<const ListedCommand> listed_commands() noexcept {
  return kCommands;
}

std::optional<CommandKind> listed_command_kind(std::string_view name) {
  for (const auto& [n, k] : kCommands)
    if (n == name) return k;
  return std::nullopt;
}

}  // namespace sorvane
