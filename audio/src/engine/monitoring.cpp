/*
 * Keeps an input stream open while an armed track has monitoring on, so that live input can be
 * heard through the mix. The input callback routes and gains each block and pushes it into the
 * feed's writer; the reader goes into the mix state for the output callback. Opening installs the
 * feed before the stream exists, and closing empties what monitoring left in the mix and meters.
 */
#include "engine/monitoring.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "engine/take_capture.hpp"
#include "util/audio_error.hpp"
#include "util/log.hpp"

namespace sorvane {

void capture_monitor_input(MonitorInput& in, const float* data, std::size_t samples) noexcept {
  const float gain = in.gain->load();
  // When routing yields nothing the block ends here, so the feed never gets stale scratch
  // contents.
  if (!route_input(data, samples, in.native_channels, in.input, gain, false, in.scratch)) return;
  in.feed.push(in.scratch.data(), in.scratch.size());
}

void AudioEngine::update_monitor_input() {
  for (const TrackId& id : armed_) {
    auto it = tracks_.find(id);
    if (it == tracks_.end() || !it->second.monitor) continue;
    transport_->monitor_active.store(true);
    if (!input_open_) {
      try {
        open_monitor_input();
      } catch (const std::exception& e) {
        log_line(fmt::format("[engine] failed to open input stream for monitoring: {}", e.what()));
      }
    }
    return;
  }
  transport_->monitor_active.store(false);
  // The stream stays open while a recording runs, even with no track monitored.
  if (!input_open_ || transport_->recording.load()) return;
  log_line("[engine] closing idle input stream");
  backend_->close_input_stream();
  input_open_ = false;
  {
    PoisonGuard g(mix_->mutex);
    if (!g.poisoned()) {
      mix_->state.monitor_buffer.clear();
      mix_->state.monitor_feed.clear();
    }
  }
  {
    PoisonGuard g(meters_->mutex);
    if (!g.poisoned()) {
      for (TrackMeter& m : meters_->state.tracks) m.peak_l = m.peak_r = 0.0f;
    }
  }
}

void AudioEngine::open_monitor_input() {
  if (input_open_ || armed_.empty()) return;
  const TrackId id = *armed_.begin();
  const TrackState& track = track_or_default(id);
  const std::uint16_t native = backend_->input_channel_count();
  const InputAssignment input = track.input;
  const std::uint16_t routed = routed_channels(input);
  input_gain_ = std::make_shared<AtomicF32>(trim_gain(track.input_trim_db));
  input_gain_track_ = id;

  auto [writer, reader] = make_monitor_feed(kMonitorFeedCapacity);
  {
    PoisonGuard g(mix_->mutex);
    if (g.poisoned()) engine_fatal("mix lock poisoned");
    mix_->state.input_channels = routed;
    mix_->state.monitor_buffer.clear();
    mix_->state.monitor_feed = std::move(reader);
  }
  auto state = std::make_shared<MonitorInput>();
  // Room for a whole routed block, so that the callback need not allocate: 2 routed channels at a
  // buffer size of 256 reserve 512 samples.
  state->scratch.reserve(std::size_t{routed} * config_.buffer_size);
  state->gain = input_gain_;
  state->feed = std::move(writer);
  state->native_channels = native;
  state->input = input;

  log_line(fmt::format("[engine] opening input stream for monitoring (native_ch={}, routed_ch={})",
                       native, routed));
  ensure_output_stream();
  // The lambda shares ownership of the state, which therefore lives as long as the stream's
  // callback.
  backend_->open_input_stream(config_, [state](const float* data, std::size_t samples) {
    capture_monitor_input(*state, data, samples);
  });
  // Set last: when opening throws, the flag stays false and the next update tries again.
  input_open_ = true;
}

}  // namespace sorvane
