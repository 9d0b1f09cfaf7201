/*
 * Builds the table in two passes: first a throwing placeholder under each listed name, then the
 * modules' registrations over them. The order matters, since placeholders added last would replace
 * the real bodies.
 */
#include "command_list.hpp"

#include <stdexcept>
#include <string>

#include "commands/app_settings/app_settings_commands.hpp"
#include "commands/audio/audio_commands.hpp"
#include "commands/recording/recording_commands.hpp"
#include "commands/session_store/session_store_commands.hpp"
#include "commands/sync/sync_commands.hpp"
#include "streaming/streaming_commands.hpp"

namespace sorvane {

CommandTable build_command_table() {
  CommandTable t;
  // A command whose module has not registered it yet must say so, never answer success.
  for (const auto& [name, kind, touched] : listed_commands()) {
    std::string text = "command " + std::string(name) + " is not available yet";
    // The body captures text by copy because it runs after the loop's string is gone.
    t.add(std::string(name), kind, touched,
          [text](CommandContext&, const nlohmann::json&) -> std::string {
            throw std::runtime_error(text);
          });
  }
  register_audio_commands(t);
  register_recording_commands(t);
  register_sync_commands(t);
  register_session_store_commands(t);
  register_app_settings_commands(t);
  register_streaming_commands(t);
  // Replacing a placeholder leaves the size alone, so a misspelt name shows up as an extra entry.
  if (t.all().size() != listed_commands().size())
    throw std::logic_error("a subsystem registered a command outside the application's list");
  return t;
}

}  // namespace sorvane
