// The dispatcher and the command table: every command the page may call, with its argument keys,
// their types and how it runs, written down here from the command list the page is built against.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "bridge_harness.hpp"
#include "json/args.hpp"
#include "platform/known_folders.hpp"
#include "platform/paths.hpp"
#include "test_platform.hpp"

using namespace bridge_test;
using sorvane::CommandKind;

namespace {

// Argument types: t text, b bool, u8/u16/u32/u64, usize, i64, f32, lf list of f32, lt list of
// text, lb list of bytes, ia InputAssignment, vs SessionViewState. A trailing "?" marks an
// optional argument.
struct Spec {
  const char* name;
  // S, A and O stand for CommandKind Sync, Async and Ordered. EveryCommandWithItsKind takes any
  // letter other than A and O as Sync, so those two must be written exactly.
  char run;  // 'S', 'A' or 'O'
  // Space-separated key:type items, in the order the command reads its arguments. The order is
  // part of the expectation, since only the first bad argument is named in the answer. An empty
  // text means the command takes no arguments and its body runs on the first call.
  const char* args;
};

// Kept by hand and apart from build_command_table, so a change on either side shows up as a
// failure. A new command needs a row here and the counts in EveryCommandWithItsKind raised.
// Adjacent literals are joined without a separator, so a wrapped argument list must end each piece
// but the last with a space.
const Spec kCommands[] = {
    {"init_audio_engine", 'S', "sampleRate:u32 bufferSize:u32?"},
    {"set_input_device", 'S', "deviceName:t?"},
    {"set_output_device", 'S', "deviceName:t?"},
    {"load_audio_file", 'S', "trackId:t filePath:t peakBins:usize? startFrame:u64?"},
    {"unload_track", 'S', "trackId:t"},
    {"transport_play", 'S', ""},
    {"transport_stop", 'S', ""},
    {"transport_rewind", 'S', ""},
    {"transport_set_position", 'S', "frame:u64"},
    {"get_transport_state", 'S', ""},
    {"set_click", 'S', "enabled:b"},
    {"set_click_volume", 'S', "volume:f32"},
    {"set_master_volume", 'S', "volume:f32"},
    {"set_click_tempo", 'S', "bpm:u32 numerator:u8 denominator:u8"},
    {"set_count_in", 'S', "bars:u8"},
    {"arm_count_in", 'S', ""},
    {"set_loop_region", 'S', "enabled:b startFrame:u64 endFrame:u64"},
    {"set_punch_region", 'S', "enabled:b inFrame:u64 outFrame:u64"},
    {"set_track_volume", 'S', "trackId:t volume:f32"},
    {"set_track_pan", 'S', "trackId:t pan:f32"},
    {"set_track_mute", 'S', "trackId:t muted:b"},
    {"set_track_solo", 'S', "trackId:t solo:b"},
    {"set_track_input_assignment", 'S', "trackId:t assignment:ia"},
    {"set_track_input_trim", 'S', "trackId:t trimDb:f32"},
    {"set_track_input_monitor", 'S', "trackId:t enabled:b"},
    {"get_input_channel_count", 'S', ""},
    {"set_manual_latency", 'S', "offsetFrames:i64"},
    {"get_latency_info", 'S', ""},
    {"arm_track", 'S', "trackId:t"},
    {"disarm_track", 'S', "trackId:t"},
    {"is_track_armed", 'S', "trackId:t"},
    {"is_recording", 'S', ""},
    {"set_stream_only", 'S', "enabled:b"},
    {"list_audio_devices", 'S', ""},
    {"get_audio_file_info", 'S', "filePath:t"},
    {"pick_audio_file", 'S', ""},
    {"get_api_url", 'S', ""},
    {"get_app_settings", 'S', ""},
    {"set_project_root", 'S', "path:t"},
    {"set_audio_device_prefs", 'S', "inputDevice:t? outputDevice:t? talkbackDeviceId:t?"},
    {"reveal_in_file_browser", 'S', "path:t"},
    {"pick_project_root", 'A', ""},
    {"start_recording", 'S', "projectId:t"},
    {"stop_recording", 'S', ""},
    {"discard_recording", 'S', ""},
    {"save_local_take", 'O',
     "projectId:t takeId:t trackId:t wavPath:t startFrame:u64 durationFrames:u64 sampleRate:u32 "
     "projectName:t trackName:t trackNumber:u32 bpm:u32 beatsPerBar:u32 channels:u16 peaks:lf? "
     "peaksL:lf? peaksR:lf?"},
    {"load_local_takes", 'O', "projectId:t"},
    {"remove_local_take", 'O', "projectId:t takeId:t"},
    {"remove_local_takes_for_track", 'O', "projectId:t trackId:t"},
    {"save_view_state", 'O', "projectId:t viewState:vs"},
    {"load_view_state", 'O', "projectId:t"},
    {"get_recording_dir", 'O', "projectId:t"},
    {"list_local_take_ids", 'O', "projectId:t"},
    {"list_local_take_files", 'O', "projectId:t"},
    {"is_take_file_gone", 'S', "wavPath:t"},
    {"set_manifest_project_info", 'O',
     "projectId:t projectName:t bpm:u32 timeSig:t sampleRate:u32"},
    {"import_audio_file", 'A',
     "trackId:t filePath:t? fileBytes:t? projectSampleRate:u32 peakBins:usize?"},
    {"upload_take_opus", 'A',
     "takeId:t trackId:t projectId:t wavPath:t apiUrl:t authToken:t sampleRate:u32 durationMs:u64? "
     "startFrame:u64?"},
    {"upload_take_flac", 'A',
     "takeId:t trackId:t projectId:t wavPath:t apiUrl:t authToken:t sampleRate:u32"},
    {"sync_project_takes", 'A', "projectId:t trackIds:lt apiUrl:t authToken:t"},
    {"download_single_take", 'A', "projectId:t takeId:t trackId:t apiUrl:t authToken:t"},
    {"export_take", 'A',
     "projectId:t takeId:t trackName:t trackNumber:u32 projectName:t bpm:u32 beatsPerBar:u32 "
     "sampleRate:u32 startFrame:u64 compPass:u32 apiUrl:t authToken:t useFlac:b"},
    {"save_file_from_url", 'A', "apiUrl:t takeId:t format:t authToken:t defaultName:t"},
    {"start_stream_sender", 'S', "sampleRate:u32"},
    {"start_stream_receiver", 'S', "sampleRate:u32"},
    {"stop_streaming", 'S', ""},
    {"stream_audio_in", 'S', "sequence:u32 data:lb"},
};

// One argument taken from a Spec text; type holds the bare type word, with the question mark
// already turned into the optional flag.
struct Arg {
  std::string key;
  std::string type;
  bool optional;
};

// Splits at whitespace, then at the first colon: "bufferSize:u32?" gives key bufferSize, type u32,
// optional true. An empty text gives an empty list. Each item needs a colon and a type of at least
// one letter, because back() on an empty string is undefined.
std::vector<Arg> parse_args(const char* text) {
  std::vector<Arg> out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) {
    Arg a;
    const auto colon = tok.find(':');
    a.key = tok.substr(0, colon);
    a.type = tok.substr(colon + 1);
    a.optional = a.type.back() == '?';
    // The mark has to go, or the type would match neither the comparisons in good_value nor the
    // map in expected_word.
    if (a.optional) a.type.pop_back();
    out.push_back(a);
  }
  return out;
}

// A value each type accepts (never one a body could act on: the call is always refused first).
nlohmann::json good_value(const std::string& type) {
  if (type == "t") return "x";
  if (type == "b") return true;
  if (type == "f32") return 0.5;
  if (type == "lf") return nlohmann::json::array({0.5});
  if (type == "lt") return nlohmann::json::array({"a"});
  if (type == "lb") return nlohmann::json::array({1});
  if (type == "ia") return nlohmann::json{{"type", "none"}};
  if (type == "vs") return nlohmann::json::object();
  // One fits the range of every width from u8 to u64 as well as i64. A type word not handled above
  // also ends up here.
  return 1;  // every integer type
}

// The expected word of each type in "invalid type: ..., expected {}".
std::string expected_word(const std::string& type) {
  static const std::map<std::string, std::string> words = {
      {"t", "a string"},
      {"b", "a boolean"},
      {"u8", "u8"},
      {"u16", "u16"},
      {"u32", "u32"},
      {"u64", "u64"},
      {"usize", "usize"},
      {"i64", "i64"},
      {"f32", "f32"},
      {"lf", "a sequence"},
      {"lt", "a sequence"},
      {"lb", "a sequence"},
      {"ia", "internally tagged enum InputAssignment"},
      {"vs", "struct SessionViewState"}};
  // at() throws for a word missing from the map, so a mistyped type in kCommands fails the test
  // instead of yielding an empty expectation.
  return words.at(type);
}

std::string placeholder_text(const std::string& name) {
  return "command " + name + " is not available yet";
}

// A call through the dispatcher, waiting for an asynchronous answer as well.
sorvane::Reply call_any(Harness& h, const std::string& name, const std::string& args) {
  // Set by the callback, either inside invoke or later while the loop below drains the main-thread
  // queue. It has no lock, so it relies on the callback running on this thread.
  std::optional<sorvane::Reply> reply;
  h.dispatcher.invoke(name, args, [&](sorvane::Reply r) { reply = std::move(r); });
  eventually([&] {
    h.drain_main();
    return reply.has_value();
  });
  // When the wait gives up, the caller gets a failed reply with a recognisable text, which shows
  // in the mismatch message instead of an exception from an empty optional.
  return reply.value_or(sorvane::Reply{false, "(no answer)"});
}

}  // namespace

// Equal sizes plus a successful lookup of each row show that both lists hold the same names, as
// long as no name is repeated in kCommands.
TEST(CommandTable, EveryCommandWithItsKind) {
  const auto table = sorvane::build_command_table();
  ASSERT_EQ(std::size(kCommands), 67u);
  EXPECT_EQ(table.all().size(), 67u);
  std::size_t async = 0;
  for (const auto& c : kCommands) {
    const auto* cmd = table.find(c.name);
    // Ends the test on a null pointer, because the next check reads through it.
    ASSERT_NE(cmd, nullptr) << c.name;
    const auto kind = c.run == 'A'   ? CommandKind::Async
                      : c.run == 'O' ? CommandKind::Ordered
                                     : CommandKind::Sync;
    EXPECT_EQ(cmd->kind, kind) << c.name;
    // The kind is also available by name alone, without a table; both sources must agree.
    EXPECT_EQ(sorvane::listed_command_kind(c.name), kind) << c.name;
    // The comparison adds 1 for an asynchronous row and 0 for the others.
    async += c.run == 'A';
    const std::size_t len = std::string_view(c.name).size();
    // The bounds are the present extremes: arm_track has 9 characters and
    // remove_local_takes_for_track has 28. A shorter or longer new name needs them widened.
    EXPECT_TRUE(len >= 9 && len <= 28) << c.name;
  }
  EXPECT_EQ(async, 8u);
  // A subsystem cannot register one of the listed names with the other kind.
  sorvane::CommandTable t;
  // The table is empty here, so the exception cannot come from a duplicate entry; it comes from
  // the kind differing from the listed one. transport_play is listed as Sync and export_take as
  // Async.
  EXPECT_THROW(t.add("transport_play", CommandKind::Async, {}), std::logic_error);
  EXPECT_THROW(t.add("export_take", CommandKind::Sync, {}), std::logic_error);
}

// No engine has been started in this harness, so the engine's own error text proves that the real
// body was reached.
TEST(CommandTable, BridgeCommandsAreNoPlaceholders) {
  Harness h;
  for (const char* name : {"transport_play", "get_transport_state", "get_latency_info",
                           "is_recording", "get_input_channel_count", "arm_count_in"})
    EXPECT_EQ(h.error(name), "Audio engine not initialized") << name;
  // These three answer without an engine. Only success is checked, not what they return.
  EXPECT_TRUE(h.call("get_api_url").ok);
  EXPECT_TRUE(h.call("pick_audio_file").ok);
  EXPECT_TRUE(h.call("list_audio_devices").ok);
}

TEST(Dispatcher, KeysTypesAndOrderOfEveryCommand) {
  // The store writes its files under the user's data folder: keep it out of the real one.
  Harness h;
  // The folder comes from the harness, so the harness is built first, and both variables must be
  // set before the first call can reach the store.
  sorvane::test::set_env("HOME", sorvane::platform::path_to_utf8(h.dir));
  sorvane::test::set_env(sorvane::platform::kUserDataVariable,
                         sorvane::platform::path_to_utf8(h.dir / "data"));
  for (const auto& c : kCommands) {
    const std::string name = c.name;
    const auto args = parse_args(c.args);
    for (std::size_t i = 0; i < args.size(); ++i) {
      nlohmann::json obj = nlohmann::json::object();
      // Every argument except the one under test gets a valid value, so that one alone can cause
      // the refusal. For set_click_tempo with i = 1 this gives bpm and denominator but no
      // numerator.
      for (std::size_t j = 0; j < args.size(); ++j)
        if (j != i) obj[args[j].key] = good_value(args[j].type);
      const std::string prefix = "invalid args `" + args[i].key + "` for command `" + name + "`: ";
      // The argument missing.
      if (!args[i].optional) {
        // Optional arguments skip this step: leaving one out is no error, so the call would go on
        // to run the body.
        const auto r = call_any(h, name, obj.dump());
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.body, prefix + "command " + name + " missing required key " + args[i].key);
      }
      // The argument of a wrong type (also optional ones); a snake_case spelling is no key.
      nlohmann::json wrong = obj;
      // A JSON boolean is neither text, number, list nor object, so true is wrong for every type
      // but b, which gets a string instead.
      wrong[args[i].key] = args[i].type == "b" ? nlohmann::json("yes") : nlohmann::json(true);
      const auto r = call_any(h, name, wrong.dump());
      EXPECT_FALSE(r.ok) << name;
      const std::string found = args[i].type == "b" ? "string \"yes\"" : "boolean `true`";
      // For volume of set_click the type is f32, so the answer ends in "invalid type: boolean
      // `true`, expected f32".
      EXPECT_EQ(r.body,
                prefix + "invalid type: " + found + ", expected " + expected_word(args[i].type));
      // Only the first bad argument is reported: break every later one as well.
      if (i + 1 < args.size() && !args[i].optional) {
        // Needs a later argument to break, and a required one at i, since a missing optional
        // argument would not be the first error. If the command read its arguments in another
        // order, the answer would name a later key.
        nlohmann::json both = obj;
        both.erase(args[i].key);
        for (std::size_t j = i + 1; j < args.size(); ++j)
          both[args[j].key] = nlohmann::json::array({nullptr, "z"});
        const auto rb = call_any(h, name, both.dump());
        EXPECT_EQ(rb.body, prefix + "command " + name + " missing required key " + args[i].key);
      }
    }
    // A command without arguments runs its body at once: it must be the subsystem's own.
    if (args.empty()) {
      // Any other answer passes, including an error such as the one about the engine not being
      // initialized. Asynchronous commands without arguments, such as pick_project_root, are
      // covered because call_any waits for them.
      EXPECT_NE(call_any(h, name, "{}").body, placeholder_text(name)) << name;
    }
  }
}

// Uses a small table of its own, so that failing bodies and an echo can be provoked without the
// real commands.
TEST(Dispatcher, UnknownNamesAndBodyFailures) {
  sorvane::CommandTable t;
  t.add("throws_text", CommandKind::Sync,
        [](sorvane::CommandContext&, const nlohmann::json&) -> std::string {
          throw std::runtime_error("the body's own text");
        });
  // An int carries no message, so the dispatcher has to make up a text from the command's name,
  // unlike for the exception above, whose what() is passed on.
  t.add("throws_other", CommandKind::Sync,
        [](sorvane::CommandContext&, const nlohmann::json&) -> std::string { throw 42; });
  t.add("echo", CommandKind::Sync,
        [](sorvane::CommandContext&, const nlohmann::json& a) { return a.dump(); });
  // Declared before the dispatcher that is given them, so they are destroyed after it.
  sorvane::AudioState state;
  RecordingSink sink;
  sorvane::NoDialogs dialogs;
  // Posted work runs at once on the calling thread, so nothing has to be drained before a reply is
  // looked at.
  sorvane::Dispatcher d(std::move(t), {state, sink, dialogs}, [](std::function<void()> f) { f(); });
  // Collects replies in a list rather than a single variable, so that a second answer to the same
  // call is noticed as well as a missing one.
  auto run = [&](std::string_view name, std::string_view args) {
    std::vector<sorvane::Reply> replies;
    d.invoke(name, args, [&](sorvane::Reply r) { replies.push_back(std::move(r)); });
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? sorvane::Reply{false, ""} : replies[0];
  };
  EXPECT_EQ(run("transport_pause", "{}").body, "Command transport_pause not found");
  // Names are matched with their case: echo is registered, Echo is not.
  EXPECT_EQ(run("Echo", "{}").body, "Command Echo not found");
  EXPECT_EQ(run("throws_text", "{}").body, "the body's own text");
  EXPECT_EQ(run("throws_other", "{}").body, "command throws_other failed");
  // Of repeated keys the last one counts; the object reaches the body ordered by key.
  const auto echo = run("echo", R"({"b":1,"a":2,"b":3})");
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.body, R"({"a":2,"b":3})");
  d.shutdown();
  // The command is still a registered one, so this text shows that the refusal comes from the
  // shutdown and not from the lookup; run also checks that a refused call gets exactly one reply.
  EXPECT_EQ(run("echo", "{}").body, sorvane::kShuttingDownText);
}
