#pragma once
// The settings module's commands (get_app_settings, set_project_root, set_audio_device_prefs,
// pick_project_root, reveal_in_file_browser, get_api_url).
#include "bridge/command_table.hpp"

namespace sorvane {

// The server base URL get_api_url answers when the environment variable API_URL is not set:
// the local stand-in server.
inline constexpr const char* kDefaultApiUrl = "http://127.0.0.1:8787";

void register_app_settings_commands(CommandTable& t);

}  // namespace sorvane
