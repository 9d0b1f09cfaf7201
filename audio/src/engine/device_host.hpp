#pragma once
// The thin layer between the device backend and an audio service. A host enumerates devices (with
// their names and default channel counts), names the default devices and opens input-only or
// output-only interleaved f32 streams with a fixed buffer size. Everything the engine decides about
// devices (choice by name, channel negotiation, the stereo adapter, latency) sits above this, in
// DeviceBackend, so that it runs the same on every host.
//
// Two hosts exist: PortAudio (portaudio_host.hpp) for real devices and a virtual host
// (virtual_host.hpp) for tests and machines without a sound card. make_device_host() picks one
// from the environment.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

enum class StreamDirection { Input, Output };

// One device as the host sees it.
struct HostDevice {
  // The host's own handle for the device (an index for PortAudio and the virtual host).
  int index = -1;
  // Absent when the host cannot read the name.
  std::optional<std::string> name;
  // Channel counts of the device's default input and output configurations. 0 means the device
  // has no such direction; absent means it has one but its configuration cannot be read.
  std::optional<std::uint16_t> input_channels;
  std::optional<std::uint16_t> output_channels;

  bool supports(StreamDirection d) const {
    const auto& ch = d == StreamDirection::Input ? input_channels : output_channels;
    return !ch || *ch > 0;
  }
  std::optional<std::uint16_t> channels(StreamDirection d) const {
    return d == StreamDirection::Input ? input_channels : output_channels;
  }
};

// Timing of one callback, in seconds on the host's stream clock. `io` is the instant the buffer's
// first frame is played (output) or was captured (input). `valid` is false when the host gave no
// timing for this call.
struct StreamTimestamps {
  double callback = 0.0;
  double io = 0.0;
  bool valid = false;
};

struct StreamParams {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::uint32_t buffer_frames = 512;  // every callback gets exactly this many frames
};

// Data callbacks run on the host's real-time thread: they must not allocate, block, log or throw.
// `samples` counts floats (frames x channels).
using HostOutputFn = std::function<void(float* data, std::size_t samples, const StreamTimestamps&)>;
using HostInputFn =
    std::function<void(const float* data, std::size_t samples, const StreamTimestamps&)>;
// Runtime stream errors (underflow, overflow, a stream that ended by itself). Called on an
// ordinary thread, never on the real-time one; the stream goes on where it can.
using HostErrorFn = std::function<void(const std::string& text)>;
// The output callback's form for a host that runs a period late rather than short: renders the
// period whole and returns true, or declines (the mix busy, a track not read ahead yet) and
// returns false, having moved nothing on (the transport, the tracks' read positions), so the host
// may run the same period again. The answer and the render are one step: nothing another thread
// does between them can make the period short. Real-time safe, like the data callback. Called on
// the host's own thread, never by a device's.
using HostOutputWholeFn =
    std::function<bool(float* data, std::size_t samples, const StreamTimestamps&)>;

// A built stream. Destroying it stops it; once the destructor returns no callback of the stream
// runs any more and the callbacks have been released.
class HostStream {
 public:
  virtual ~HostStream() = default;
  // Starts the callbacks. Throws AudioError::other(the host's message) on failure.
  virtual void start() = 0;
  // Gives an output stream the render its host may call in place of the data callback (the
  // virtual host in its every-period pace runs a declined period again). A device's stream keeps
  // its pace and ignores it. Set before start().
  virtual void set_output_whole(HostOutputWholeFn /*whole*/) {}
};

class DeviceHost {
 public:
  virtual ~DeviceHost() = default;

  // "portaudio" or "virtual".
  virtual std::string host_name() const = 0;

  // Every device that supports the direction, in the host's order. Throws AudioError::other(the
  // host's message) when enumeration fails.
  virtual std::vector<HostDevice> devices(StreamDirection d) = 0;

  // The system's default device of the direction, absent when there is none.
  virtual std::optional<HostDevice> default_device(StreamDirection d) = 0;

  // Builds (does not start) a stream on the device. Throws AudioError::other(the host's message)
  // when the device refuses the parameters.
  virtual std::unique_ptr<HostStream> open_output(const HostDevice& dev, const StreamParams& p,
                                                  HostOutputFn data, HostErrorFn error) = 0;
  virtual std::unique_ptr<HostStream> open_input(const HostDevice& dev, const StreamParams& p,
                                                 HostInputFn data, HostErrorFn error) = 0;
};

// The host the application uses: the virtual host in real-time mode when the environment variable
// SORVANE_AUDIO_HOST is "virtual", else PortAudio. Defined in device_backend.cpp.
std::shared_ptr<DeviceHost> make_device_host();

}  // namespace sorvane
