#include "shell/command_gate.hpp"

namespace sorvane::shell {

void CommandGate::submit(std::string cmd, std::string args_json, Responder respond) {
  pending_.push_back({std::move(cmd), std::move(args_json), std::move(respond)});
  if (running_) {
    return;  // nested inside a running command: the outer loop below picks it up
  }
  running_ = true;
  while (!pending_.empty()) {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    try {
      run_(p.cmd, p.args, std::move(p.respond));
    } catch (...) {
      // The dispatcher answers every call itself; nothing may escape into GTK's signal emission.
    }
  }
  running_ = false;
}

}  // namespace sorvane::shell
