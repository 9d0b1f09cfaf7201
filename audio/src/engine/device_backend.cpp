/*
 * Connects the engine's buffer callbacks to a sound device reached through a DeviceHost. Opening a
 * stream picks a device, wraps the engine's callback in an adapter, has the host build and start a
 * stream around it, and only then stores that stream in the backend. The adapters run on the
 * host's callback threads, where they fit channel counts and measure latency; they share nothing
 * with the backend but two atomic latency cells. The functions at the end pick the host from the
 * environment.
 */
#include "engine/device_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "engine/portaudio_host.hpp"
#include "engine/virtual_host.hpp"
#include "util/audio_error.hpp"
#include "util/log.hpp"
#include "util/sat_cast.hpp"

namespace sorvane {

namespace {

// Measures the latency once per stream, from the first callback whose timestamps are usable.
std::uint64_t seconds_to_frames(double seconds, std::uint32_t rate) {
  // For example, 0.01 s at 48000 Hz is 480 frames.
  return sat_cast<std::uint64_t>(seconds * static_cast<double>(rate));
}

// The engine's output callback behind the device: a device with more channels than the engine's
// mix gets the mix on its first channels and silence on the rest.
struct OutputAdapter {
  OutputCallback callback;
  OutputWhole whole;  // may be empty
  // Interleaved at the engine's channel count; used only when the device has more channels than
  // the engine.
  std::vector<float> scratch;
  std::uint16_t device_channels;
  std::uint16_t engine_channels;
  std::uint32_t sample_rate;
  // Shared with the backend, which reads it from other threads; shared ownership keeps the cell
  // alive for as long as either side holds it.
  std::shared_ptr<std::atomic<std::uint64_t>> latency;
  // Starts false in the new adapter made at each open, so a reopened stream is measured again;
  // until then the cell keeps the previous stream's figure.
  bool measured = false;

  // The plain callback cannot decline, so it is wrapped to report true and share the path of
  // render_whole.
  void operator()(float* data, std::size_t len, const StreamTimestamps& ts) {
    render(data, len, ts, [this](float* d, std::size_t n) {
      callback(d, n);
      return true;
    });
  }
  // Needs a non-empty `whole`, since calling an empty std::function throws; open_output_stream
  // registers this path only when one was given.
  bool render_whole(float* data, std::size_t len, const StreamTimestamps& ts) {
    return render(data, len, ts, whole);
  }

  // A period the engine declines (`engine` returns false) is not a period the device played.
  template <typename Render>
  bool render(float* data, std::size_t len, const StreamTimestamps& ts, Render&& engine) {
    if (device_channels > engine_channels) {
      const std::size_t frames = len / device_channels;
      // Stays within the storage reserved at open while a period is no longer than buffer_size
      // frames, so the callback does not allocate. Only samples that resize adds are zeroed; the
      // others still hold the previous period when the engine is called.
      scratch.resize(frames * engine_channels, 0.0f);
      // Declining leaves before the device buffer is written and before latency is measured.
      if (!engine(scratch.data(), scratch.size())) return false;
      if (len >= device_channels) {
        // With 2 engine and 4 device channels, 1024 device samples are 256 frames: in[0] and in[1]
        // go to out[0] and out[1], and out[2] and out[3] become 0.
        for (std::size_t f = 0; f < frames; ++f) {
          float* out = data + f * device_channels;
          const float* in = scratch.data() + f * engine_channels;
          for (std::uint16_t c = 0; c < device_channels; ++c) {
            out[c] = c < engine_channels ? in[c] : 0.0f;
          }
        }
      }
    } else if (!engine(data, len)) {
      return false;
    }
    // Output is heard after the callback runs, so io must not be earlier than callback; the check
    // also keeps a negative difference out of the unsigned conversion.
    if (!measured && ts.valid && ts.io >= ts.callback) {
      latency->store(seconds_to_frames(ts.io - ts.callback, sample_rate),
                     std::memory_order_relaxed);
      measured = true;
    }
    return true;
  }
};

// Passes the device's buffer on unchanged, with all its channels. The latency difference is taken
// the other way round from the output's, because input was captured before its callback runs.
struct InputAdapter {
  InputCallback callback;
  std::uint32_t sample_rate;
  std::shared_ptr<std::atomic<std::uint64_t>> latency;
  bool measured = false;

  void operator()(const float* data, std::size_t len, const StreamTimestamps& ts) {
    callback(data, len);
    if (!measured && ts.valid && ts.io <= ts.callback) {
      latency->store(seconds_to_frames(ts.callback - ts.io, sample_rate),
                     std::memory_order_relaxed);
      measured = true;
    }
  }
};

// The host's failure text: the detail of an AudioError, else what().
std::string host_message(const std::exception& e) {
  // Callers wrap this text in a new AudioError, so an error of kind Other gives its bare detail
  // rather than its full what() text.
  if (const auto* ae = dynamic_cast<const AudioError*>(&e)) {
    return ae->kind() == AudioError::Kind::Other ? ae->detail() : std::string(ae->what());
  }
  return e.what();
}

}  // namespace

// Both latency cells start at 0, which is what the getters return until a stream has been
// measured.
DeviceBackend::DeviceBackend(std::shared_ptr<DeviceHost> host)
    : host_(std::move(host)),
      input_latency_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      output_latency_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

DeviceBackend::~DeviceBackend() {
  output_stream_.reset();
  input_stream_.reset();
}

// The first device with a matching name wins. A name that is no longer listed falls back to the
// default device, just as no name does; the result is empty only when there is no default or
// asking for it fails.
std::optional<HostDevice> DeviceBackend::choose_device(StreamDirection d,
                                                       const std::optional<std::string>& name) {
  if (name) {
    try {
      for (auto& dev : host_->devices(d)) {
        if (dev.name && *dev.name == *name) return std::move(dev);
      }
    } catch (const std::exception&) {
      // An enumeration failure while choosing falls back to the default device.
    }
  }
  try {
    return host_->default_device(d);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Failing to learn the default only leaves every entry unmarked, while failing to enumerate is
// passed on to the caller.
std::vector<AudioDeviceInfo> DeviceBackend::list_devices(StreamDirection d) {
  std::optional<std::string> default_name;
  try {
    if (auto def = host_->default_device(d)) default_name = def->name;
  } catch (const std::exception&) {
  }
  std::vector<HostDevice> devs;
  try {
    devs = host_->devices(d);
  } catch (const std::exception& e) {
    throw AudioError::other(host_message(e));
  }
  const std::uint16_t fallback = d == StreamDirection::Input ? 1 : 2;
  std::vector<AudioDeviceInfo> out;
  out.reserve(devs.size());
  for (const auto& dev : devs) {
    AudioDeviceInfo info;
    info.id = dev.name.value_or("unknown");
    info.name = dev.name.value_or("Unknown Device");
    // The default is recognised by name alone, so devices that share its name are all marked.
    info.is_default = default_name && *default_name == dev.name.value_or("");
    info.channel_count = dev.channels(d).value_or(fallback);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<AudioDeviceInfo> DeviceBackend::list_input_devices() {
  return list_devices(StreamDirection::Input);
}

std::vector<AudioDeviceInfo> DeviceBackend::list_output_devices() {
  return list_devices(StreamDirection::Output);
}

void DeviceBackend::open_output_stream(const EngineConfig& config, OutputCallback callback,
                                       OutputWhole whole) {
  auto dev = choose_device(StreamDirection::Output, output_device_name_);
  if (!dev) throw AudioError::no_device();
  const std::uint16_t native = dev->output_channels.value_or(2);
  // Mono and stereo devices are opened at the engine's own channel count, so no adaptation is
  // needed: native 1 with 2 engine channels opens 2. From 3 channels up the native count is used,
  // so native 6 opens 6.
  const std::uint16_t used = native < 3 ? config.channels : native;
  log_line(fmt::format("{} opening output stream: requested {}ch, native {}ch, using {}ch",
                       kDeviceLogTag, config.channels, native, used));

  // Held by shared_ptr because std::function copies its callable: both output paths must work on
  // the same scratch buffer and measured flag.
  auto adapter = std::make_shared<OutputAdapter>();
  adapter->callback = std::move(callback);
  adapter->whole = std::move(whole);
  adapter->device_channels = used;
  adapter->engine_channels = config.channels;
  adapter->sample_rate = config.sample_rate;
  adapter->latency = output_latency_;
  if (used > config.channels) {
    // Sized here, off the callback thread: 2 channels of 512 frames take 1024 samples.
    adapter->scratch.assign(std::size_t{config.channels} * config.buffer_size, 0.0f);
  }
  StreamParams params{used, config.sample_rate, config.buffer_size};
  std::unique_ptr<HostStream> stream;
  try {
    stream = host_->open_output(
        *dev, params,
        [adapter](float* data, std::size_t len, const StreamTimestamps& ts) {
          (*adapter)(data, len, ts);
        },
        [](const std::string& text) {
          log_line(fmt::format("{} audio output stream error: {}", kDeviceLogTag, text));
        });
    // Registered before start(), so the first period can already use it.
    if (adapter->whole) {
      stream->set_output_whole([adapter](float* data, std::size_t len, const StreamTimestamps& ts) {
        return adapter->render_whole(data, len, ts);
      });
    }
    stream->start();
  } catch (const std::exception& e) {
    throw AudioError::stream(host_message(e));
  }
  // Reached only once the new stream has started. A throw above destroys just the local stream;
  // here the assignment closes the previous one, which until now was still open beside it.
  output_stream_ = std::move(stream);
}

// Does nothing when no stream is open. The last measured latency stays readable.
void DeviceBackend::close_output_stream() noexcept {
  output_stream_.reset();
}

void DeviceBackend::open_input_stream(const EngineConfig& config, InputCallback callback) {
  auto dev = choose_device(StreamDirection::Input, input_device_name_);
  if (!dev) throw AudioError::no_device();
  const std::uint16_t native = dev->input_channels.value_or(1);
  log_line(fmt::format("{} opening input stream: {} native channels", kDeviceLogTag, native));

  auto adapter = std::make_shared<InputAdapter>();
  adapter->callback = std::move(callback);
  adapter->sample_rate = config.sample_rate;
  adapter->latency = input_latency_;
  // Input is opened at the native count whatever config.channels says, so the callback must split
  // its samples by that count, not by the engine's.
  StreamParams params{native, config.sample_rate, config.buffer_size};
  std::unique_ptr<HostStream> stream;
  try {
    stream = host_->open_input(
        *dev, params,
        [adapter](const float* data, std::size_t len, const StreamTimestamps& ts) {
          (*adapter)(data, len, ts);
        },
        [](const std::string& text) {
          log_line(fmt::format("{} audio input stream error: {}", kDeviceLogTag, text));
        });
    stream->start();
  } catch (const std::exception& e) {
    throw AudioError::stream(host_message(e));
  }
  // As with the output, the old input stream is dropped only after its replacement is running.
  input_stream_ = std::move(stream);
}

void DeviceBackend::close_input_stream() noexcept {
  input_stream_.reset();
}

// Relaxed order is enough, as the number stands alone and no other data is published with it.
std::uint64_t DeviceBackend::input_latency_frames() const noexcept {
  return input_latency_->load(std::memory_order_relaxed);
}

std::uint64_t DeviceBackend::output_latency_frames() const noexcept {
  return output_latency_->load(std::memory_order_relaxed);
}

void DeviceBackend::set_input_device_name(std::optional<std::string> name) {
  input_device_name_ = std::move(name);
}

void DeviceBackend::set_output_device_name(std::optional<std::string> name) {
  output_device_name_ = std::move(name);
}

// Chooses the device afresh on each call, by the same rule as open_input_stream, so after a name
// change it describes the device the next open would pick, not the stream now running.
std::uint16_t DeviceBackend::input_channel_count() {
  auto dev = choose_device(StreamDirection::Input, input_device_name_);
  if (!dev) return 1;
  return dev->input_channels.value_or(1);
}

std::shared_ptr<VirtualHost> make_virtual_host_from_env() {
  auto host = std::make_shared<VirtualHost>(VirtualHost::Mode::RealTime);
  // SORVANE_VIRTUAL_INPUT=loopback: the virtual input hears the virtual output, as a microphone
  // hears the speakers (one buffer late, the round trip the engine makes up for), so a whole-app
  // run records something other than silence, and at the frame it was played.
  const char* input = std::getenv("SORVANE_VIRTUAL_INPUT");
  // getenv returns null for an unset variable, and a string_view must not be built from null, so
  // the pointer is tested first.
  if (input && std::string_view(input) == "loopback") {
    host->set_input_source(0, InputSource::loopback(0, 0));
    host->set_input_source(1, InputSource::loopback(1, 0));
  }
  // SORVANE_VIRTUAL_EVERY_PERIOD=1 (set by the tests that spawn a host): no period is given up,
  // however loaded the machine; a test's impulse is played late rather than never.
  const char* every = std::getenv("SORVANE_VIRTUAL_EVERY_PERIOD");
  if (every && std::string_view(every) == "1") host->set_every_period(true);
  return host;
}

// Only the exact value "virtual" selects the virtual host; an unset variable or another value
// gives PortAudio.
std::shared_ptr<DeviceHost> make_device_host() {
  const char* choice = std::getenv("SORVANE_AUDIO_HOST");
  if (choice && std::string_view(choice) == "virtual") return make_virtual_host_from_env();
  return std::make_shared<PortAudioHost>();
}

// Each backend gets a host object of its own.
std::unique_ptr<DeviceBackend> create_device_backend() {
  return std::make_unique<DeviceBackend>(make_device_host());
}

}  // namespace sorvane
