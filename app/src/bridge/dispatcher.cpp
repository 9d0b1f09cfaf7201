#include "bridge/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "json/args.hpp"

namespace sorvane {

Dispatcher::Dispatcher(CommandTable table, CommandContext ctx, MainPoster post_to_main)
    : table_(std::move(table)), ctx_(ctx), post_(std::move(post_to_main)) {}

Dispatcher::~Dispatcher() {
  shutdown();
}

Reply Dispatcher::run_body(const Command& command, std::string_view cmd, CommandContext& ctx,
                           const nlohmann::json& args) {
  try {
    return Reply{true, command.body(ctx, args)};
  } catch (const json::ArgError& e) {
    return Reply{false, e.wrapped(cmd)};
  } catch (const std::exception& e) {
    return Reply{false, e.what()};
  } catch (...) {
    return Reply{false, fmt::format("command {} failed", cmd)};
  }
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

void Dispatcher::invoke(std::string_view cmd, std::string_view args_json, Responder respond) {
  const Command* command = table_.find(cmd);
  if (!command) {
    respond(Reply{false, fmt::format("Command {} not found", cmd)});
    return;
  }
  if (command->kind == CommandKind::Sync) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        respond(Reply{false, kShuttingDownText});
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
    task.thread = std::thread([this, &task, command, name = std::string(cmd),
                               text = std::string(args_json), responder]() {
      const nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
      CommandContext ctx = ctx_;
      Reply reply = run_body(*command, name, ctx, args);
      post_([responder, reply = std::move(reply)]() mutable { (*responder)(std::move(reply)); });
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
  cv_.wait(lock, [this] {
    for (const auto& t : tasks_)
      if (!t.done) return false;
    return true;
  });
  reap_locked();
}

}  // namespace sorvane
