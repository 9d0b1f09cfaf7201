#pragma once
// The sync module's commands: download_single_take, sync_project_takes, export_take and
// save_file_from_url.
#include "bridge/command_table.hpp"

namespace sorvane {

void register_sync_commands(CommandTable& t);

}  // namespace sorvane
