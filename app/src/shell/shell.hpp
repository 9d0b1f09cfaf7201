#pragma once
// Our application shell over GTK 3 and WebKitGTK: the one window "main" with its web view, the
// app's own scheme serving the embedded front end, the page bridge (commands in, events out), the
// navigation and permission policy, and the native dialogs.
#include <functional>
#include <memory>
#include <string>

#include "bridge/dialogs.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"
#include "shell/app_context.hpp"
#include "shell/main_queue.hpp"

namespace sorvane {
struct AudioState;
}

namespace sorvane::shell {

class GtkDialogs;

class Shell {
 public:
  using CommandHandler =
      std::function<void(const std::string& cmd, const std::string& args_json, Responder)>;

  // The builder. Create it on the thread that will run the event loop.
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The one managed state; a second registration is a programming error (std::logic_error).
  void manage(AudioState& state);
  AudioState& state() const;
  // Every page command goes here, on the main thread, in arrival order.
  void set_command_handler(CommandHandler handler);

  // Lets a WebDriver session take over the window (tests only; the shipped start-up never asks).
  // Before run(). Without it, automation requests are refused.
  void allow_automation() { automation_ = true; }

  MainQueue& main_queue() { return queue_; }
  // Queues events to the page; safe from any thread, never waits for the main thread.
  EventSink& events();
  Dialogs& dialogs();

  // Opens the window and runs the event loop until the window is closed. Returns the exit status.
  // Throws std::runtime_error when there is no display or the window cannot be built.
  int run(const AppContext& context);

  // After run(): answers open and later dialogs as cancelled, stops delivering events and drops
  // queued main-thread work. Main thread.
  void close_page();

 private:
  struct Impl;
  MainQueue queue_;
  bool automation_ = false;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvane::shell
