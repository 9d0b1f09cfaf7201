#pragma once
// Keeps the page's commands in strict arrival order on the main thread. A command body that opens
// a modal dialog spins a nested main loop, in which further page messages arrive; they wait here
// until the running command has returned, and then run one after another.
#include <deque>
#include <functional>
#include <string>

#include "bridge/dispatcher.hpp"

namespace sorvane::shell {

class CommandGate {
 public:
  using Runner =
      std::function<void(const std::string& cmd, const std::string& args_json, Responder respond)>;
  explicit CommandGate(Runner run) : run_(std::move(run)) {}

  // Main thread only.
  void submit(std::string cmd, std::string args_json, Responder respond);

 private:
  struct Pending {
    std::string cmd;
    std::string args;
    Responder respond;
  };
  Runner run_;
  bool running_ = false;
  std::deque<Pending> pending_;
};

}  // namespace sorvane::shell
