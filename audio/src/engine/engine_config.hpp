#pragma once
// The stream configuration an engine is created with and hands to the device backend whenever it
// opens a stream.
#include <cstdint>

namespace sorvane {

struct EngineConfig {
  std::uint32_t sample_rate = 48000;  // the project's rate; every frame count in the engine uses it
  std::uint32_t buffer_size = 512;    // device buffer in frames; also the base of latency compensation
  std::uint16_t channels = 2;         // channels of the engine's mix; always 2
};

}  // namespace sorvane
