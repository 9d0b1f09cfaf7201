#pragma once
// The per-user data folder and the settings file "settings.json" in it, and the bodies of the
// settings commands (registered by app_settings_commands.hpp).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

struct AppSettings {
  std::optional<std::string> project_root;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  std::optional<std::string> talkback_device_id;
  bool operator==(const AppSettings&) const = default;
};

// $XDG_DATA_HOME/Sorvane, else ~/.local/share/Sorvane, else ./Sorvane. Worked out anew on every
// call; never created here.
std::filesystem::path app_data_dir();
std::filesystem::path settings_file_path();

// Never fails: a missing, unreadable or unusable file reads as four absent fields.
AppSettings load_app_settings();
// Throws std::runtime_error("create settings dir: ..." / "serialize settings: ..." /
// "write settings: ...").
void save_app_settings(const AppSettings& settings);

// The settings file text (pretty) and the command reply (compact).
std::string app_settings_file_text(const AppSettings& settings);
std::string app_settings_json(const AppSettings& settings);
// Parses settings text; nullopt when the text is not a usable settings object.
std::optional<AppSettings> parse_app_settings(std::string_view text);

// The command bodies without their argument decoding.
AppSettings set_project_root(const std::string& path);
AppSettings set_audio_device_prefs(std::optional<std::string> input_device,
                                   std::optional<std::string> output_device,
                                   std::optional<std::string> talkback_device_id);

// The folder the file browser is shown: the path itself when it is a folder, else the nearest
// existing folder above it (a file's own folder), so that a file is never opened by its handler.
std::filesystem::path reveal_target_dir(const std::filesystem::path& path);
// Starts `xdg-open <folder>` without a shell and without waiting for it. Throws
// std::runtime_error("explorer: ...") when it cannot be started.
void reveal_in_file_browser(const std::string& path);

// Test seam: replaces the process start of reveal_in_file_browser. The launcher gets the argument
// vector and answers 0 or the errno of a failed start.
using ProcessLauncher = std::function<int(const std::vector<std::string>& argv)>;
void set_process_launcher_for_tests(ProcessLauncher launcher);

}  // namespace sorvane
