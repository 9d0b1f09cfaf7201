/*
 * Lists PortAudio devices and opens one-way float streams on them. The host picks one host API at
 * construction and keeps any failure as text; listing, default lookup and opening then run under
 * one process-wide lock. Each stream hands its blocks to the data function on PortAudio's callback
 * thread, which only notes trouble in atomics, and a watcher thread passes that on to the error
 * function. Host and streams share the library object, so PortAudio is shut down after the last of
 * them is gone.
 */
#include "engine/portaudio_host.hpp"

#include <portaudio.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "util/audio_error.hpp"

namespace sorvane {

namespace {

// PortAudio's initialisation is process-wide and not thread-safe.
std::mutex& pa_mutex() {
  static std::mutex m;
  return m;
}

// ALSA and JACK print their own diagnostics to stderr while PortAudio probes devices ("ALSA lib
// pcm.c: Unknown PCM cards.pcm.rear", "Cannot connect to server socket"). They are looked up
// at run time so that no extra link dependency is needed; PortAudio has loaded the libraries.
#ifndef _WIN32
extern "C" void quiet_alsa_handler(const char*, int, const char*, int, const char*, ...) {}
extern "C" void quiet_jack_handler(const char*) {}

void silence_library_noise() {
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using AlsaSet = int (*)(AlsaHandler);
  using JackSet = void (*)(void (*)(const char*));
  // dlsym gives null when the library is not loaded in this process, and its handler is then left
  // alone.
  if (void* f = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")) {
    reinterpret_cast<AlsaSet>(f)(&quiet_alsa_handler);
  }
  if (void* f = dlsym(RTLD_DEFAULT, "jack_set_error_function")) {
    reinterpret_cast<JackSet>(f)(&quiet_jack_handler);
  }
  if (void* f = dlsym(RTLD_DEFAULT, "jack_set_info_function")) {
    reinterpret_cast<JackSet>(f)(&quiet_jack_handler);
  }
}
#else
void silence_library_noise() {}
#endif

// For paUnanticipatedHostError PortAudio's own text is generic, so the host API's message is
// appended when there is one.
std::string pa_error_text(PaError err) {
  std::string text = Pa_GetErrorText(err);
  if (err == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        info && info->errorText && *info->errorText) {
      text += ": ";
      text += info->errorText;
    }
  }
  return text;
}

// Matches "hw:0,0" and also "plughw:0,0", since the text may stand anywhere in the name.
bool is_hardware_name(const std::string& name) {
  return name.find("hw:") != std::string::npos;
}

}  // namespace

// Limits a reported count to 64, and to 2 for an ALSA device without a hardware name. An ALSA
// "default" reporting 128 gives 2, "hw:1,0" reporting 8 keeps 8, and zero or a negative count
// gives 0.
std::uint16_t clamp_reported_channels(int reported, const std::string& name, bool alsa) {
  if (reported <= 0) return 0;
  int n = std::min(reported, 64);
  if (alsa && !is_hardware_name(name)) n = std::min(n, 2);
  return static_cast<std::uint16_t>(n);
}

// Pairs one Pa_Initialize with one Pa_Terminate. The destructor takes pa_mutex, which is not
// recursive, so the last reference must not be dropped while that lock is held; the open functions
// hold it, but the host's own reference outlasts them.
struct PortAudioHost::Library {
  PaError init = paNoError;
  Library() {
    std::lock_guard lk(pa_mutex());
    silence_library_noise();
    init = Pa_Initialize();
  }
  ~Library() {
    std::lock_guard lk(pa_mutex());
    // PortAudio wants Pa_Terminate only after an initialisation that succeeded.
    if (init == paNoError) Pa_Terminate();
  }
};

namespace {

class PaStreamHandle : public HostStream {
 public:
  PaStreamHandle(std::shared_ptr<PortAudioHost::Library> lib, StreamDirection dir,
                 std::uint16_t channels, HostOutputFn out, HostInputFn in, HostErrorFn error)
      : lib_(std::move(lib)),
        dir_(dir),
        channels_(channels),
        out_(std::move(out)),
        in_(std::move(in)),
        error_(std::move(error)) {}

  ~PaStreamHandle() override {
    if (stream_) {
      // Must come before the abort: PortAudio then calls finished(), and the watcher would report
      // this wanted end as an unexpected stop.
      closing_.store(true);
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
    }
    {
      // Set under the watcher's mutex, so the change cannot slip in between its check of the flag
      // and its wait. The join then ensures that no error call outlives the handle.
      std::lock_guard lk(watch_mu_);
      stop_watch_ = true;
    }
    watch_cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

  void open(PaDeviceIndex device, const StreamParams& p) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) throw AudioError::other(Pa_GetErrorText(paInvalidDevice));
    PaStreamParameters sp{};
    sp.device = device;
    sp.channelCount = p.channels;
    sp.sampleFormat = paFloat32;
    sp.suggestedLatency = dir_ == StreamDirection::Input ? info->defaultLowInputLatency
                                                         : info->defaultLowOutputLatency;
    sp.hostApiSpecificStreamInfo = nullptr;
    // Just one side is non-null, so each handle is a pure input or a pure output stream.
    const PaStreamParameters* in = dir_ == StreamDirection::Input ? &sp : nullptr;
    const PaStreamParameters* out = dir_ == StreamDirection::Output ? &sp : nullptr;
    PaError err = Pa_OpenStream(&stream_, in, out, p.sample_rate, p.buffer_frames, paClipOff,
                                &PaStreamHandle::callback, this);
    if (err != paNoError) {
      // Null tells the destructor that there is nothing to abort or close when the throw unwinds
      // the handle.
      stream_ = nullptr;
      throw AudioError::other(pa_error_text(err));
    }
    Pa_SetStreamFinishedCallback(stream_, &PaStreamHandle::finished);
  }

  void start() override {
    PaError err = Pa_StartStream(stream_);
    if (err != paNoError) throw AudioError::other(pa_error_text(err));
    // Started only once the stream runs, so a failed start leaves no thread behind.
    watcher_ = std::thread([this] { watch(); });
  }

 private:
  static int callback(const void* input, void* output, unsigned long frames,
                      const PaStreamCallbackTimeInfo* ti, PaStreamCallbackFlags status,
                      void* user) {
    auto* self = static_cast<PaStreamHandle*>(user);
    // Bits gather until the watcher takes them, so several underflows between two of its rounds
    // are reported once.
    if (status) self->flags_.fetch_or(status, std::memory_order_relaxed);
    StreamTimestamps ts;
    // The data functions count samples, not frames: 256 stereo frames are 512.
    const std::size_t n = static_cast<std::size_t>(frames) * self->channels_;
    if (self->dir_ == StreamDirection::Output) {
      if (ti) {
        ts.callback = ti->currentTime;
        ts.io = ti->outputBufferDacTime;
        // Two zero times are taken to mean that the host API gave none.
        ts.valid = ti->currentTime != 0.0 || ti->outputBufferDacTime != 0.0;
      }
      self->out_(static_cast<float*>(output), n, ts);
    } else {
      if (ti) {
        ts.callback = ti->currentTime;
        ts.io = ti->inputBufferAdcTime;
        ts.valid = ti->currentTime != 0.0 || ti->inputBufferAdcTime != 0.0;
      }
      // A block without input data is skipped, so the input function never sees a null pointer.
      if (input) self->in_(static_cast<const float*>(input), n, ts);
    }
    // The callback never asks to stop, so an end without closing_ set came from elsewhere.
    return paContinue;
  }

  static void finished(void* user) {
    auto* self = static_cast<PaStreamHandle*>(user);
    self->ended_.store(true);
    // Notified without the mutex, so the wake-up can be missed; the watcher's timeout then finds
    // ended_ on its next round.
    self->watch_cv_.notify_all();
  }

  // Hands what the real-time callback noted to the error callback, on this ordinary thread.
  void watch() {
    std::unique_lock lk(watch_mu_);
    bool reported_end = false;
    while (!stop_watch_) {
      // The audio callback sets flags without notifying, so this timeout is what gets them
      // noticed, within about 50 ms.
      watch_cv_.wait_for(lk, std::chrono::milliseconds(50));
      if (stop_watch_) break;
      // Reads and clears in one step; a flag raised just afterwards is kept for the next round.
      const unsigned long f = flags_.exchange(0, std::memory_order_relaxed);
      // The error function runs unlocked, so the destructor can set the stop flag meanwhile. It
      // must not destroy this handle, whose destructor joins this very thread.
      lk.unlock();
      if (f & paOutputUnderflow) error_("output underflow");
      if (f & paOutputOverflow) error_("output overflow");
      if (f & paInputUnderflow) error_("input underflow");
      if (f & paInputOverflow) error_("input overflow");
      if (!reported_end && ended_.load() && !closing_.load()) {
        reported_end = true;
        error_("the stream stopped unexpectedly");
      }
      lk.lock();
    }
  }

  std::shared_ptr<PortAudioHost::Library> lib_;
  StreamDirection dir_;
  std::uint16_t channels_;
  HostOutputFn out_;
  HostInputFn in_;
  HostErrorFn error_;
  PaStream* stream_ = nullptr;
  std::atomic<unsigned long> flags_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> closing_{false};
  std::thread watcher_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool stop_watch_ = false;
};

}  // namespace

// A PortAudio failure does not throw here: its text is kept in init_error_ and api_index_ is
// negative. devices() later throws that text, while default_device() returns nothing.
PortAudioHost::PortAudioHost(std::optional<int> host_api_type) : lib_(std::make_shared<Library>()) {
  if (lib_->init != paNoError) {
    init_error_ = pa_error_text(lib_->init);
    return;
  }
  if (host_api_type) {
    api_index_ = Pa_HostApiTypeIdToHostApiIndex(static_cast<PaHostApiTypeId>(*host_api_type));
    if (api_index_ < 0) init_error_ = pa_error_text(api_index_);
    return;
  }
  // Without a requested type WASAPI is preferred; where it is not available the lookup is negative
  // and PortAudio's default API is used.
  api_index_ = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
  if (api_index_ < 0) api_index_ = Pa_GetDefaultHostApi();
  if (api_index_ < 0) init_error_ = pa_error_text(api_index_);
}

PortAudioHost::~PortAudioHost() = default;

HostDevice PortAudioHost::describe(int device_index) const {
  HostDevice d;
  d.index = device_index;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device_index);
  // Without device information the channel counts stay unknown, which is different from a known 0.
  if (!info) {
    d.input_channels = std::nullopt;
    d.output_channels = std::nullopt;
    return d;
  }
  if (info->name) d.name = std::string(info->name);
  const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
  const bool alsa = api && api->type == paALSA;
  const std::string name = d.name.value_or("");
  d.input_channels = clamp_reported_channels(info->maxInputChannels, name, alsa);
  d.output_channels = clamp_reported_channels(info->maxOutputChannels, name, alsa);
  return d;
}

std::vector<HostDevice> PortAudioHost::devices(StreamDirection d) {
  std::lock_guard lk(pa_mutex());
  if (api_index_ < 0) throw AudioError::other(init_error_);
  const PaHostApiInfo* api = Pa_GetHostApiInfo(api_index_);
  if (!api) throw AudioError::other(Pa_GetErrorText(paInvalidHostApi));
  std::vector<HostDevice> out;
  for (int i = 0; i < api->deviceCount; ++i) {
    // The loop counts devices within the chosen API, while the other PortAudio calls want the
    // global index.
    const PaDeviceIndex idx = Pa_HostApiDeviceIndexToDeviceIndex(api_index_, i);
    if (idx < 0) continue;
    HostDevice dev = describe(idx);
    // An unknown count passes as 1 and keeps the device listed; only a known 0 for this direction
    // drops it.
    if (dev.channels(d).value_or(1) > 0) out.push_back(std::move(dev));
  }
  return out;
}

std::optional<HostDevice> PortAudioHost::default_device(StreamDirection d) {
  std::lock_guard lk(pa_mutex());
  if (api_index_ < 0) return std::nullopt;
  const PaHostApiInfo* api = Pa_GetHostApiInfo(api_index_);
  if (!api) return std::nullopt;
  const PaDeviceIndex idx =
      d == StreamDirection::Input ? api->defaultInputDevice : api->defaultOutputDevice;
  if (idx == paNoDevice || idx < 0) return std::nullopt;
  HostDevice dev = describe(idx);
  if (dev.channels(d).value_or(1) == 0) return std::nullopt;
  return dev;
}

// The stream comes back open but not running: the data function gets blocks only after start(). If
// opening throws, the half-made handle is destroyed on the way out.
std::unique_ptr<HostStream> PortAudioHost::open_output(const HostDevice& dev, const StreamParams& p,
                                                       HostOutputFn data, HostErrorFn error) {
  std::lock_guard lk(pa_mutex());
  auto s = std::make_unique<PaStreamHandle>(lib_, StreamDirection::Output, p.channels,
                                            std::move(data), nullptr, std::move(error));
  s->open(dev.index, p);
  return s;
}

std::unique_ptr<HostStream> PortAudioHost::open_input(const HostDevice& dev, const StreamParams& p,
                                                      HostInputFn data, HostErrorFn error) {
  std::lock_guard lk(pa_mutex());
  auto s = std::make_unique<PaStreamHandle>(lib_, StreamDirection::Input, p.channels, nullptr,
                                            std::move(data), std::move(error));
  s->open(dev.index, p);
  return s;
}

}  // namespace sorvane
