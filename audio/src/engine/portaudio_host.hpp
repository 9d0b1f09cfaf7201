#pragma once
// The device host over PortAudio: ALSA or JACK here, WASAPI on Windows. Streams are interleaved
// f32 with a fixed `framesPerBuffer`; each callback's PortAudio time info becomes its timestamps.
// Status flags (underflow, overflow) and a stream that ends by itself are reported through the
// error callback from a watcher thread, never from the real-time thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/device_host.hpp"

namespace sorvane {

class PortAudioHost : public DeviceHost {
 public:
  // Uses the host API whose PortAudio type id is given (paALSA, paJACK, ...), else WASAPI where
  // it exists, else PortAudio's default host API. Initialising PortAudio cannot fail here: a
  // failure makes enumeration fail with PortAudio's message and leaves no default devices.
  explicit PortAudioHost(std::optional<int> host_api_type = std::nullopt);
  ~PortAudioHost() override;
  PortAudioHost(const PortAudioHost&) = delete;
  PortAudioHost& operator=(const PortAudioHost&) = delete;

  std::string host_name() const override { return "portaudio"; }
  std::vector<HostDevice> devices(StreamDirection d) override;
  std::optional<HostDevice> default_device(StreamDirection d) override;
  std::unique_ptr<HostStream> open_output(const HostDevice& dev, const StreamParams& p,
                                          HostOutputFn data, HostErrorFn error) override;
  std::unique_ptr<HostStream> open_input(const HostDevice& dev, const StreamParams& p,
                                         HostInputFn data, HostErrorFn error) override;

  // Whether the chosen host API exists (false when PortAudio failed to initialise or the
  // requested API is not compiled in).
  bool available() const noexcept { return api_index_ >= 0; }

  struct Library;  // PortAudio's initialisation, shared with the streams

 private:
  HostDevice describe(int device_index) const;

  std::shared_ptr<Library> lib_;
  int api_index_ = -1;
  std::string init_error_;
};

// The channel count worth using from what a device reports: ALSA's plugin devices ("default",
// "pulse", "pipewire", ...) report up to 128 channels they only emulate, so anything that is not
// a hardware device is limited to two.
std::uint16_t clamp_reported_channels(int reported, const std::string& name, bool alsa);

}  // namespace sorvane
