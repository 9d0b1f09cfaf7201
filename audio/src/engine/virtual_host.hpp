#pragma once
// A device host of our own for machines without a sound card.
//
// Manual mode (tests): nothing runs by itself; tick() runs one output period and then one input
// period on the calling thread, fully deterministic. Every output frame is kept on an output tape
// (all device channels), and each input channel reads from its own source: silence, a constant,
// impulses at given frames, a WAV file, or the output tape looped back with a delay.
//
// Real-time mode (SORVANE_AUDIO_HOST=virtual): a timer thread ticks at the pace of the sample
// rate, so the whole application runs on CI; the tape then keeps only the last few seconds. Like a
// device it keeps its pace: a timer that fell far behind (a stalled machine) goes on from where it
// is, and a period the engine cannot render whole then is rendered short.
//
// Every-period pace (tests; SORVANE_VIRTUAL_EVERY_PERIOD=1 for a spawned host): no period is given
// up. The output stream renders each one whole or declines it (HostOutputWholeFn: its tracks not
// read ahead yet, its mix held), and a declined period runs again, the host clock and tape not
// moved on; a real-time timer that fell behind catches up period by period. A loaded machine
// makes periods late, never silent or missing.
//
// Frames are counted on the host clock: frame() is the first frame of the next tick, and both
// streams of one tick cover the same frames [frame(), frame() + period). The devices, their
// channel counts and injected failures (enumerate, build, start) can be set at any time and apply
// to the next call.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/device_host.hpp"

namespace sorvane {

struct VirtualDeviceSpec {
  std::optional<std::string> name;  // absent: the name cannot be read
  // 0: the device lacks the direction; absent: it has it but its configuration cannot be read.
  std::optional<std::uint16_t> input_channels = 0;
  std::optional<std::uint16_t> output_channels = 0;
};

// What one input channel delivers, frame by frame on the host clock.
struct InputSource {
  enum class Kind { Silence, Constant, Impulses, Samples, Loopback };
  Kind kind = Kind::Silence;
  float value = 0.0f;                 // Constant: the value; Impulses: the impulse height
  std::vector<std::uint64_t> frames;  // Impulses: host frames that carry the impulse
  std::shared_ptr<const std::vector<float>> samples;  // Samples: one channel, from start_frame
  std::uint64_t start_frame = 0;                      // Samples: host frame of samples[0]
  std::uint16_t tape_channel = 0;                     // Loopback: output tape channel
  std::int64_t delay = 0;  // Loopback: frames beyond the device's own round trip

  static InputSource silence() { return {}; }
  static InputSource constant(float v);
  static InputSource impulses(std::vector<std::uint64_t> at, float height = 1.0f);
  static InputSource from_samples(std::vector<float> mono, std::uint64_t start_frame = 0);
  // Channel `channel` of a WAV file (any format the WAV reader takes), starting at start_frame.
  // Throws AudioError when the file cannot be read or has no such channel.
  static InputSource wav_file(const std::string& path, std::uint16_t channel = 0,
                              std::uint64_t start_frame = 0);
  // Output tape channel `tape_channel` as a microphone hears the speakers through this device:
  // one input stream's buffer late (the round trip the host reports, which the engine makes up
  // for), plus `delay` frames (the latency a user sets by hand; negative: less than reported).
  // Input frame n carries tape frame n - (buffer + delay), 0 before the tape starts.
  static InputSource loopback(std::uint16_t tape_channel, std::int64_t delay = 0);
};

class VirtualHost : public DeviceHost {
 public:
  enum class Mode { Manual, RealTime };

  // Starts with one stereo output "Virtual Output" and one stereo input "Virtual Input", both
  // default, all input channels silent.
  explicit VirtualHost(Mode mode = Mode::Manual);
  ~VirtualHost() override;
  VirtualHost(const VirtualHost&) = delete;
  VirtualHost& operator=(const VirtualHost&) = delete;

  // DeviceHost
  std::string host_name() const override { return "virtual"; }
  std::vector<HostDevice> devices(StreamDirection d) override;
  std::optional<HostDevice> default_device(StreamDirection d) override;
  std::unique_ptr<HostStream> open_output(const HostDevice& dev, const StreamParams& p,
                                          HostOutputFn data, HostErrorFn error) override;
  std::unique_ptr<HostStream> open_input(const HostDevice& dev, const StreamParams& p,
                                         HostInputFn data, HostErrorFn error) override;

  // --- configuration ---
  // Replaces the device list; the defaults are indexes into it (absent: no default device).
  void set_devices(std::vector<VirtualDeviceSpec> devices, std::optional<std::size_t> default_input,
                   std::optional<std::size_t> default_output);
  // A present message makes the call fail with it; absent clears the failure.
  void fail_enumerate(std::optional<std::string> message);
  void fail_build(StreamDirection d, std::optional<std::string> message);
  void fail_start(StreamDirection d, std::optional<std::string> message);
  void set_input_source(std::uint16_t channel, InputSource source);
  // Seconds between the callback instant and the playback (output) or capture (input) instant
  // in the timestamps handed to the callbacks; negative values give timestamps a latency
  // measurement must skip.
  void set_io_latency(StreamDirection d, double seconds);
  // Reports a runtime error through the error callback of the newest stream of the direction.
  void raise_stream_error(StreamDirection d, const std::string& text);
  // The every-period pace (see above); off by default.
  void set_every_period(bool on);

  // --- manual mode ---
  // One output period, then one input period. The period is the newest started output stream's
  // buffer size (else the input's, else 512) unless `frames` is given. In the every-period pace it
  // returns once that stream has rendered the period whole, however often it declined it.
  void tick(std::optional<std::uint32_t> frames = std::nullopt);
  void run(std::size_t ticks) {
    for (std::size_t i = 0; i < ticks; ++i) tick();
  }
  std::uint64_t frame() const;

  // --- observation ---
  // Samples of one device channel of the output, indexed by host frame (zeros where no output
  // stream ran). In real-time mode the tape keeps only its last seconds.
  std::vector<float> output_tape_channel(std::uint16_t channel) const;
  std::uint16_t output_tape_channels() const;
  void clear_output_tape();
  // When host frame `frame` came round, on the steady clock (nanoseconds): the instant its tick
  // began plus the frame's place in the period at the stream's rate. Known for the last few
  // thousand ticks; absent for older or future frames. With it, frames of two hosts in two
  // processes can be put on one time line.
  std::optional<std::int64_t> frame_time_ns(std::uint64_t frame) const;
  // Whether ticks append to the tape (on by default). Off, a tick allocates nothing of its own,
  // which allocation tests need; loopback sources then hear silence.
  void keep_output_tape(bool keep);
  // Streams alive and started / ever built, per direction.
  std::size_t running_streams(StreamDirection d) const;
  std::size_t streams_built(StreamDirection d) const;
  // Parameters and device name of the last stream built in the direction.
  std::optional<StreamParams> last_params(StreamDirection d) const;
  std::optional<std::string> last_device_name(StreamDirection d) const;

  struct State;  // shared with the streams, which may outlive the host object

 private:
  void timer_main();
  // One tick; in the every-period pace a period the newest output stream declines runs again until
  // it is rendered whole. False when the timer is asked to stop meanwhile (the period not run).
  bool run_period(std::optional<std::uint32_t> frames);

  Mode mode_;
  std::shared_ptr<State> state_;
  std::thread timer_;
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  bool stop_timer_ = false;
};

}  // namespace sorvane
