// The settings module's command table entries: settings, the project folder picker, the file
// browser and the server base URL.
#include "commands/app_settings/app_settings_commands.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/dialogs.hpp"
#include "commands/app_settings/app_settings.hpp"
#include "json/args.hpp"
#include "json/path_text.hpp"
#include "json/writer.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// Replies with a JSON string in both branches, so quotes or backslashes in the variable come out
// escaped.
std::string get_api_url(CommandContext&, const nlohmann::json&) {
  json::Writer w;
  // Through the platform's environment: on Windows the C runtime's copy is in the code page.
  const std::optional<std::string> env = platform::get_env("API_URL");
  // A value that is not valid UTF-8 counts as unset: the reply is then kDefaultApiUrl, not a
  // patched-up address.
  if (env && json::is_valid_utf8(*env))
    w.value(std::string_view(*env));
  else
    w.value(kDefaultApiUrl);
  return std::move(w).str();
}

}  // namespace

void register_app_settings_commands(CommandTable& t) {
  using K = CommandKind;
  t.add("get_app_settings", K::Sync, [](CommandContext&, const nlohmann::json&) {
    return app_settings_json(load_app_settings());
  });
  t.add("set_project_root", K::Sync, [](CommandContext&, const nlohmann::json& args) {
    auto path = json::req_string(args, "path");
    // The reply is the settings object that set_project_root returns, so the caller needs no
    // second get_app_settings.
    return app_settings_json(set_project_root(path));
  });
  t.add("set_audio_device_prefs", K::Sync, [](CommandContext&, const nlohmann::json& args) {
    auto input = json::opt_string(args, "inputDevice");
    auto output = json::opt_string(args, "outputDevice");
    auto talkback = json::opt_string(args, "talkbackDeviceId");
    return app_settings_json(
        set_audio_device_prefs(std::move(input), std::move(output), std::move(talkback)));
  });
  t.add("pick_project_root", K::Async, [](CommandContext& ctx, const nlohmann::json&) {
    auto chosen = ctx.dialogs.choose_folder("Choose Project Root Directory");
    // A cancelled dialog replies null and leaves the saved settings as they were.
    if (!chosen) return std::string("null");
    // The same converted text is saved and replied, so the caller sees exactly what was handed to
    // set_project_root.
    std::string text = path_text(platform::path_from_utf8(*chosen));
    set_project_root(text);
    json::Writer w;
    w.value(text);
    return w.take();
  });
  t.add("reveal_in_file_browser", K::Sync, [](CommandContext&, const nlohmann::json& args) {
    auto path = json::req_string(args, "path");
    // A failed start throws out of the handler. The null reply means only that the file browser
    // was started, since nothing waits for it.
    reveal_in_file_browser(path);
    return std::string("null");
  });
  t.add("get_api_url", K::Sync, get_api_url);
}

}  // namespace sorvane
