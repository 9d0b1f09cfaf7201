#pragma once
// The table of named commands. Each subsystem registers its own bodies; the dispatcher looks the
// name up, runs a synchronous body on the main thread and an asynchronous one on the worker pool,
// and answers exactly once.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sorvane {

struct AudioState;
class EventSink;
class Dialogs;

struct CommandContext {
  AudioState& state;
  EventSink& events;
  Dialogs& dialogs;
};

enum class CommandKind { Sync, Async };

// The kind of each of the application's commands; nullopt for a name outside the list.
std::optional<CommandKind> listed_command_kind(std::string_view name);

// A body decodes its arguments from the parsed argument object (in the order its command lists
// them, with the shared decoders of json/args.hpp), runs, and returns its reply as compact JSON
// text ("null" when there is none). It throws to reject the call; what() is the error text.
using CommandBody = std::function<std::string(CommandContext&, const nlohmann::json& args)>;

struct Command {
  CommandKind kind;
  CommandBody body;
};

class CommandTable {
 public:
  // A name of the application's command list must be added with its listed kind.
  void add(std::string name, CommandKind kind, CommandBody body) {
    if (auto listed = listed_command_kind(name); listed && *listed != kind)
      throw std::logic_error("command " + name + " registered with the wrong kind");
    commands_[std::move(name)] = Command{kind, std::move(body)};
  }
  const Command* find(std::string_view name) const {
    auto it = commands_.find(std::string(name));
    return it == commands_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, Command>& all() const { return commands_; }

 private:
  std::map<std::string, Command> commands_;
};

// Registration, one function per subsystem.
void register_bridge_commands(CommandTable& t);  // commands/audio.cpp and friends
void register_store_commands(
    CommandTable& t);  // commands/session_store.cpp, app_settings, recording
void register_transfer_commands(CommandTable& t);   // commands/sync.cpp, upload
void register_streaming_commands(CommandTable& t);  // streaming/

// Every command of the application: each listed name starts as a placeholder that answers
// "command {} is not available yet", then the subsystems' register_* calls replace theirs.
CommandTable build_command_table();

}  // namespace sorvane
