// Placeholder until this subsystem registers its commands; delete this file when it does.
#include "command_table.hpp"

namespace sorvane {
void register_transfer_commands(CommandTable&) {}
}  // namespace sorvane
