#pragma once
// The audio engine's error. Non-real-time operations of the audio library throw it; the command
// layers turn it into its display text. Real-time code never throws.
#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace sorvane {

class AudioError : public std::runtime_error {
 public:
  enum class Kind {
    NoDevice,
    DeviceNotFound,
    UnsupportedSampleRate,
    Stream,
    InvalidWav,
    NotInitialized,
    Other
  };

  static AudioError no_device() { return {Kind::NoDevice, "", "no audio device found"}; }
  static AudioError device_not_found(const std::string& name) {
    return {Kind::DeviceNotFound, name, fmt::format("device not found: {}", name)};
  }
  static AudioError unsupported_sample_rate(unsigned rate) {
    return {Kind::UnsupportedSampleRate, std::to_string(rate),
            fmt::format("unsupported sample rate: {}", rate)};
  }
  static AudioError stream(const std::string& detail) {
    return {Kind::Stream, detail, fmt::format("stream error: {}", detail)};
  }
  static AudioError invalid_wav(const std::string& detail) {
    return {Kind::InvalidWav, detail, fmt::format("invalid WAV file: {}", detail)};
  }
  static AudioError not_initialized() {
    return {Kind::NotInitialized, "", "audio engine not initialized"};
  }
  // A free message, shown as it is.
  static AudioError other(const std::string& message) { return {Kind::Other, message, message}; }
  // The same error made again from its parts (kind(), detail(), what()), e.g. on another thread.
  static AudioError remade(Kind k, std::string detail, const std::string& display) {
    return {k, std::move(detail), display};
  }

  Kind kind() const noexcept { return kind_; }
  // The variant's payload ("{}" of the display text), empty for variants without one.
  const std::string& detail() const noexcept { return detail_; }
  // The display text is what() .

 private:
  AudioError(Kind k, std::string detail, const std::string& display)
      : std::runtime_error(display), kind_(k), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace sorvane
