#pragma once
// The recording module's commands: start_recording, stop_recording, upload_take_opus and
// upload_take_flac.
#include "bridge/command_table.hpp"

namespace sorvane {

void register_recording_commands(CommandTable& t);

}  // namespace sorvane
