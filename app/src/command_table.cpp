/*
 * Runs four registrations on one table; a later add replaces an earlier namesake.
 */
#include "command_table.hpp"

namespace sorvane {

CommandTable build_command_table() {
  CommandTable t;
  register_bridge_commands(t);
  register_store_commands(t);
  register_transfer_commands(t);
  register_streaming_commands(t);
  return t;
}

}  // namespace sorvane
