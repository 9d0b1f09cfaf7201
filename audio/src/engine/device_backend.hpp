#pragma once
// DeviceBackend: the engine's only window on the audio hardware. It lists devices, remembers the
// chosen input and output device names, opens and closes one input and one output stream, and
// adapts the device's buffers to the engine's callbacks (a device with more than two output
// channels gets the stereo mix on its first two; the input is always opened with all of the
// device's channels). It works over any DeviceHost, so the same logic runs on the virtual host in
// tests.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/device_host.hpp"

namespace sorvane {

// The stream configuration given to the engine and handed to the backend when a stream opens.
struct EngineConfig {
  std::uint32_t sample_rate = 48000;
  std::uint32_t buffer_size = 512;  // frames per device buffer
  std::uint16_t channels = 2;       // the engine's mix is always stereo
};

// One entry of a device list.
struct AudioDeviceInfo {
  std::string id;    // the name by which the device is chosen; "unknown" when unreadable
  std::string name;  // display name; "Unknown Device" when unreadable
  bool is_default = false;
  std::uint16_t channel_count = 0;
};

// The engine's data callbacks: an interleaved f32 buffer and its sample count. They run on the
// host's real-time threads.
using OutputCallback = std::function<void(float* data, std::size_t samples)>;
using InputCallback = std::function<void(const float* data, std::size_t samples)>;
// The output callback's form that renders a buffer whole or declines, moving nothing on (see
// HostOutputWholeFn).
using OutputWhole = std::function<bool(float* data, std::size_t samples)>;

// The bracketed tag of the backend's log lines.
inline constexpr const char* kDeviceLogTag = "[audio-device]";

class DeviceBackend {
 public:
  explicit DeviceBackend(std::shared_ptr<DeviceHost> host);
  ~DeviceBackend();  // stops both streams; no callback runs afterwards
  DeviceBackend(const DeviceBackend&) = delete;
  DeviceBackend& operator=(const DeviceBackend&) = delete;

  // Every device that supports the direction, in the host's order. Throws AudioError::other(the
  // host's message) when enumeration fails.
  std::vector<AudioDeviceInfo> list_input_devices();
  std::vector<AudioDeviceInfo> list_output_devices();

  // Opens and starts the output stream on the chosen (else default) output device. Throws
  // AudioError "no audio device found" or "stream error: {}"; on failure the previous stream
  // stays. On success the new stream replaces the previous one.
  void open_output_stream(const EngineConfig& config, OutputCallback callback,
                          OutputWhole whole = {});
  void close_output_stream() noexcept;

  // Opens and starts the input stream with all of the device's native channels. Same failures
  // and replacement rule as the output.
  void open_input_stream(const EngineConfig& config, InputCallback callback);
  void close_input_stream() noexcept;

  std::uint64_t input_latency_frames() const noexcept;
  std::uint64_t output_latency_frames() const noexcept;

  // Take effect at the next open. Absent means the system's default device.
  void set_input_device_name(std::optional<std::string> name);
  void set_output_device_name(std::optional<std::string> name);

  // Channel count of the chosen input device's default configuration; 1 when there is no device
  // or it cannot be read. Never fails.
  std::uint16_t input_channel_count();

  bool has_output_stream() const noexcept { return output_stream_ != nullptr; }
  bool has_input_stream() const noexcept { return input_stream_ != nullptr; }
  DeviceHost& host() noexcept { return *host_; }

 private:
  std::optional<HostDevice> choose_device(StreamDirection d,
                                          const std::optional<std::string>& name);
  std::vector<AudioDeviceInfo> list_devices(StreamDirection d);

  std::shared_ptr<DeviceHost> host_;
  std::unique_ptr<HostStream> output_stream_;
  std::unique_ptr<HostStream> input_stream_;
  std::optional<std::string> input_device_name_;
  std::optional<std::string> output_device_name_;
  std::shared_ptr<std::atomic<std::uint64_t>> input_latency_;
  std::shared_ptr<std::atomic<std::uint64_t>> output_latency_;
};

class VirtualHost;

// The virtual host of a run without a sound card (real-time mode), set up from the environment:
// SORVANE_VIRTUAL_INPUT=loopback makes its input hear its output, SORVANE_VIRTUAL_EVERY_PERIOD=1
// (tests) renders every period, late rather than never (VirtualHost::set_every_period).
std::shared_ptr<VirtualHost> make_virtual_host_from_env();

// The backend for a new engine (and the throw-away one that lists devices), on the host that
// make_device_host() picks.
std::unique_ptr<DeviceBackend> create_device_backend();

}  // namespace sorvane
