#pragma once
// The table of named commands. Each module of commands/ and streaming/ registers its own bodies
// (build_command_table in command_list.hpp gathers them); the dispatcher looks the name up, runs a
// synchronous body on the main thread, an asynchronous one on a worker thread and an ordered one
// on its ordered worker, and answers exactly once.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <span>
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

// Sync: runs on the main thread and answers before invoke returns, unless an ordered command it
// must follow is still running: then it is queued behind it on the ordered worker, so the main
// thread never waits for a manifest rewrite or a take's filing. Async: runs on a worker thread
// of its own. Ordered: runs off the main thread on the dispatcher's one ordered worker, one at a
// time in the order called, and every command called after it that shares what it touches runs
// only once it has finished, so it keeps a synchronous command's order without holding the main
// thread.
enum class CommandKind { Sync, Async, Ordered };

// What a command reads or changes, as far as its order with ordered commands goes: the local
// store (manifests, settings, the recordings folders and the take files in them), the engine slot
// (the engine itself, its transport, metronome, regions, devices, latency and the stream attached
// to it) and the engine's tracks (which take each track plays from where, its mix and input
// settings, the armed set). A command waits only for the ordered commands called before it that
// touch something it touches, so a fader drag or the page's trivial queries never queue behind a
// manifest rewrite, and the transport's queries and settings never queue behind a take load's
// recovery and manifest work (the load touches the store and the tracks only; it takes the engine
// slot's lock for each short track load, which is all such a command can meet).
namespace touches {
inline constexpr unsigned Nothing = 0;
inline constexpr unsigned Store = 1u << 0;
inline constexpr unsigned Engine = 1u << 1;
inline constexpr unsigned Tracks = 1u << 2;
inline constexpr unsigned Everything = Store | Engine | Tracks;
inline constexpr unsigned kCount = 3;  // bits above
}  // namespace touches

// The application's command list: every name the page may call, with its kind and what it
// touches.
struct ListedCommand {
  std::string_view name;
  CommandKind kind;
  unsigned touches;
};
std::span<const ListedCommand> listed_commands() noexcept;
// The kind of each of the application's commands; nullopt for a name outside the list.
std::optional<CommandKind> listed_command_kind(std::string_view name);
// What a listed command touches; a name outside the list touches everything.
unsigned listed_command_touches(std::string_view name);

// A body decodes its arguments from the parsed argument object (in the order its command lists
// them, with the shared decoders of json/args.hpp), runs, and returns its reply as compact JSON
// text ("null" when there is none). It throws to reject the call; what() is the error text.
using CommandBody = std::function<std::string(CommandContext&, const nlohmann::json& args)>;
// A body with a large reply (a session's peaks, tens of MB) does all its work and returns what
// writes its reply, from what it keeps for it alone (a shared snapshot that nothing changes, lists
// moved in). The dispatcher lets the commands after it run while the reply is written, so none of
// them waits behind that text; it may throw like a body.
using ReplyWriter = std::function<std::string()>;
using WriterBody = std::function<ReplyWriter(CommandContext&, const nlohmann::json& args)>;

struct Command {
  CommandKind kind;
  CommandBody body;
  unsigned touches = touches::Everything;
  // Set for a command added with its reply written apart (add_with_reply_writer); `body` then
  // runs both at once.
  WriterBody writer_body;
};

class CommandTable {
 public:
  // A name of the application's command list must be added with its listed kind.
  // What it touches comes from the list (everything for a name outside it) unless given.
  void add(std::string name, CommandKind kind, CommandBody body) {
    const unsigned t = listed_command_touches(name);
    add(std::move(name), kind, t, std::move(body));
  }
  void add(std::string name, CommandKind kind, unsigned touches, CommandBody body) {
    if (auto listed = listed_command_kind(name); listed && *listed != kind)
      throw std::logic_error("command " + name + " registered with the wrong kind");
    commands_[std::move(name)] = Command{kind, std::move(body), touches, {}};
  }
  // An ordered command whose reply is written once the commands after it are free to run.
  void add_with_reply_writer(std::string name, WriterBody body) {
    const unsigned t = listed_command_touches(name);
    add(name, CommandKind::Ordered, t,
        [body](CommandContext& ctx, const nlohmann::json& args) { return body(ctx, args)(); });
    commands_[std::move(name)].writer_body = std::move(body);
  }
  const Command* find(std::string_view name) const {
    auto it = commands_.find(std::string(name));
    return it == commands_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, Command>& all() const { return commands_; }

 private:
  std::map<std::string, Command> commands_;
};

}  // namespace sorvane
