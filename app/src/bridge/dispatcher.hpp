#pragma once
// The one entry for the page's commands. Looks the name up in the command table, runs a
// synchronous body at once on the calling (main) thread, an asynchronous one on a worker thread
// and an ordered one on the one ordered worker (in call order; every later call waits for the
// ordered calls before it that touch what it touches; the large reply of a command added with a
// reply writer is written on the reply writer thread, so that nothing after it waits for that
// text), and answers every call exactly once: a
// body's thrown error becomes its text, an argument that fails to decode becomes "invalid args `{}`
// for command `{}`:
// {}", an unknown name "Command {} not found".
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/command_table.hpp"

namespace sorvane {

struct Reply {
  bool ok;  // true: body is compact JSON value text; false: body is the error text
  std::string body;
};
using Responder = std::function<void(Reply)>;
// Runs a task on the main thread, in the order posted. An empty poster means that the responders
// hand their answers to the main thread themselves: a worker's responder is then called on the
// worker that ran the body, so the answer's text (tens of MB for a session's peaks) is made there.
using MainPoster = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  Dispatcher(CommandTable table, CommandContext ctx, MainPoster post_to_main);
  ~Dispatcher();  // shutdown()
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Main thread. A synchronous command runs now and responds before returning; an asynchronous
  // or ordered one runs on a worker thread and responds through post_to_main. A command of any
  // kind starts only once the ordered ones called before it that touch what it touches have
  // finished; one that touches nothing they touch never waits. The main thread never waits for
  // them: a synchronous command that would is queued behind them on the ordered worker (and then
  // responds like an ordered one). Responds exactly once, always.
  void invoke(std::string_view cmd, std::string_view args_json, Responder respond);
  // Refuse new commands, wait for running asynchronous and waiting ordered ones and for the
  // replies still being written.
  void shutdown();

  // Runs one command body with already parsed arguments on the calling thread and returns its
  // reply (what invoke does for a synchronous command). Tests and the shell's self-checks use it.
  static Reply run_body(const Command& command, std::string_view cmd, CommandContext& ctx,
                        const nlohmann::json& args);

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  struct OrderedCall {
    const Command* command;
    std::string name;
    std::string args;
    Responder respond;
  };
  // A reply to write on the reply writer, once its command's work is done.
  struct LaterReply {
    std::string name;
    ReplyWriter write;
    Responder respond;
  };
  void reap_locked();
  // Queues a call for the ordered worker (started with the first one).
  void enqueue_ordered_locked(const Command& command, std::string_view cmd,
                              std::string_view args_json, Responder respond);
  // A worker's answer: through the poster, or straight to the responder when there is none.
  void answer(Responder respond, Reply reply);
  // How many ordered calls must have finished before a call touching `touched` may start: up to
  // the last one accepted so far that touches any of it (they finish in call order).
  std::uint64_t ordered_before_locked(unsigned touched) const;
  // Until the ordered calls numbered up to `count` have finished.
  void wait_ordered(std::unique_lock<std::mutex>& lock, std::uint64_t count);
  void run_ordered();
  // Runs one ordered call; answers it, or gives back the reply still to write.
  std::optional<LaterReply> run_ordered_call(OrderedCall& call);
  // The reply writer: one reply at a time, in the order their commands ran, until shutdown has
  // seen nothing left to write or to run.
  void run_replies();
  bool nothing_ordered_left_locked() const {
    return ordered_.empty() && ordered_finished_ == ordered_called_;
  }

  CommandTable table_;
  CommandContext ctx_;
  MainPoster post_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::list<Task> tasks_;
  std::deque<OrderedCall> ordered_;
  std::uint64_t ordered_called_ = 0;    // ordered calls accepted so far
  std::uint64_t ordered_finished_ = 0;  // of those, answered
  // Per bit of `touches`: the number of the last ordered call accepted that touches it.
  std::array<std::uint64_t, touches::kCount> last_ordered_touching_{};
  std::thread ordered_worker_;  // started with the first ordered call
  std::deque<LaterReply> replies_;
  bool writing_reply_ = false;
  std::thread reply_writer_;  // started with the first reply written apart
};

// The text answered once the dispatcher has been shut down.
inline constexpr const char* kShuttingDownText = "the application is shutting down";

}  // namespace sorvane
