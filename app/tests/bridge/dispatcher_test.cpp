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

// What the dispatcher posts to the main thread, queued until the test runs it.
struct PostedTasks {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;

  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(f));
    };
  }
  void run() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(tasks);
    }
    for (auto& f : now) f();
  }
};

// Argument types: t text, b bool, u8/u16/u32/u64, usize, i64, f32, lf list of f32, lt list of
// text, lb list of bytes, ia InputAssignment, vs SessionViewState. A trailing "?" marks an
// optional argument.
struct Spec {
  const char* name;
  char run;  // 'S', 'A' or 'O'
  const char* args;
};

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

struct Arg {
  std::string key;
  std::string type;
  bool optional;
};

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
  return words.at(type);
}

std::string placeholder_text(const std::string& name) {
  return "command " + name + " is not available yet";
}

// A call through the dispatcher, waiting for an asynchronous answer as well.
sorvane::Reply call_any(Harness& h, const std::string& name, const std::string& args) {
  std::optional<sorvane::Reply> reply;
  h.dispatcher.invoke(name, args, [&](sorvane::Reply r) { reply = std::move(r); });
  eventually([&] {
    h.drain_main();
    return reply.has_value();
  });
  return reply.value_or(sorvane::Reply{false, "(no answer)"});
}

}  // namespace

TEST(CommandTable, EveryCommandWithItsKind) {
  const auto table = sorvane::build_command_table();
  ASSERT_EQ(std::size(kCommands), 66u);
  EXPECT_EQ(table.all().size(), 66u);
  std::size_t async = 0;
  for (const auto& c : kCommands) {
    const auto* cmd = table.find(c.name);
    ASSERT_NE(cmd, nullptr) << c.name;
    const auto kind = c.run == 'A'   ? CommandKind::Async
                      : c.run == 'O' ? CommandKind::Ordered
                                     : CommandKind::Sync;
    EXPECT_EQ(cmd->kind, kind) << c.name;
    EXPECT_EQ(sorvane::listed_command_kind(c.name), kind) << c.name;
    async += c.run == 'A';
    const std::size_t len = std::string_view(c.name).size();
    EXPECT_TRUE(len >= 9 && len <= 28) << c.name;
  }
  EXPECT_EQ(async, 8u);
  // A subsystem cannot register one of the listed names with the other kind.
  sorvane::CommandTable t;
  EXPECT_THROW(t.add("transport_play", CommandKind::Async, {}), std::logic_error);
  EXPECT_THROW(t.add("export_take", CommandKind::Sync, {}), std::logic_error);
}

TEST(CommandTable, BridgeCommandsAreNoPlaceholders) {
  Harness h;
  for (const char* name : {"transport_play", "get_transport_state", "get_latency_info",
                           "is_recording", "get_input_channel_count", "arm_count_in"})
    EXPECT_EQ(h.error(name), "Audio engine not initialized") << name;
  EXPECT_TRUE(h.call("get_api_url").ok);
  EXPECT_TRUE(h.call("pick_audio_file").ok);
  EXPECT_TRUE(h.call("list_audio_devices").ok);
}

TEST(Dispatcher, KeysTypesAndOrderOfEveryCommand) {
  // The store writes its files under the user's data folder: keep it out of the real one.
  Harness h;
  sorvane::test::set_env("HOME", sorvane::platform::path_to_utf8(h.dir));
  sorvane::test::set_env(sorvane::platform::kUserDataVariable,
                         sorvane::platform::path_to_utf8(h.dir / "data"));
  for (const auto& c : kCommands) {
    const std::string name = c.name;
    const auto args = parse_args(c.args);
    for (std::size_t i = 0; i < args.size(); ++i) {
      nlohmann::json obj = nlohmann::json::object();
      for (std::size_t j = 0; j < args.size(); ++j)
        if (j != i) obj[args[j].key] = good_value(args[j].type);
      const std::string prefix = "invalid args `" + args[i].key + "` for command `" + name + "`: ";
      // The argument missing.
      if (!args[i].optional) {
        const auto r = call_any(h, name, obj.dump());
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.body, prefix + "command " + name + " missing required key " + args[i].key);
      }
      // The argument of a wrong type (also optional ones); a snake_case spelling is no key.
      nlohmann::json wrong = obj;
      wrong[args[i].key] = args[i].type == "b" ? nlohmann::json("yes") : nlohmann::json(true);
      const auto r = call_any(h, name, wrong.dump());
      EXPECT_FALSE(r.ok) << name;
      const std::string found = args[i].type == "b" ? "string \"yes\"" : "boolean `true`";
      EXPECT_EQ(r.body,
                prefix + "invalid type: " + found + ", expected " + expected_word(args[i].type));
      // Only the first bad argument is reported: break every later one as well.
      if (i + 1 < args.size() && !args[i].optional) {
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
      EXPECT_NE(call_any(h, name, "{}").body, placeholder_text(name)) << name;
    }
  }
}

TEST(Dispatcher, UnknownNamesAndBodyFailures) {
  sorvane::CommandTable t;
  t.add("throws_text", CommandKind::Sync,
        [](sorvane::CommandContext&, const nlohmann::json&) -> std::string {
          throw std::runtime_error("the body's own text");
        });
  t.add("throws_other", CommandKind::Sync,
        [](sorvane::CommandContext&, const nlohmann::json&) -> std::string { throw 42; });
  t.add("echo", CommandKind::Sync,
        [](sorvane::CommandContext&, const nlohmann::json& a) { return a.dump(); });
  sorvane::AudioState state;
  RecordingSink sink;
  sorvane::NoDialogs dialogs;
  sorvane::Dispatcher d(std::move(t), {state, sink, dialogs}, [](std::function<void()> f) { f(); });
  auto run = [&](std::string_view name, std::string_view args) {
    std::vector<sorvane::Reply> replies;
    d.invoke(name, args, [&](sorvane::Reply r) { replies.push_back(std::move(r)); });
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? sorvane::Reply{false, ""} : replies[0];
  };
  EXPECT_EQ(run("transport_pause", "{}").body, "Command transport_pause not found");
  EXPECT_EQ(run("Echo", "{}").body, "Command Echo not found");
  EXPECT_EQ(run("throws_text", "{}").body, "the body's own text");
  EXPECT_EQ(run("throws_other", "{}").body, "command throws_other failed");
  // Of repeated keys the last one counts; the object reaches the body ordered by key.
  const auto echo = run("echo", R"({"b":1,"a":2,"b":3})");
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.body, R"({"a":2,"b":3})");
  d.shutdown();
  EXPECT_EQ(run("echo", "{}").body, sorvane::kShuttingDownText);
}

TEST(Dispatcher, SynchronousAnswersDoNotWaitForAsynchronousOnes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> async_started{false};
  sorvane::CommandTable t;
  t.add("slow_async", CommandKind::Async,
        [&](sorvane::CommandContext&, const nlohmann::json& a) -> std::string {
          (void)sorvane::json::req_u32(a, "n");
          async_started = true;
          released.wait();
          return "\"slow\"";
        });
  t.add("quick_sync", CommandKind::Sync,
        [](sorvane::CommandContext&, const nlohmann::json&) -> std::string { return "1"; });
  sorvane::AudioState state;
  RecordingSink sink;
  sorvane::NoDialogs dialogs;
  PostedTasks posted;
  sorvane::Dispatcher d(std::move(t), {state, sink, dialogs}, posted.poster());
  auto drain = [&] { posted.run(); };

  std::vector<std::string> order;
  d.invoke("slow_async", R"({"n":1})",
           [&](sorvane::Reply r) { order.push_back("async " + r.body); });
  // A bad argument of an asynchronous command is answered after invoke returned, by the task.
  d.invoke("slow_async", R"({"n":-1})",
           [&](sorvane::Reply r) { order.push_back("bad " + r.body); });
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(eventually([&] { return async_started.load(); }));
  d.invoke("quick_sync", "{}", [&](sorvane::Reply r) { order.push_back("sync " + r.body); });
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], "sync 1");
  ASSERT_TRUE(eventually([&] {
    drain();
    return order.size() == 2;
  }));
  EXPECT_EQ(order[1],
            "bad invalid args `n` for command `slow_async`: invalid value: integer `-1`, expected "
            "u32");
  release.set_value();
  ASSERT_TRUE(eventually([&] {
    drain();
    return order.size() == 3;
  }));
  EXPECT_EQ(order[2], "async \"slow\"");
  d.shutdown();
  drain();
  EXPECT_EQ(order.size(), 3u);
}

// A call waits only for the ordered calls before it that touch what it touches: while a store
// write holds the ordered worker, engine commands and commands that touch nothing answer at once
// (a fader drag during a manifest rewrite), store commands see the write finished; behind an
// ordered call that touches both, an engine command waits too; behind one that touches the store
// and the tracks (a take load), an engine command answers at once and one that reads the tracks
// waits.
TEST(Dispatcher, ACallWaitsOnlyForOrderedCallsTouchingWhatItTouches) {
  namespace T = sorvane::touches;
  std::promise<void> release_save, release_load, release_tracks;
  std::shared_future<void> save_released = release_save.get_future().share();
  std::shared_future<void> load_released = release_load.get_future().share();
  std::shared_future<void> tracks_released = release_tracks.get_future().share();
  std::atomic<int> started{0}, finished{0};
  sorvane::CommandTable t;
  auto held = [&](std::shared_future<void> f) {
    return [&started, &finished, f](sorvane::CommandContext&, const nlohmann::json&) {
      ++started;
      f.wait();
      return std::to_string(++finished);
    };
  };
  // Answers how many of the ordered calls had finished when it ran.
  auto seen = [&](std::string what) {
    return [&finished, what](sorvane::CommandContext&, const nlohmann::json&) {
      return "\"" + what + " " + std::to_string(finished.load()) + "\"";
    };
  };
  t.add("save_store", CommandKind::Ordered, T::Store, held(save_released));
  t.add("load_both", CommandKind::Ordered, T::Everything, held(load_released));
  t.add("load_tracks", CommandKind::Ordered, T::Store | T::Tracks, held(tracks_released));
  t.add("tracks_async", CommandKind::Async, T::Engine | T::Tracks, seen("tracks async"));
  t.add("engine_sync", CommandKind::Sync, T::Engine, seen("engine"));
  t.add("nothing_sync", CommandKind::Sync, T::Nothing, seen("nothing"));
  t.add("store_sync", CommandKind::Sync, T::Store, seen("store"));
  t.add("engine_async", CommandKind::Async, T::Engine, seen("engine async"));
  t.add("store_async", CommandKind::Async, T::Store, seen("store async"));
  sorvane::AudioState state;
  RecordingSink sink;
  sorvane::NoDialogs dialogs;
  PostedTasks posted;
  sorvane::Dispatcher d(std::move(t), {state, sink, dialogs}, posted.poster());
  auto release = [](std::promise<void>& p) {
    try {
      p.set_value();
    } catch (const std::future_error&) {
    }
  };
  // A failed expectation ends the test with the held calls let go, so the dispatcher can shut down.
  struct LetGo {
    std::function<void()> f;
    ~LetGo() { f(); }
  } let_go{[&] {
    release(release_save);
    release(release_load);
    release(release_tracks);
  }};
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](sorvane::Reply r) {
    std::lock_guard lock(mu);
    order.push_back(r.body);
  };
  auto answered = [&](std::size_t n) {
    return eventually([&] {
      posted.run();
      std::lock_guard lock(mu);
      return order.size() >= n;
    });
  };
  auto has = [&](const std::string& body) {
    std::lock_guard lock(mu);
    return std::find(order.begin(), order.end(), body) != order.end();
  };

  d.invoke("save_store", "{}", note);
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  // Answered before invoke returns, though the save still holds the ordered worker.
  d.invoke("engine_sync", "{}", note);
  d.invoke("nothing_sync", "{}", note);
  d.invoke("engine_async", "{}", note);
  ASSERT_TRUE(answered(3));
  EXPECT_TRUE(has("\"engine 0\""));
  EXPECT_TRUE(has("\"nothing 0\""));
  EXPECT_TRUE(has("\"engine async 0\""));
  // Store commands, on a worker and on the main thread, run only after the save.
  d.invoke("store_async", "{}", note);
  std::thread releaser([&] { release(release_save); });
  d.invoke("store_sync", "{}", note);
  releaser.join();
  ASSERT_TRUE(answered(6));
  EXPECT_TRUE(has("\"store 1\""));
  EXPECT_TRUE(has("\"store async 1\""));
  EXPECT_TRUE(has("1"));
  // Behind a load that touches the engine too, an engine command waits and one that touches
  // nothing does not; behind a take load, which touches the store and the tracks only, an engine
  // command answers at once and one that touches the tracks waits.
  struct Behind {
    const char* held;
    std::promise<void>* release;
    const char* waits;
    const char* waiting_answer;
    const char* at_once;
    const char* at_once_answer;
  };
  for (const Behind& b : {Behind{"load_both", &release_load, "engine_async", "\"engine async 2\"",
                                 "nothing_sync", "\"nothing 1\""},
                          Behind{"load_tracks", &release_tracks, "tracks_async",
                                 "\"tracks async 3\"", "engine_sync", "\"engine 2\""}}) {
    std::size_t before = 0;
    {
      std::lock_guard lock(mu);
      before = order.size();
    }
    const int n = started.load() + 1;
    d.invoke(b.held, "{}", note);
    ASSERT_TRUE(eventually([&] { return started.load() == n; })) << b.held;
    d.invoke(b.waits, "{}", note);
    d.invoke(b.at_once, "{}", note);
    ASSERT_TRUE(answered(before + 1)) << b.held;
    EXPECT_TRUE(has(b.at_once_answer)) << b.held;
    release(*b.release);
    ASSERT_TRUE(answered(before + 3)) << b.held;
    EXPECT_TRUE(has(std::to_string(n))) << b.held;
    EXPECT_TRUE(has(b.waiting_answer)) << b.held;
  }
  d.shutdown();
}

// Ordered calls leave the main thread at once, run one at a time in call order, and every later
// call, synchronous or not, sees what they did.
TEST(Dispatcher, OrderedCallsKeepTheirOrderWithoutHoldingTheMainThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_started{false};
  std::mutex log_mu;
  std::vector<std::uint32_t> log;
  auto logged = [&] {
    std::lock_guard lock(log_mu);
    std::string s;
    for (auto n : log) s += std::to_string(n);
    return "\"" + s + "\"";
  };
  sorvane::CommandTable t;
  t.add("append", CommandKind::Ordered,
        [&](sorvane::CommandContext&, const nlohmann::json& a) -> std::string {
          const auto n = sorvane::json::req_u32(a, "n");
          if (n == 1) {
            first_started = true;
            released.wait();
          }
          std::lock_guard lock(log_mu);
          log.push_back(n);
          return std::to_string(n);
        });
  t.add("read_sync", CommandKind::Sync,
        [&](sorvane::CommandContext&, const nlohmann::json&) { return logged(); });
  t.add("read_async", CommandKind::Async,
        [&](sorvane::CommandContext&, const nlohmann::json&) { return logged(); });
  sorvane::AudioState state;
  RecordingSink sink;
  sorvane::NoDialogs dialogs;
  PostedTasks posted;
  sorvane::Dispatcher d(std::move(t), {state, sink, dialogs}, posted.poster());
  auto drain = [&] { posted.run(); };

  std::vector<std::string> order;
  auto note = [&](std::string what) {
    return [&order, what](sorvane::Reply r) { order.push_back(what + " " + r.body); };
  };
  d.invoke("append", R"({"n":1})", note("append"));
  d.invoke("append", R"({"n":-2})", note("bad"));
  d.invoke("append", R"({"n":2})", note("append"));
  d.invoke("read_async", "{}", note("async"));
  // The main thread was not held: the first call is still waiting for its release.
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  drain();
  EXPECT_TRUE(order.empty());
  // A synchronous call behind them does not wait here: it is queued after them.
  d.invoke("read_sync", "{}", note("sync"));
  drain();
  EXPECT_TRUE(order.empty());
  release.set_value();
  ASSERT_TRUE(eventually([&] {
    drain();
    return order.size() == 5;
  }));
  // Answers of the ordered calls come in call order; both reads saw both appends.
  EXPECT_EQ(order[0], "append 1");
  EXPECT_EQ(order[1],
            "bad invalid args `n` for command `append`: invalid value: integer `-2`, expected u32");
  EXPECT_EQ(order[2], "append 2");
  std::vector<std::string> reads(order.begin() + 3, order.end());
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, (std::vector<std::string>{"async \"12\"", "sync \"12\""}));
  // Shutdown runs what is still queued, then refuses.
  d.invoke("append", R"({"n":3})", note("append"));
  d.shutdown();
  drain();
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[5], "append 3");
  d.invoke("append", R"({"n":4})", note("late"));
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order[6], std::string("late ") + sorvane::kShuttingDownText);
}

// A synchronous call that must follow a running ordered one (a fader or the play key while a take
// is filed) leaves the main thread at once and takes effect right after it; every later call that
// touches what the queued one touches follows it (a stop never overtakes the play before it), one
// that touches nothing answers at once, and once the queue is empty synchronous calls answer
// before invoke returns again.
TEST(Dispatcher, SynchronousCallsBehindOrderedWorkQueueInsteadOfHoldingTheMainThread) {
  namespace T = sorvane::touches;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> filing{false};
  std::mutex log_mu;
  std::string log;
  auto step = [&](char c) {
    return [&, c](sorvane::CommandContext&, const nlohmann::json&) -> std::string {
      std::lock_guard lock(log_mu);
      log += c;
      return "\"" + log + "\"";
    };
  };
  sorvane::CommandTable t;
  t.add("file_take", CommandKind::Ordered, T::Store | T::Tracks,
        [&](sorvane::CommandContext& c, const nlohmann::json& a) {
          filing = true;
          // Bounded: a dispatcher that held the main thread for it would otherwise never return.
          released.wait_for(std::chrono::seconds(30));
          return step('f')(c, a);
        });
  t.add("play", CommandKind::Sync, T::Engine | T::Tracks, step('p'));
  t.add("stop", CommandKind::Sync, T::Engine, step('s'));
  t.add("query", CommandKind::Sync, T::Nothing, step('q'));
  t.add("engine_async", CommandKind::Async, T::Engine, step('a'));
  sorvane::AudioState state;
  RecordingSink sink;
  sorvane::NoDialogs dialogs;
  PostedTasks posted;
  sorvane::Dispatcher d(std::move(t), {state, sink, dialogs}, posted.poster());
  std::vector<std::string> order;
  auto note = [&](sorvane::Reply r) { order.push_back(r.body); };
  struct LetGo {
    std::promise<void>& p;
    ~LetGo() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } let_go{release};

  d.invoke("file_take", "{}", note);
  ASSERT_TRUE(eventually([&] { return filing.load(); }));
  d.invoke("play", "{}", note);
  d.invoke("stop", "{}", note);
  d.invoke("query", "{}", note);
  posted.run();
  ASSERT_EQ(order, (std::vector<std::string>{"\"q\""}));
  release.set_value();
  ASSERT_TRUE(eventually([&] {
    posted.run();
    return order.size() == 4;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"\"q\"", "\"qf\"", "\"qfp\"", "\"qfps\""}));
  // An asynchronous call answers only once the queue has run up to the stop before it; a stop
  // after that answers before invoke returns.
  d.invoke("engine_async", "{}", note);
  ASSERT_TRUE(eventually([&] {
    posted.run();
    return order.size() == 5;
  }));
  d.invoke("stop", "{}", note);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order.back(), "\"qfpsas\"");
  d.shutdown();
}

// A command added with a reply writer is finished, for the calls after it, once its body has
// done its work: while its reply is still being written (held here), an ordered call, a
// synchronous one and an asynchronous one that touch what it touched run in their order and
// answer; the reply is made from what the body kept, not from what those calls changed since.
// A body that fails answers at once, a writer that fails answers its text, and every reply is
// answered before shutdown returns.
TEST(Dispatcher, ALargeReplyIsWrittenApartFromTheCallsAfterIt) {
  namespace T = sorvane::touches;
  std::mutex mu;
  std::condition_variable cv;
  std::string log;
  bool writing = false, let_write = false;
  std::map<std::string, sorvane::Reply> answers;
  auto step = [&](char c) {
    return [&, c](sorvane::CommandContext&, const nlohmann::json&) -> std::string {
      std::lock_guard lock(mu);
      log += c;
      return "\"" + log + "\"";
    };
  };
  sorvane::CommandTable t;
  t.add_with_reply_writer("load", [&](sorvane::CommandContext&, const nlohmann::json& a) {
    if (a.value("fail", "") == "body") throw std::runtime_error("no such project");
    std::string kept;
    {
      std::lock_guard lock(mu);
      log += 'L';
      kept = log;
    }
    return sorvane::ReplyWriter([&, kept, fail = a.value("fail", "") == "text"] {
      std::unique_lock lock(mu);
      writing = true;
      cv.notify_all();
      // Failsafe only: calls kept behind this reply would never let it go.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return let_write; });
      if (fail) throw std::runtime_error("out of memory");
      return "\"big " + kept + "\"";
    });
  });
  t.add("save", CommandKind::Ordered, T::Store, step('s'));
  t.add("fader", CommandKind::Sync, T::Store | T::Tracks, step('v'));
  t.add("play", CommandKind::Async, T::Store | T::Tracks, step('a'));
  sorvane::AudioState state;
  RecordingSink sink;
  sorvane::NoDialogs dialogs;
  sorvane::Dispatcher d(std::move(t), {state, sink, dialogs}, {});
  auto keep = [&](std::string name) {
    return [&, name](sorvane::Reply r) {
      std::lock_guard lock(mu);
      answers.emplace(name, std::move(r));
      cv.notify_all();
    };
  };
  auto wait_for = [&](const std::function<bool()>& what) {
    std::unique_lock lock(mu);
    cv.wait(lock, what);
  };
  struct LetGo {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& go;
    ~LetGo() {
      std::lock_guard lock(mu);
      go = true;
      cv.notify_all();
    }
  } let_go{mu, cv, let_write};

  d.invoke("load", "{}", keep("load"));
  wait_for([&] { return writing; });
  d.invoke("save", "{}", keep("save"));
  d.invoke("fader", "{}", keep("fader"));
  d.invoke("play", "{}", keep("play"));
  wait_for([&] { return answers.size() == 3; });
  EXPECT_EQ(answers.at("save").body, "\"Ls\"");
  EXPECT_EQ(answers.at("fader").body, "\"Lsv\"");
  EXPECT_EQ(answers.at("play").body, "\"Lsva\"");
  EXPECT_EQ(answers.count("load"), 0u);
  {
    std::lock_guard lock(mu);
    let_write = true;
    cv.notify_all();
  }
  wait_for([&] { return answers.count("load") == 1; });
  EXPECT_TRUE(answers.at("load").ok);
  EXPECT_EQ(answers.at("load").body, "\"big L\"");

  answers.clear();
  d.invoke("load", R"({"fail":"body"})", keep("body fails"));
  d.invoke("load", R"({"fail":"text"})", keep("text fails"));
  d.shutdown();
  ASSERT_EQ(answers.size(), 2u);  // the writer's, too, before shutdown returned
  EXPECT_EQ(answers.at("body fails").body, "no such project");
  EXPECT_FALSE(answers.at("text fails").ok);
  EXPECT_EQ(answers.at("text fails").body, "out of memory");
}
