#include "bridge/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "json/args.hpp"
#include "platform/thread_name.hpp"

namespace sorvane {

Dispatcher::Dispatcher(CommandTable table, CommandContext ctx, MainPoster post_to_main)
    : table_(std::move(table)), ctx_(ctx), post_(std::move(post_to_main)) {}

Dispatcher::~Dispatcher() {
  shutdown();
}

namespace {

// The reply of f, or its thrown error's text.
template <class F>
Reply guarded(std::string_view cmd, F&& f) {
  try {
    return Reply{true, f()};
  } catch (const json::ArgError& e) {
    return Reply{false, e.wrapped(cmd)};
  } catch (const std::exception& e) {
    return Reply{false, e.what()};
  } catch (...) {
    return Reply{false, fmt::format("command {} failed", cmd)};
  }
}

}  // namespace

Reply Dispatcher::run_body(const Command& command, std::string_view cmd, CommandContext& ctx,
                           const nlohmann::json& args) {
  return guarded(cmd, [&] { return command.body(ctx, args); });
}

void Dispatcher::answer(Responder respond, Reply reply) {
  if (!post_) {
    respond(std::move(reply));
    return;
  }
  post_([respond = std::move(respond), reply = std::move(reply)]() mutable {
    respond(std::move(reply));
  });
}

void Dispatcher::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

std::uint64_t Dispatcher::ordered_before_locked(unsigned touched) const {
  std::uint64_t after = 0;
  for (unsigned bit = 0; bit < touches::kCount; ++bit)
    if (touched & (1u << bit)) after = std::max(after, last_ordered_touching_[bit]);
  return after;
}

void Dispatcher::wait_ordered(std::unique_lock<std::mutex>& lock, std::uint64_t count) {
  cv_.wait(lock, [&] { return ordered_finished_ >= count; });
}

std::optional<Dispatcher::LaterReply> Dispatcher::run_ordered_call(OrderedCall& call) {
  const nlohmann::json args = nlohmann::json::parse(call.args, nullptr, false);
  CommandContext ctx = ctx_;
  if (!call.command->writer_body) {
    answer(std::move(call.respond), run_body(*call.command, call.name, ctx, args));
    return std::nullopt;
  }
  ReplyWriter write;
  Reply failed = guarded(call.name, [&] {
    write = call.command->writer_body(ctx, args);
    return std::string();
  });
  if (!failed.ok) {
    answer(std::move(call.respond), std::move(failed));
    return std::nullopt;
  }
  return LaterReply{std::move(call.name), std::move(write), std::move(call.respond)};
}

// The ordered worker: one call at a time, in the order they were accepted, until shutdown has
// seen the queue empty. A call is finished, for the calls that wait for it, once its work is
// done: a reply written apart is then handed to the reply writer.
void Dispatcher::run_ordered() {
  // Named, so that a profile or a benchmark can tell its time from the main thread's.
  platform::name_this_thread("ordered-worker");
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !ordered_.empty() || closed_; });
    if (ordered_.empty()) return;
    OrderedCall call = std::move(ordered_.front());
    ordered_.pop_front();
    lock.unlock();
    std::optional<LaterReply> later = run_ordered_call(call);
    lock.lock();
    if (later && !reply_writer_.joinable()) {
      try {
        reply_writer_ = std::thread([this] { run_replies(); });
      } catch (const std::system_error&) {
        // no thread for it: written here, as before the writer
        lock.unlock();
        answer(std::move(later->respond), guarded(later->name, later->write));
        later.reset();
        lock.lock();
      }
    }
    if (later) replies_.push_back(std::move(*later));
    ++ordered_finished_;
    cv_.notify_all();
  }
}

void Dispatcher::run_replies() {
  platform::name_this_thread("reply-writer");
  std::unique_lock lock(mu_);
  for (;;) {
    // Until shutdown, and then until no ordered call is left that could still hand one over.
    cv_.wait(lock,
             [this] { return !replies_.empty() || (closed_ && nothing_ordered_left_locked()); });
    if (replies_.empty()) return;
    LaterReply r = std::move(replies_.front());
    replies_.pop_front();
    writing_reply_ = true;
    lock.unlock();
    answer(std::move(r.respond), guarded(r.name, r.write));
    r = LaterReply{};  // what the text was made from goes here, not under the lock
    lock.lock();
    writing_reply_ = false;
    cv_.notify_all();
  }
}

void Dispatcher::enqueue_ordered_locked(const Command& command, std::string_view cmd,
                                        std::string_view args_json, Responder respond) {
  if (!ordered_worker_.joinable()) {
    try {
      ordered_worker_ = std::thread([this] { run_ordered(); });
    } catch (const std::system_error& e) {
      respond(Reply{false, fmt::format("failed to start command {}: {}", cmd, e.what())});
      return;
    }
  }
  ordered_.push_back(
      OrderedCall{&command, std::string(cmd), std::string(args_json), std::move(respond)});
  ++ordered_called_;
  for (unsigned bit = 0; bit < touches::kCount; ++bit)
    if (command.touches & (1u << bit)) last_ordered_touching_[bit] = ordered_called_;
  cv_.notify_all();
}

void Dispatcher::invoke(std::string_view cmd, std::string_view args_json, Responder respond) {
  const Command* command = table_.find(cmd);
  if (!command) {
    respond(Reply{false, fmt::format("Command {} not found", cmd)});
    return;
  }
  if (command->kind == CommandKind::Ordered) {
    std::lock_guard lock(mu_);
    if (closed_) {
      respond(Reply{false, kShuttingDownText});
      return;
    }
    enqueue_ordered_locked(*command, cmd, args_json, std::move(respond));
    return;
  }
  if (command->kind == CommandKind::Sync) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        respond(Reply{false, kShuttingDownText});
        return;
      }
      // What the ordered calls before this one change of what it touches is what it reads. While
      // one of them still runs (a take's filing, a manifest rewrite), this call joins their queue
      // instead of holding the main thread for it: it runs on the ordered worker right after them,
      // and every later call touching what it touches waits for it in turn, so the effects keep
      // the order of the calls.
      if (ordered_finished_ < ordered_before_locked(command->touches)) {
        enqueue_ordered_locked(*command, cmd, args_json, std::move(respond));
        return;
      }
    }
    // A payload that is not JSON reaches the decoders as a discarded value, which they report as
    // a bytes payload. Of repeated keys the last one counts.
    const nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
    respond(run_body(*command, cmd, ctx_, args));
    return;
  }

  std::lock_guard lock(mu_);
  reap_locked();
  if (closed_) {
    respond(Reply{false, kShuttingDownText});
    return;
  }
  Task& task = tasks_.emplace_back();
  // Held apart from the thread's function, so that a thread that cannot start still answers.
  auto responder = std::make_shared<Responder>(std::move(respond));
  try {
    task.thread =
        std::thread([this, &task, command, name = std::string(cmd), text = std::string(args_json),
                     responder, after = ordered_before_locked(command->touches)]() {
          {
            std::unique_lock wait_lock(mu_);
            wait_ordered(wait_lock, after);
          }
          const nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
          CommandContext ctx = ctx_;
          answer([responder](Reply r) { (*responder)(std::move(r)); },
                 run_body(*command, name, ctx, args));
          std::lock_guard done_lock(mu_);
          task.done = true;
          cv_.notify_all();
        });
  } catch (const std::system_error& e) {
    tasks_.pop_back();
    (*responder)(Reply{false, fmt::format("failed to start command {}: {}", cmd, e.what())});
  }
}

void Dispatcher::shutdown() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] {
    if (!nothing_ordered_left_locked() || !replies_.empty() || writing_reply_) return false;
    for (const auto& t : tasks_)
      if (!t.done) return false;
    return true;
  });
  reap_locked();
  std::thread worker = std::move(ordered_worker_);
  std::thread writer = std::move(reply_writer_);
  lock.unlock();
  if (worker.joinable()) worker.join();
  if (writer.joinable()) writer.join();
}

}  // namespace sorvane
