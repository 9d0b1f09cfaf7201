#pragma once
// The audio commands outside the engine: device lists, WAV file information and the WAV picker.
// None of them takes the engine slot.
#include <nlohmann/json.hpp>

#include <string>

#include "bridge/command_table.hpp"

namespace sorvane {

std::string list_audio_devices(CommandContext& c, const nlohmann::json& args);
std::string get_audio_file_info(CommandContext& c, const nlohmann::json& args);
std::string pick_audio_file(CommandContext& c, const nlohmann::json& args);

}  // namespace sorvane
