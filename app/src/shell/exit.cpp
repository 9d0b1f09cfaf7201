#include "shell/exit.hpp"

#include "bridge/dispatcher.hpp"
#include "commands/session_store/take_recovery.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

namespace sorvane::shell {

void shutdown_in_order(Shell& shell, Dispatcher& dispatcher, AudioState& state) {
  shell.close_page();
  dispatcher.shutdown();
  release_instance_locks();  // no command runs any more: nothing is filed after this
  release_native_state(state);
}

}  // namespace sorvane::shell
