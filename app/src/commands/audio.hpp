#pragma once
// The command bridge's own commands: the engine and transport commands, devices, WAV file
// information, the WAV picker and the server base URL. register_bridge_commands adds them.
#include <functional>
#include <memory>

#include "command_table.hpp"
#include "engine/device_backend.hpp"

namespace sorvane {

// The server base URL get_api_url answers when the environment variable API_URL is not set:
// the local stand-in server.
inline constexpr const char* kDefaultApiUrl = "http://127.0.0.1:8787";

// Where init_audio_engine and list_audio_devices get a device backend. Empty (the default) means
// create_device_backend(), the platform's host; tests install one over a virtual host.
using DeviceBackendFactory = std::function<std::unique_ptr<DeviceBackend>()>;
void set_device_backend_factory(DeviceBackendFactory factory);
std::unique_ptr<DeviceBackend> make_bridge_device_backend();

// Parts of register_bridge_commands, one per source file.
void register_engine_commands(CommandTable& t);  // audio.cpp
void register_device_commands(CommandTable& t);  // audio_devices.cpp

}  // namespace sorvane
