/*
 * Simulates an audio device in software: streams are registered in a shared State, and each tick
 * runs their callbacks against a frame counter in place of hardware. A tick renders the outputs,
 * appends the newest one's samples to the tape, then feeds the inputs, which may read that same
 * tape. Ticks come from the caller or from a timer thread, and both end in State::tick_locked. One
 * mutex in State guards streams, tape, clock and settings, and it is held while the audio
 * callbacks run, so those callbacks must not call host methods that lock it.
 */
#include "engine/virtual_host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "codecs/wav.hpp"
#include "platform/paths.hpp"
#include "util/audio_error.hpp"

namespace sorvane {

InputSource InputSource::constant(float v) {
  InputSource s;
  s.kind = Kind::Constant;
  s.value = v;
  return s;
}

InputSource InputSource::impulses(std::vector<std::uint64_t> at, float height) {
  InputSource s;
  s.kind = Kind::Impulses;
  s.value = height;
  // source_at looks frames up with a binary search, so the list has to be sorted here.
  std::sort(at.begin(), at.end());
  s.frames = std::move(at);
  return s;
}

InputSource InputSource::from_samples(std::vector<float> mono, std::uint64_t start_frame) {
  InputSource s;
  s.kind = Kind::Samples;
  // The samples are shared and const, so copying an InputSource copies a pointer and not the
  // audio.
  s.samples = std::make_shared<const std::vector<float>>(std::move(mono));
  s.start_frame = start_frame;
  return s;
}

InputSource InputSource::wav_file(const std::string& path, std::uint16_t channel,
                                  std::uint64_t start_frame) {
  WavData data = read_wav_samples(platform::path_from_utf8(path));
  // This also rejects a file with 0 channels, since even channel 0 fails the test, so the division
  // below never divides by zero.
  if (channel >= data.channels) {
    throw AudioError::other(
        fmt::format("{} has {} channels, no channel {}", path, data.channels, channel));
  }
  std::vector<float> mono;
  mono.reserve(data.samples.size() / data.channels);
  // Samples are interleaved: channel 1 of a stereo file takes indexes 1, 3, 5 and so on.
  for (std::size_t i = channel; i < data.samples.size(); i += data.channels) {
    mono.push_back(data.samples[i]);
  }
  return from_samples(std::move(mono), start_frame);
}

InputSource InputSource::loopback(std::uint16_t tape_channel, std::int64_t delay) {
  InputSource s;
  s.kind = Kind::Loopback;
  s.tape_channel = tape_channel;
  s.delay = delay;
  return s;
}

namespace {

// The real-time tape keeps this many seconds (at the stream's rate) before dropping its start.
constexpr std::uint64_t kRealTimeTapeSeconds = 10;

// One open stream, owned jointly by State's list and the VirtualStream handle. Its fields are read
// and changed under the State mutex once it is in the list. Only one of out and in is set,
// according to dir.
struct VStream {
  StreamDirection dir;
  StreamParams params;
  HostOutputFn out;
  HostInputFn in;
  HostErrorFn error;
  HostOutputWholeFn whole;  // output, every-period pace: renders a period whole or declines it
  // Ticks pass over a stream until start() sets this.
  bool started = false;
  std::uint64_t serial = 0;  // build order; the newest started output stream writes the tape
  std::vector<float> buf;    // the callback's buffer, sized at build time
};

}  // namespace

// Everything the host and its streams share. Each VirtualStream holds a shared_ptr to it, so a
// stream can still be closed after the host is gone. The member functions take no lock themselves:
// the caller must hold mu.
struct VirtualHost::State {
  mutable std::mutex mu;
  Mode mode = Mode::Manual;
  std::vector<VirtualDeviceSpec> devices;
  // Indexes into devices. They are checked when used, not when set, so one out of range simply
  // means no default device.
  std::optional<std::size_t> default_in, default_out;
  std::optional<std::string> fail_enum;
  std::optional<std::string> fail_build_in, fail_build_out, fail_start_in, fail_start_out;
  // Channels past the end of this list read as silence.
  std::vector<InputSource> sources;  // by input channel
  double latency_in = 0.0, latency_out = 0.0;
  bool every_period = false;

  std::vector<std::shared_ptr<VStream>> streams;
  std::uint64_t next_serial = 0;
  std::size_t built_in = 0, built_out = 0;
  std::optional<StreamParams> last_in, last_out;
  std::optional<std::string> last_in_name, last_out_name;

  std::uint64_t clock = 0;  // host frame of the next tick
  // Output tape: one vector per device channel, tape[ch][f - tape_base] is host frame f.
  std::vector<std::vector<float>> tape;
  // Host frame of the first sample still on the tape. It moves up when old audio is dropped or the
  // tape is cleared.
  std::uint64_t tape_base = 0;
  std::uint64_t tape_frames = 0;  // frames on the tape (all channels have this many)
  bool keep_tape = true;

  // When each of the last ticks began: a ring of fixed size, so a tick allocates nothing.
  struct TickTime {
    std::uint64_t frame = 0;
    std::uint32_t period = 0;
    std::uint32_t rate = 0;
    std::int64_t ns = 0;
  };
  static constexpr std::size_t kTickTimes = 4096;
  std::vector<TickTime> tick_times = std::vector<TickTime>(kTickTimes);
  // Ticks ever recorded, not wrapped; taken modulo kTickTimes it gives the slot to write next.
  std::size_t tick_count = 0;

  HostDevice to_host(std::size_t i) const {
    HostDevice d;
    d.index = static_cast<int>(i);
    d.name = devices[i].name;
    d.input_channels = devices[i].input_channels;
    d.output_channels = devices[i].output_channels;
    return d;
  }

  float tape_at(std::uint16_t ch, std::uint64_t f) const {
    // f is compared with tape_base before the subtraction, which would otherwise wrap. Frames
    // outside the tape read as silence.
    if (ch >= tape.size() || f < tape_base || f - tape_base >= tape_frames) return 0.0f;
    return tape[ch][f - tape_base];
  }

  // `round_trip`: the reading stream's buffer, the device's round trip from output to input.
  float source_at(std::uint16_t ch, std::uint64_t f, std::uint32_t round_trip) const {
    if (ch >= sources.size()) return 0.0f;
    const InputSource& s = sources[ch];
    switch (s.kind) {
      case InputSource::Kind::Silence:
        return 0.0f;
      case InputSource::Kind::Constant:
        return s.value;
      case InputSource::Kind::Impulses:
        return std::binary_search(s.frames.begin(), s.frames.end(), f) ? s.value : 0.0f;
      case InputSource::Kind::Samples:
        // Testing f against start_frame first keeps the unsigned subtraction from wrapping.
        if (!s.samples || f < s.start_frame || f - s.start_frame >= s.samples->size()) return 0.0f;
        return (*s.samples)[f - s.start_frame];
      case InputSource::Kind::Loopback: {
        // With a buffer of 512 and a delay of 100, input frame 1000 carries tape frame 388, and
        // frames below 612 are silent. A delay of -600 would ask for audio from the future, so the
        // lag is held at 0.
        const std::int64_t late = std::max<std::int64_t>(0, std::int64_t{round_trip} + s.delay);
        const auto by = static_cast<std::uint64_t>(late);
        return f < by ? 0.0f : tape_at(s.tape_channel, f - by);
      }
    }
    return 0.0f;
  }

  // Appends `frames` frames to the tape; `data` (may be null: silence) has `channels` per frame.
  void append_tape(const float* data, std::uint16_t channels, std::uint32_t frames,
                   std::uint32_t rate) {
    if (!keep_tape) return;
    // A channel that appears late is filled with silence for the frames already taped, so all
    // channels keep the same length and one index means the same host frame in each.
    if (tape.size() < channels) {
      tape.resize(channels, std::vector<float>(tape_frames, 0.0f));
    }
    // Runs over all taped channels, not just those in data: a channel the current stream lacks
    // gets silence and stays level with the others.
    for (std::size_t ch = 0; ch < tape.size(); ++ch) {
      auto& t = tape[ch];
      for (std::uint32_t i = 0; i < frames; ++i) {
        t.push_back(data && ch < channels ? data[i * channels + ch] : 0.0f);
      }
    }
    tape_frames += frames;
    if (mode == Mode::RealTime) {
      const std::uint64_t keep = kRealTimeTapeSeconds * std::max<std::uint32_t>(rate, 1);
      // The tape may grow to twice the kept length before it is cut back, so the costly shift of
      // the vectors is rare. At 48000 Hz it passes 960000 frames and falls to 480000. tape_base
      // rises by what was dropped, so host frames still find their samples.
      if (tape_frames > 2 * keep) {
        const std::uint64_t drop = tape_frames - keep;
        for (auto& t : tape) t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(drop));
        tape_frames -= drop;
        tape_base += drop;
      }
    }
  }

  // The newest started output stream: the one whose buffer sets the period and fills the tape.
  std::shared_ptr<VStream> newest_output() const {
    std::shared_ptr<VStream> w;
    for (const auto& s : streams) {
      if (s->started && s->dir == StreamDirection::Output && (!w || s->serial > w->serial)) w = s;
    }
    return w;
  }

  // One period of every stream. In the every-period pace the newest output stream renders first
  // and may decline: the tick then returns false having done nothing (clock, tape, inputs and
  // tick times as they were), to be run again.
  bool tick_locked(std::optional<std::uint32_t> frames_override) {
    // Needs mu held by the caller. The order below matters: the stream that may decline goes
    // first, and shared state changes only after it has accepted.
    const std::shared_ptr<VStream> tape_writer = newest_output();
    const VStream* first_in = nullptr;
    for (const auto& s : streams) {
      if (s->started && s->dir == StreamDirection::Input) {
        first_in = s.get();
        break;
      }
    }
    std::uint32_t period = 512;
    if (tape_writer) {
      period = tape_writer->params.buffer_frames;
    } else if (first_in) {
      period = first_in->params.buffer_frames;
    }
    // An explicit length replaces the period for every stream, whatever their own buffer sizes.
    if (frames_override) period = *frames_override;
    const std::uint64_t g = clock;
    // Taken before any callback runs, so the recorded time is the start of the tick and leaves out
    // the time spent rendering.
    const std::int64_t began = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();

    // Older output streams render as a device's would; only the newest one's period is the host's.
    auto render_out = [&](VStream& s, bool may_decline) {
      const std::size_t n = std::size_t{period} * s.params.channels;
      // Buffers grow but never shrink, so buf may be longer than this period. Callbacks are
      // therefore given n and not buf.size().
      if (s.buf.size() < n) s.buf.resize(n);
      // Clears what the last period left, or what a declined attempt wrote, so a callback that
      // fills only part of the buffer leaves silence in the rest.
      std::fill(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
      StreamTimestamps ts;
      // Stream time is the host frame divided by the stream's own rate, so it does not depend on
      // how fast ticks really run. Frame 48000 at 48000 Hz is 1.0 s.
      ts.callback = static_cast<double>(g) / s.params.sample_rate;
      ts.io = ts.callback + latency_out;
      ts.valid = true;
      // Without a whole callback the stream falls through to out, which has no way to decline.
      if (may_decline && s.whole) return s.whole(s.buf.data(), n, ts);
      s.out(s.buf.data(), n, ts);
      return true;
    };
    // A return here comes before the tick time, tape, inputs and clock are touched, so the same
    // period can be run again from the same frame.
    if (tape_writer && !render_out(*tape_writer, every_period)) return false;
    // The remaining outputs get their callbacks too, but their samples never reach the tape.
    for (const auto& s : streams) {
      if (!s->started || s->dir != StreamDirection::Output || s == tape_writer) continue;
      render_out(*s, false);
    }
    {
      TickTime& t = tick_times[tick_count++ % kTickTimes];
      t.frame = g;
      t.period = period;
      t.rate = tape_writer ? tape_writer->params.sample_rate
                           : (first_in ? first_in->params.sample_rate : 48000);
      t.ns = began;
    }
    if (tape_writer) {
      append_tape(tape_writer->buf.data(), tape_writer->params.channels, period,
                  tape_writer->params.sample_rate);
    } else {
      // With no output running the tape still gains a period of silence, which keeps its length in
      // step with the clock.
      append_tape(nullptr, 0, period, first_in ? first_in->params.sample_rate : 48000);
    }

    // Inputs come after the tape has this period's output, so a loopback with less lag than one
    // period, even 0, finds its frames there.
    for (const auto& s : streams) {
      if (!s->started || s->dir != StreamDirection::Input) continue;
      const std::uint16_t ch = s->params.channels;
      const std::size_t n = std::size_t{period} * ch;
      if (s->buf.size() < n) s->buf.resize(n);
      // The loopback lag uses the stream's own buffer size and not this tick's period, so it stays
      // the same when a tick is given another length.
      for (std::uint32_t i = 0; i < period; ++i) {
        for (std::uint16_t c = 0; c < ch; ++c)
          s->buf[std::size_t{i} * ch + c] = source_at(c, g + i, s->params.buffer_frames);
      }
      StreamTimestamps ts;
      // An input callback comes at the end of the period, once its frames have been captured; an
      // output callback is stamped with the start. With g at 0 and 480 frames at 48000 Hz, this is
      // 0.01 s.
      ts.callback = static_cast<double>(g + period) / s->params.sample_rate;
      ts.io = ts.callback - latency_in;
      ts.valid = true;
      s->in(s->buf.data(), n, ts);
    }
    clock = g + period;
    return true;
  }
};

namespace {

// The handle given to the caller. Its lifetime is the stream's: destroying it takes the stream out
// of the host's list.
class VirtualStream : public HostStream {
 public:
  VirtualStream(std::shared_ptr<VirtualHost::State> st, std::shared_ptr<VStream> s)
      : st_(std::move(st)), s_(std::move(s)) {}
  ~VirtualStream() override {
    // Declared before the lock, so it is destroyed after the lock is released. Taking the lock
    // also waits for a tick in progress, so no audio callback of this stream runs once the
    // destructor has returned.
    std::shared_ptr<VStream> keep;
    {
      std::lock_guard lk(st_->mu);
      auto& v = st_->streams;
      auto it = std::find(v.begin(), v.end(), s_);
      if (it != v.end()) v.erase(it);
      keep = std::move(s_);
    }
    // The callbacks are released here, outside the host's lock.
  }
  void set_output_whole(HostOutputWholeFn whole) override {
    std::lock_guard lk(st_->mu);
    s_->whole = std::move(whole);
  }
  void start() override {
    std::lock_guard lk(st_->mu);
    const auto& fail = s_->dir == StreamDirection::Input ? st_->fail_start_in : st_->fail_start_out;
    // Thrown before started is set, so a failed start leaves the stream silent and start() can be
    // tried again.
    if (fail) throw AudioError::other(*fail);
    s_->started = true;
  }

 private:
  std::shared_ptr<VirtualHost::State> st_;
  std::shared_ptr<VStream> s_;
};

}  // namespace

VirtualHost::VirtualHost(Mode mode) : mode_(mode), state_(std::make_shared<State>()) {
  state_->mode = mode;
  state_->devices = {{"Virtual Output", 0, 2}, {"Virtual Input", 2, 0}};
  state_->default_out = 0;
  state_->default_in = 1;
  // The thread starts last, when the devices are in place. It is started in the body because the
  // mutex, condition variable and stop flag it uses are declared after timer_ and would not exist
  // yet in the initialiser list.
  if (mode == Mode::RealTime) timer_ = std::thread([this] { timer_main(); });
}

VirtualHost::~VirtualHost() {
  if (timer_.joinable()) {
    {
      std::lock_guard lk(timer_mu_);
      // Set under timer_mu_ so the timer cannot miss it between testing the flag and going to
      // sleep. The lock must be dropped before join(), as the timer needs it to wake and leave.
      stop_timer_ = true;
    }
    timer_cv_.notify_all();
    timer_.join();
  }
}

// Holds timer_mu_ except while it waits or runs an every-period tick. Where both locks are held,
// timer_mu_ is taken first and the State mutex second.
void VirtualHost::timer_main() {
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  std::unique_lock lk(timer_mu_);
  while (!stop_timer_) {
    // Used while no stream is started: the clock goes on in periods of 512 frames.
    std::uint32_t frames = 512, rate = 48000;
    {
      std::lock_guard slk(state_->mu);
      for (const auto& s : state_->streams) {
        if (s->started) {
          frames = s->params.buffer_frames;
          rate = s->params.sample_rate;
          if (s->dir == StreamDirection::Output) break;
        }
      }
    }
    // The deadline moves on from the last deadline and not from the current time, so one late
    // wake-up does not delay all later periods. 512 frames at 48000 Hz give 10666 microseconds.
    next += std::chrono::microseconds(std::uint64_t{frames} * 1000000 / std::max(rate, 1u));
    // wait_until returns the predicate's value: true means stop, false that the period is due.
    if (timer_cv_.wait_until(lk, next, [this] { return stop_timer_; })) break;
    bool every_period;
    {
      std::lock_guard slk(state_->mu);
      every_period = state_->every_period;
      if (!every_period) {
        // Fell far behind (a stalled machine): do not try to catch up with a burst.
        if (clock::now() - next > std::chrono::milliseconds(200)) next = clock::now();
        // The result can be ignored, because a tick can be declined only in the every-period pace,
        // and the flag cannot change while this lock is held.
        state_->tick_locked(std::nullopt);
        continue;
      }
    }
    // Late periods follow one another until the timer has caught up; none is dropped.
    lk.unlock();
    // run_period locks timer_mu_ itself, so it must be free here. This also lets the destructor
    // ask for a stop while a period is being declined again and again.
    const bool go_on = run_period(std::nullopt);
    lk.lock();
    if (!go_on) break;
  }
}

bool VirtualHost::run_period(std::optional<std::uint32_t> frames) {
  // A period declined for a moment's hold of the mix goes again at once; one that waits for the
  // disk thread's read-ahead in steps that leave the machine to it.
  constexpr int kYields = 64;
  // The State lock is released between tries, so other threads can change settings or close the
  // stream that declines.
  for (int tries = 0;; ++tries) {
    {
      std::lock_guard slk(state_->mu);
      if (state_->tick_locked(frames)) return true;
    }
    // The first 64 refusals only yield the processor; after that each try is 1 ms or more apart.
    if (tries < kYields) {
      std::this_thread::yield();
      continue;
    }
    std::unique_lock lk(timer_mu_);
    // In manual mode nothing sets stop_timer_, so this is a plain pause and the loop ends only
    // when the period is rendered.
    if (timer_cv_.wait_for(lk, std::chrono::milliseconds(1), [this] { return stop_timer_; }))
      return false;
  }
}

std::vector<HostDevice> VirtualHost::devices(StreamDirection d) {
  std::lock_guard lk(state_->mu);
  if (state_->fail_enum) throw AudioError::other(*state_->fail_enum);
  std::vector<HostDevice> out;
  for (std::size_t i = 0; i < state_->devices.size(); ++i) {
    // The index is the place in the full list, not in the filtered result, because opening a
    // stream looks the device up by it.
    HostDevice h = state_->to_host(i);
    if (h.supports(d)) out.push_back(std::move(h));
  }
  return out;
}

std::optional<HostDevice> VirtualHost::default_device(StreamDirection d) {
  std::lock_guard lk(state_->mu);
  const auto& idx = d == StreamDirection::Input ? state_->default_in : state_->default_out;
  if (!idx || *idx >= state_->devices.size()) return std::nullopt;
  HostDevice h = state_->to_host(*idx);
  if (!h.supports(d)) return std::nullopt;
  return h;
}

namespace {

// Shared by both directions. All checks come before the first change, so a failed build leaves the
// counters, the last parameters and the stream list as they were.
std::unique_ptr<HostStream> build(const std::shared_ptr<VirtualHost::State>& st,
                                  StreamDirection dir, const HostDevice& dev, const StreamParams& p,
                                  HostOutputFn out, HostInputFn in, HostErrorFn error) {
  std::lock_guard lk(st->mu);
  const auto& fail = dir == StreamDirection::Input ? st->fail_build_in : st->fail_build_out;
  if (fail) throw AudioError::other(*fail);
  // The list may have been replaced since dev was obtained, so its index is checked against the
  // current one.
  if (dev.index < 0 || static_cast<std::size_t>(dev.index) >= st->devices.size()) {
    throw AudioError::other("The requested device is no longer available");
  }
  if (p.channels == 0 || p.sample_rate == 0 || p.buffer_frames == 0) {
    throw AudioError::other("The requested stream configuration is not supported by the device");
  }
  auto s = std::make_shared<VStream>();
  s->dir = dir;
  s->params = p;
  s->out = std::move(out);
  s->in = std::move(in);
  s->error = std::move(error);
  s->serial = st->next_serial++;
  // Sized now so that ticks of the stream's own period need no allocation.
  s->buf.assign(std::size_t{p.buffer_frames} * p.channels, 0.0f);
  // The stream is listed at once but stays idle until start().
  st->streams.push_back(s);
  const auto& name = st->devices[static_cast<std::size_t>(dev.index)].name;
  if (dir == StreamDirection::Input) {
    ++st->built_in;
    st->last_in = p;
    st->last_in_name = name;
  } else {
    ++st->built_out;
    st->last_out = p;
    st->last_out_name = name;
  }
  return std::make_unique<VirtualStream>(st, std::move(s));
}

}  // namespace

std::unique_ptr<HostStream> VirtualHost::open_output(const HostDevice& dev, const StreamParams& p,
                                                     HostOutputFn data, HostErrorFn error) {
  return build(state_, StreamDirection::Output, dev, p, std::move(data), nullptr, std::move(error));
}

std::unique_ptr<HostStream> VirtualHost::open_input(const HostDevice& dev, const StreamParams& p,
                                                    HostInputFn data, HostErrorFn error) {
  return build(state_, StreamDirection::Input, dev, p, nullptr, std::move(data), std::move(error));
}

// Streams already open are not touched; only later lookups and builds use the new list.
void VirtualHost::set_devices(std::vector<VirtualDeviceSpec> devices,
                              std::optional<std::size_t> default_input,
                              std::optional<std::size_t> default_output) {
  std::lock_guard lk(state_->mu);
  state_->devices = std::move(devices);
  state_->default_in = default_input;
  state_->default_out = default_output;
}

void VirtualHost::fail_enumerate(std::optional<std::string> message) {
  std::lock_guard lk(state_->mu);
  state_->fail_enum = std::move(message);
}

void VirtualHost::fail_build(StreamDirection d, std::optional<std::string> message) {
  std::lock_guard lk(state_->mu);
  (d == StreamDirection::Input ? state_->fail_build_in : state_->fail_build_out) =
      std::move(message);
}

void VirtualHost::fail_start(StreamDirection d, std::optional<std::string> message) {
  std::lock_guard lk(state_->mu);
  (d == StreamDirection::Input ? state_->fail_start_in : state_->fail_start_out) =
      std::move(message);
}

void VirtualHost::set_input_source(std::uint16_t channel, InputSource source) {
  std::lock_guard lk(state_->mu);
  // Setting channel 3 first makes channels 0 to 2 as well, all silent by default.
  if (state_->sources.size() <= channel) state_->sources.resize(std::size_t{channel} + 1);
  state_->sources[channel] = std::move(source);
}

void VirtualHost::set_io_latency(StreamDirection d, double seconds) {
  std::lock_guard lk(state_->mu);
  (d == StreamDirection::Input ? state_->latency_in : state_->latency_out) = seconds;
}

void VirtualHost::raise_stream_error(StreamDirection d, const std::string& text) {
  // The callback is copied under the lock and called after it is released, so an error handler may
  // close its stream or call the host without deadlock. The stream need not be started.
  HostErrorFn fn;
  {
    std::lock_guard lk(state_->mu);
    std::uint64_t best = 0;
    for (const auto& s : state_->streams) {
      if (s->dir == d && (!fn || s->serial >= best)) {
        fn = s->error;
        best = s->serial;
      }
    }
  }
  if (fn) fn(text);
}

void VirtualHost::set_every_period(bool on) {
  std::lock_guard lk(state_->mu);
  state_->every_period = on;
}

void VirtualHost::tick(std::optional<std::uint32_t> frames) {
  run_period(frames);
}

std::uint64_t VirtualHost::frame() const {
  std::lock_guard lk(state_->mu);
  return state_->clock;
}

std::vector<float> VirtualHost::output_tape_channel(std::uint16_t channel) const {
  std::lock_guard lk(state_->mu);
  // Sized from host frame 0, with zeros for the part no longer kept, so out[f] is host frame f
  // even after the tape's start was dropped.
  std::vector<float> out(state_->tape_base + state_->tape_frames, 0.0f);
  if (channel < state_->tape.size()) {
    std::copy(state_->tape[channel].begin(), state_->tape[channel].end(),
              out.begin() + static_cast<std::ptrdiff_t>(state_->tape_base));
  }
  return out;
}

std::optional<std::int64_t> VirtualHost::frame_time_ns(std::uint64_t frame) const {
  std::lock_guard lk(state_->mu);
  // Limits the search to slots that have been written, so an empty entry is never taken for a
  // tick.
  const std::size_t kept = std::min(state_->tick_count, State::kTickTimes);
  // Goes from the newest tick backwards. After 5000 ticks, k = 1 reads slot 4999 % 4096 = 903, and
  // the oldest tick still known is number 904, counting from 0.
  for (std::size_t k = 1; k <= kept; ++k) {
    const auto& t = state_->tick_times[(state_->tick_count - k) % State::kTickTimes];
    if (frame >= t.frame && frame < t.frame + t.period && t.rate > 0) {
      // Frame 580 in a tick that began at frame 512 is 68 frames in, which at 48000 Hz adds
      // 1416666 ns.
      return t.ns + static_cast<std::int64_t>((frame - t.frame) * 1'000'000'000ull / t.rate);
    }
  }
  return std::nullopt;
}

std::uint16_t VirtualHost::output_tape_channels() const {
  std::lock_guard lk(state_->mu);
  return static_cast<std::uint16_t>(state_->tape.size());
}

void VirtualHost::clear_output_tape() {
  std::lock_guard lk(state_->mu);
  for (auto& t : state_->tape) t.clear();
  // The next tick starts at clock, so its first sample will sit at index 0 of the emptied tape.
  // The channel vectors stay, so the channel count is unchanged.
  state_->tape_base = state_->clock;
  state_->tape_frames = 0;
}

void VirtualHost::keep_output_tape(bool keep) {
  std::lock_guard lk(state_->mu);
  state_->keep_tape = keep;
}

std::size_t VirtualHost::running_streams(StreamDirection d) const {
  std::lock_guard lk(state_->mu);
  return static_cast<std::size_t>(
      std::count_if(state_->streams.begin(), state_->streams.end(),
                    [d](const auto& s) { return s->dir == d && s->started; }));
}

std::size_t VirtualHost::streams_built(StreamDirection d) const {
  std::lock_guard lk(state_->mu);
  return d == StreamDirection::Input ? state_->built_in : state_->built_out;
}

std::optional<StreamParams> VirtualHost::last_params(StreamDirection d) const {
  std::lock_guard lk(state_->mu);
  // These are the values asked for at build time; they remain after the stream is closed.
  return d == StreamDirection::Input ? state_->last_in : state_->last_out;
}

std::optional<std::string> VirtualHost::last_device_name(StreamDirection d) const {
  std::lock_guard lk(state_->mu);
  return d == StreamDirection::Input ? state_->last_in_name : state_->last_out_name;
}

}  // namespace sorvane
