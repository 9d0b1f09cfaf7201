#pragma once
// The application's whole command table: the command list of bridge/command_table.hpp with every
// module's bodies registered.
#include "bridge/command_table.hpp"

namespace sorvane {

// Every command of the application: each listed name starts as a placeholder that answers
// "command {} is not available yet", then each module's register_*_commands replaces its own:
// commands/audio, commands/recording, commands/sync, commands/session_store,
// commands/app_settings and streaming.
CommandTable build_command_table();

}  // namespace sorvane
