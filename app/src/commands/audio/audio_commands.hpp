#pragma once
// The audio module's commands: the engine and transport commands, devices, WAV file information,
// the WAV picker and the import of audio files as takes. register_audio_commands adds them all.
#include <functional>
#include <memory>

#include "bridge/command_table.hpp"
#include "engine/device_backend.hpp"

namespace sorvane {

// Where init_audio_engine and list_audio_devices get a device backend. Empty (the default) means
// create_device_backend(), the platform's host; tests install one over a virtual host.
using DeviceBackendFactory = std::function<std::unique_ptr<DeviceBackend>()>;
void set_device_backend_factory(DeviceBackendFactory factory);
std::unique_ptr<DeviceBackend> make_bridge_device_backend();

void register_audio_commands(CommandTable& t);

}  // namespace sorvane
