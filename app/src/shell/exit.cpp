#include "shell/exit.hpp"

#include "bridge/dispatcher.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

namespace sorvane::shell {

void shutdown_in_order(Shell& shell, Dispatcher& dispatcher, AudioState& state) {
  shell.close_page();
  dispatcher.shutdown();
  release_native_state(state);
}

}  // namespace sorvane::shell
