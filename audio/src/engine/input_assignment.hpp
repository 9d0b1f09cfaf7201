#pragma once
// A track's input routing: nothing, one device channel, or a left/right pair of device channels.
// Channel numbers are 0-based indexes into the input device's interleaved frame; they are kept as
// given and only interpreted (an index past the device's channels contributes nothing) by the
// engine.
#include <cstdint>
#include <variant>

namespace sorvane {

struct InputAssignment {
  enum class Type { None, Mono, Stereo };
  Type type = Type::None;
  std::uint16_t channel = 0;  // Mono
  std::uint16_t left = 0;     // Stereo
  std::uint16_t right = 0;    // Stereo

  static InputAssignment none() { return {}; }
  static InputAssignment mono(std::uint16_t ch) { return {Type::Mono, ch, 0, 0}; }
  static InputAssignment stereo(std::uint16_t l, std::uint16_t r) { return {Type::Stereo, 0, l, r}; }
  bool operator==(const InputAssignment&) const = default;
};

}  // namespace sorvane
