// `sorvane-bridge-host`: the application's native half without a window, for the browser test
// bench. It runs the same `AudioState`, `Dispatcher` and command table as the application and
// speaks JSON lines on standard input and output, one message per line:
//
//   in   {"id":ID,"cmd":"name","args":{...}}        a page command (the page bridge's message)
//   out  {"id":ID,"ok":true,"value":VALUE}          its answer, or
//        {"id":ID,"ok":false,"error":"TEXT"}
//   out  {"event":"name","payload":VALUE}           a native event ("transport-position", ...)
//   in   {"id":ID,"host":"QUERY",...}               a test-only query of the host (below),
//   out  {"id":ID,"ok":...}                         answered like a command
//   out  {"dialog":{"kind":...,"title":...,...}}    a dialog was opened and answered
//   out  {"ready":true}                             first line, once commands are accepted
//
// Host queries: "dialog" with "kind" ("open-file", "save-file" or "choose-folder") and "answer"
// (a path, or null for a cancelled dialog) queues the answer of the next dialog of that kind; a
// dialog opened with nothing queued is answered as cancelled. "ping" answers null once every
// line before it has been taken. The virtual audio host's queries (output tape, input sources,
// devices, injected failures) are listed in audio_queries.hpp: every engine of the bridge host
// runs on one virtual host, which they see. "receiver" answers the live-stream receiver's jitter
// buffer as it stands, {"primed","held","target_depth","dropped","stalls","silence_samples",
// "concealed","skipped"}, or null while no receiver runs.
//
// Everything written comes from one main-thread loop that stands in for the shell's main queue:
// asynchronous answers and events are posted to it from any thread and written in the order
// posted. A worker's answer line is made on that worker (as the shell makes its answers), and the
// lines go out through a writer thread of their own, so the loop goes on taking commands while a
// large answer (a session's peaks) is still being written into a pipe its reader empties slowly.
// End of input ends the run: new commands are refused, running ones awaited and answered, then the
// poller, the stream session and the engine are stopped, as the application's exit does.
//
// Other modes: --list-commands prints the command table as one JSON array of {"name","kind"};
// --page-script prints the script that defines the page's bridge object in the shell.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio_queries.hpp"
#include "bridge/bridge_message.hpp"
#include "bridge/command_table.hpp"
#include "bridge/dialogs.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"
#include "command_list.hpp"
#include "commands/audio/audio_commands.hpp"
#include "commands/session_store/take_recovery.hpp"
#include "engine/device_backend.hpp"
#include "engine/engine.hpp"
#include "engine/virtual_host.hpp"
#include "json/writer.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "shell/page_bridge.hpp"
#include "state.hpp"
#include "streaming/stream_receiver.hpp"
#include "streaming/stream_session.hpp"
#include "util/poison_mutex.hpp"

namespace {

using namespace sorvane;

// Tasks from any thread, run on the main thread in the order posted. Posting never waits for
// the main thread.
class HostQueue {
 public:
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  // Runs tasks until `stop` is set by one of them.
  void run(const bool& stop) {
    while (!stop) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  // Runs what is queued now and what those tasks queue, until the queue is empty.
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  bool on_main_thread() const { return std::this_thread::get_id() == main_; }

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

void put_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Standard output's lines, written in the order handed over by a thread of its own.
class LineWriter {
 public:
  void post(std::string line) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Until every line handed over is written.
  void flush() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return lines_.empty() && !writing_; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !lines_.empty(); });
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      writing_ = true;
      lock.unlock();
      put_line(line);
      line = std::string();
      lock.lock();
      writing_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool writing_ = false;
  std::thread thread_;  // parked at exit, which does not wait for it
};

LineWriter& line_writer() {
  static auto* w = new LineWriter();  // lives until the process ends, as its thread does
  return *w;
}

// Main thread only: the order of the lines is the order of these calls.
void write_line(std::string line) {
  line_writer().post(std::move(line));
}

// {"id":ID, ...rest of the page bridge's reply envelope}.
std::string answer_line(const std::string& id_json, const Reply& reply) {
  const std::string envelope = shell::reply_envelope(reply);
  return "{\"id\":" + id_json + "," + envelope.substr(1);
}

class HostEvents final : public EventSink {
 public:
  explicit HostEvents(HostQueue& q) : q_(q) {}
  void emit(std::string_view event, std::string payload_json) override {
    json::Writer w;
    w.begin_object().field("event", event).key("payload");
    w.raw(payload_json.empty() ? std::string_view("null") : std::string_view(payload_json));
    w.end_object();
    q_.post([line = std::move(w).str()] { write_line(line); });
  }

 private:
  HostQueue& q_;
};

// Dialogs answered from per-kind queues that the test fills; an empty queue is a cancel.
class ScriptedDialogs final : public Dialogs {
 public:
  explicit ScriptedDialogs(HostQueue& q) : q_(q) {}

  static bool known_kind(std::string_view kind) {
    return kind == "open-file" || kind == "save-file" || kind == "choose-folder";
  }
  void queue(const std::string& kind, std::optional<std::string> answer) {
    std::lock_guard lock(mu_);
    answers_[kind].push_back(std::move(answer));
  }

  std::optional<std::string> open_file(const std::string& title,
                                       const std::vector<FileFilter>& filters) override {
    return answer("open-file", title, nullptr, filters);
  }
  std::optional<std::string> choose_folder(const std::string& title) override {
    return answer("choose-folder", title, nullptr, {});
  }
  std::optional<std::string> save_file(const std::string& title, const std::string& suggested_name,
                                       const std::vector<FileFilter>& filters) override {
    return answer("save-file", title, &suggested_name, filters);
  }

 private:
  std::optional<std::string> answer(const std::string& kind, const std::string& title,
                                    const std::string* suggested_name,
                                    const std::vector<FileFilter>& filters) {
    std::optional<std::string> chosen;
    bool scripted = false;
    {
      std::lock_guard lock(mu_);
      auto& q = answers_[kind];
      if (!q.empty()) {
        chosen = std::move(q.front());
        q.pop_front();
        scripted = true;
      }
    }
    json::Writer w;
    w.begin_object().key("dialog").begin_object();
    w.field("kind", kind).field("title", title);
    if (suggested_name) w.field("suggested_name", *suggested_name);
    w.key("filters").begin_array();
    for (const auto& f : filters) {
      w.begin_object().field("name", f.name).field("extensions", f.extensions).end_object();
    }
    w.end_array();
    w.field("scripted", scripted).field("answer", chosen);
    w.end_object().end_object();
    std::string line = std::move(w).str();
    // Said before the answer of the command that opened it.
    if (q_.on_main_thread()) {
      write_line(line);
    } else {
      q_.post([line = std::move(line)] { write_line(line); });
    }
    return chosen;
  }

  HostQueue& q_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::optional<std::string>>> answers_;
};

int list_commands() {
  const CommandTable table = build_command_table();
  json::Writer w;
  w.begin_array();
  for (const auto& [name, command] : table.all()) {
    w.begin_object()
        .field("name", name)
        .field("kind", command.kind == CommandKind::Sync    ? "sync"
                       : command.kind == CommandKind::Async ? "async"
                                                            : "ordered")
        .end_object();
  }
  w.end_array();
  put_line(w.str());
  return 0;
}

// What the application's exit path does after the window has gone.
void stop_in_order(Dispatcher& dispatcher, AudioState& state, HostQueue& queue) {
  dispatcher.shutdown();
  queue.drain();  // the answers of the commands that were still running
  release_instance_locks();

  release_native_state(state);
  queue.drain();
}

struct Host {
  HostQueue queue;
  HostEvents events{queue};
  ScriptedDialogs dialogs{queue};
  AudioState state;
  std::shared_ptr<VirtualHost> audio;  // null when another audio host was chosen
  std::unique_ptr<Dispatcher> dispatcher;
  bool stop = false;

  void handle_host_query(const std::string& id, const nlohmann::json& m) {
    const std::string query = m.at("host").get<std::string>();
    if (query == "ping") {
      write_line(answer_line(id, Reply{true, "null"}));
    } else if (query == "dialog") {
      const auto kind = m.find("kind");
      const auto answer = m.find("answer");
      if (kind == m.end() || !kind->is_string() ||
          !ScriptedDialogs::known_kind(kind->get<std::string>())) {
        write_line(answer_line(
            id, Reply{false, "dialog needs a kind: open-file, save-file or choose-folder"}));
        return;
      }
      if (answer == m.end() || !(answer->is_null() || answer->is_string())) {
        write_line(answer_line(id, Reply{false, "dialog needs an answer: a path or null"}));
        return;
      }
      dialogs.queue(kind->get<std::string>(),
                    answer->is_null() ? std::nullopt : std::optional(answer->get<std::string>()));
      write_line(answer_line(id, Reply{true, "null"}));
    } else if (query == "receiver") {
      write_line(answer_line(id, receiver_stats()));
    } else if (auto reply = audio ? bridge_host::audio_query(*audio, query, m) : std::nullopt) {
      write_line(answer_line(id, *reply));
    } else {
      write_line(answer_line(id, Reply{false, "unknown host query " + query}));
    }
  }

  Reply receiver_stats() {
    PoisonGuard slot(state.stream_lock);
    if (slot.poisoned()) return Reply{false, kPoisonedLockText};
    StreamReceiver* rx = state.stream ? state.stream->receiver() : nullptr;
    if (!rx) return Reply{true, "null"};
    ReceiverJitter& jitter = *rx->jitter();
    PoisonGuard guard(jitter.mutex);
    if (guard.poisoned()) return Reply{false, kPoisonedLockText};
    const JitterBuffer& b = jitter.buffer;
    json::Writer w;
    w.begin_object()
        .field("primed", b.primed())
        .field("held", static_cast<std::uint64_t>(b.size()))
        .field("target_depth", static_cast<std::uint64_t>(b.target_depth()))
        .field("dropped", b.dropped())
        .field("stalls", b.stalls())
        .field("silence_samples", b.silence_samples())
        .field("concealed", b.concealed())
        .field("skipped", b.skipped())
        .end_object();
    return Reply{true, std::move(w).str()};
  }

  void handle_line(const std::string& line, bool too_long = false) {
    if (line.empty()) return;
    const BridgeMessage message =
        too_long ? too_large_bridge_message(line) : read_bridge_message(line);
    const nlohmann::json& m = message.value;
    std::string id = "null";
    if (m.is_object()) {
      if (auto it = m.find("id"); it != m.end()) {
        id = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    }
    if (!message.too_deep && !message.too_large && m.is_object() && m.contains("host") &&
        m.at("host").is_string()) {
      handle_host_query(id, m);
      return;
    }
    std::string refusal;
    auto call = bridge_call_of(message, &refusal);
    if (!call) {
      if (refusal.empty()) refusal = "not a command message: " + line.substr(0, 200);
      write_line(answer_line(id, Reply{false, refusal}));
      return;
    }
    // The dispatcher has no poster: a worker's responder makes the line there and posts only the
    // finished line, behind what that worker posted before.
    dispatcher->invoke(call->cmd, call->args_json, [this, id](Reply reply) {
      std::string line = answer_line(id, reply);
      if (queue.on_main_thread()) {
        write_line(std::move(line));
      } else {
        queue.post([line = std::move(line)]() mutable { write_line(std::move(line)); });
      }
    });
  }
};

int serve() {
  // The bench never has a sound card; a host chosen by the caller is kept.
  platform::set_env("SORVANE_AUDIO_HOST", "virtual", false);

  // Lives until the process ends, like the application's state: a detached thread of a command
  // may still hold a reference while the process goes down.
  auto* host = new Host();
  if (const char* choice = std::getenv("SORVANE_AUDIO_HOST");
      std::string_view(choice) == "virtual") {
    host->audio = make_virtual_host_from_env();
    set_device_backend_factory(
        [audio = host->audio] { return std::make_unique<DeviceBackend>(audio); });
  }
  host->dispatcher = std::make_unique<Dispatcher>(
      build_command_table(), CommandContext{host->state, host->events, host->dialogs},
      MainPoster{});

  std::thread reader([host] {
    // Lines are read in blocks; of a line longer than a message may be only its beginning is
    // kept (for its id), the rest is passed over unread by the parser and unheld.
    std::string line;
    bool too_long = false;
    std::vector<char> block(1 << 16);
    for (;;) {
      const ssize_t n = platform::read_file(0, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view rest(block.data(), static_cast<std::size_t>(n));
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view piece = rest.substr(0, nl);
        if (!too_long) {
          line.append(piece);
          if (line.size() > kMaxMessageBytes) {
            too_long = true;
            line.resize(kTooLargeKeptBytes);
          }
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
        host->queue.post([host, l = std::move(line), too_long] { host->handle_line(l, too_long); });
        line.clear();
        too_long = false;
      }
    }
    if (!line.empty())
      host->queue.post([host, l = std::move(line), too_long] { host->handle_line(l, too_long); });
    host->queue.post([host] { host->stop = true; });
  });
  reader.detach();

  write_line("{\"ready\":true}");
  host->queue.run(host->stop);
  stop_in_order(*host->dispatcher, host->state, host->queue);
  line_writer().flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    int status = 2;
    if (mode == "--list-commands") {
      status = list_commands();
    } else if (mode == "--page-script") {
      const std::string_view s = sorvane::shell::page_world_script();
      std::fwrite(s.data(), 1, s.size(), stdout);
      status = 0;
    } else if (mode.empty()) {
      status = serve();
    } else {
      std::fprintf(stderr, "usage: sorvane-bridge-host [--list-commands | --page-script]\n");
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads of the command bodies may still be parked; nothing else needs to run at exit.
    std::_Exit(status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sorvane-bridge-host: %s\n", e.what());
    std::_Exit(101);
  }
}
