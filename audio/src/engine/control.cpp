// The engine's control operations: transport, regions, metronome, the track table and its mix
// copy, the armed set, devices, the output stream, latency, the live-stream attachments and the
// meter reads. All run under the engine-slot lock; they reach the real-time side only through
// atomic stores and the mix and meter locks.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "engine/engine.hpp"
#include "engine/engine_internal.hpp"
#include "engine/render.hpp"
#include "engine/take_capture.hpp"
#include "util/log.hpp"

namespace sorvane {

// --- transport and regions ---

void AudioEngine::play() {
  transport_->playing.store(true);
  disk_.wake();
}

void AudioEngine::stop() {
  transport_->playing.store(false);
}

void AudioEngine::set_position(std::uint64_t frame) {
  transport_->position.store(frame);
  for (auto& [id, t] : tracks_) {
    if (auto* d = std::get_if<DiskTrackSource>(&t.source)) d->cells->request_seek(frame);
  }
  disk_.wake();
}

void AudioEngine::rewind() {
  set_position(0);
}

std::uint64_t AudioEngine::position() const {
  return transport_->position.load();
}
bool AudioEngine::is_playing() const {
  return transport_->playing.load();
}
bool AudioEngine::is_recording() const {
  return transport_->recording.load();
}
bool AudioEngine::is_monitoring() const {
  return transport_->monitor_active.load();
}

void AudioEngine::set_loop_region(bool enabled, std::uint64_t start, std::uint64_t end) {
  transport_->loop_start.store(start);
  transport_->loop_end.store(end);
  transport_->loop_enabled.store(enabled);
}

void AudioEngine::set_punch_region(bool enabled, std::uint64_t in, std::uint64_t out) {
  transport_->punch_in.store(in);
  transport_->punch_out.store(out);
  transport_->punch_enabled.store(enabled);
}

void AudioEngine::set_stream_only(bool enabled) {
  transport_->stream_only.store(enabled);
}

void AudioEngine::arm_count_in() {
  std::uint64_t len;
  {
    ControlGuard g(mix_->mutex);
    len = mix_->state.click.count_in_length();
  }
  if (len != 0) transport_->count_in_remaining.store(len);
}

// --- metronome and master ---

void AudioEngine::set_click(bool enabled) {
  ControlGuard g(mix_->mutex);
  mix_->state.click.enabled = enabled;
}

void AudioEngine::set_click_volume(float volume) {
  ControlGuard g(mix_->mutex);
  mix_->state.click.volume = clamp_unit(volume);
}

void AudioEngine::set_click_tempo(std::uint32_t bpm, std::uint8_t numerator,
                                  std::uint8_t /*denominator*/) {
  ControlGuard g(mix_->mutex);
  mix_->state.click.bpm = bpm;
  mix_->state.click.beats_per_bar = numerator;
}

void AudioEngine::set_count_in(std::uint8_t bars) {
  ControlGuard g(mix_->mutex);
  mix_->state.click.count_in_bars = bars;
}

void AudioEngine::set_master_volume(float volume) {
  ControlGuard g(mix_->mutex);
  mix_->state.master_volume = clamp_unit(volume);
}

// --- track table ---

void AudioEngine::set_track_volume(const TrackId& track, float volume) {
  auto it = tracks_.find(track);
  if (it == tracks_.end()) return;
  it->second.volume = clamp_track_volume(volume);
  rebuild_mix_tracks();
}

void AudioEngine::set_track_pan(const TrackId& track, float pan) {
  auto it = tracks_.find(track);
  if (it == tracks_.end()) return;
  it->second.pan = clamp_pan(pan);
  rebuild_mix_tracks();
}

void AudioEngine::set_track_mute(const TrackId& track, bool muted) {
  auto it = tracks_.find(track);
  if (it == tracks_.end()) return;
  it->second.mute = muted;
  rebuild_mix_tracks();
}

void AudioEngine::set_track_solo(const TrackId& track, bool solo) {
  auto it = tracks_.find(track);
  if (it == tracks_.end()) return;
  it->second.solo = solo;
  rebuild_mix_tracks();
}

void AudioEngine::set_track_input_trim(const TrackId& track, float trim_db) {
  TrackState& t = track_or_default(track);
  t.input_trim_db = clamp_trim_db(trim_db);
  const float trim = t.input_trim_db;
  rebuild_mix_tracks();
  // Only the trim of the track whose input is live moves it; another track's is kept for when its
  // input is opened.
  if (input_gain_ && input_gain_track_ == track) input_gain_->store(trim_gain(trim));
}

void AudioEngine::set_track_input_monitor(const TrackId& track, bool enabled) {
  track_or_default(track).monitor = enabled;
  rebuild_mix_tracks();
  update_monitor_input();
}

void AudioEngine::set_track_input_assignment(const TrackId& track, InputAssignment assignment) {
  track_or_default(track).input = assignment;
  if (input_open_ && !transport_->recording.load()) {
    backend_->close_input_stream();
    input_open_ = false;
    update_monitor_input();
  }
}

void AudioEngine::unload_track(const TrackId& track) {
  remove_track_slot(track);
  armed_.erase(track);
}

void AudioEngine::remove_track_slot(const TrackId& track) {
  auto it = tracks_.find(track);
  if (it != tracks_.end()) {
    if (auto* d = std::get_if<DiskTrackSource>(&it->second.source)) {
      disk_.send(DiskCommand{DiskCommand::CloseSlot{d->slot}});
    }
    tracks_.erase(it);
  }
  install_mix_tracks({});
}

void AudioEngine::update_track_file_path(const TrackId& track, const std::string& path) {
  auto it = tracks_.find(track);
  if (it == tracks_.end()) return;
  if (auto* d = std::get_if<DiskTrackSource>(&it->second.source)) {
    disk_.send(DiskCommand{DiskCommand::UpdateSlotPath{path, d->slot}});
  }
}

std::size_t AudioEngine::track_count() const {
  return tracks_.size();
}

namespace {

// The settings of a track that its mix entry copies; the rest of the entry belongs to the callback.
void copy_settings(TrackMix& m, const TrackState& t) noexcept {
  m.start_frame = t.start_frame;
  m.volume = t.volume;
  m.pan = t.pan;
  m.input_trim_db = t.input_trim_db;
  m.mute = t.mute;
  m.solo = t.solo;
  m.recording = t.recording;
  m.monitor = t.monitor;
}

}  // namespace

// Only this side (under the engine lock) changes the shape of the mix list, so it reads the list's
// ids without the mix lock. Everything is looked up and allocated before the lock is taken; the
// lock is held only to copy the settings in, so a fader drag never costs the output a buffer.
void AudioEngine::rebuild_mix_tracks() {
  const auto& v = mix_->state.tracks;
  std::vector<const TrackState*> states;
  states.reserve(v.size());
  std::unordered_set<TrackId> present;
  bool reshape = false;
  for (const TrackMix& m : v) {
    auto it = tracks_.find(m.track_id);
    states.push_back(it == tracks_.end() ? nullptr : &it->second);
    reshape = reshape || it == tracks_.end();
    present.insert(m.track_id);
  }
  std::vector<TrackMix> added;
  for (const auto& [id, t] : tracks_) {
    if (present.count(id) != 0) continue;
    const auto* mem = std::get_if<MemoryTrackSource>(&t.source);
    if (!mem) continue;  // a disk track's mix entry is made only when its file is loaded
    TrackMix tm;
    tm.source = MemoryMixSource{mem->samples, mem->sample_rate, mem->channels};
    tm.track_id = id;
    tm.channels = t.channels;
    copy_settings(tm, t);
    added.push_back(std::move(tm));
  }
  if (reshape || !added.empty()) {
    install_mix_tracks(std::move(added));
    return;
  }
  ControlGuard g(mix_->mutex);
  auto& live = mix_->state.tracks;
  for (std::size_t i = 0; i < live.size(); ++i) copy_settings(live[i], *states[i]);
}

void AudioEngine::install_mix_tracks(std::vector<TrackMix> added) {
  MixState& mix = mix_->state;
  const std::size_t old_n = mix.tracks.size();
  std::vector<const TrackState*> states;
  states.reserve(old_n);
  std::size_t kept = 0;
  for (const TrackMix& m : mix.tracks) {
    auto it = tracks_.find(m.track_id);
    states.push_back(it == tracks_.end() ? nullptr : &it->second);
    if (it != tracks_.end()) ++kept;
  }
  // The prev-gains map is the control side's alone (the callback goes through the node pointers,
  // and nodes never move), so new nodes are made here too.
  for (TrackMix& m : added) m.prev = prev_gain_slot(mix, m.track_id);
  const std::size_t n = kept + added.size();
  std::vector<TrackMix> next;
  next.reserve(n);
  std::vector<TrackMix> gone;
  gone.reserve(old_n - kept);
  std::vector<TrackMeter> meter_room;
  if (mix.meter_scratch.capacity() < n) meter_room.reserve(n);
  {
    ControlGuard g(mix_->mutex);
    for (std::size_t i = 0; i < old_n; ++i) {
      TrackMix& m = mix.tracks[i];
      if (!states[i]) {
        gone.push_back(std::move(m));
        continue;
      }
      copy_settings(m, *states[i]);
      next.push_back(std::move(m));
    }
    for (TrackMix& m : added) next.push_back(std::move(m));
    mix.tracks.swap(next);
    // The callback's meter list holds nothing between buffers, so a bigger empty one can replace
    // it.
    if (meter_room.capacity() > mix.meter_scratch.capacity()) mix.meter_scratch.swap(meter_room);
  }
  // The old list's storage and the removed entries (their rings) are freed here, outside the lock.
  ControlGuard g(meters_->mutex);
  if (meters_->state.tracks.capacity() < n) meters_->state.tracks.reserve(n);
}

// --- armed set ---

void AudioEngine::arm_track(const TrackId& track) {
  armed_.insert(track);
  update_monitor_input();
}

void AudioEngine::disarm_track(const TrackId& track) {
  armed_.erase(track);
  update_monitor_input();
}

bool AudioEngine::is_track_armed(const TrackId& track) const {
  return armed_.count(track) != 0;
}

std::vector<TrackId> AudioEngine::armed_track_ids() const {
  return std::vector<TrackId>(armed_.begin(), armed_.end());
}

// --- devices and output stream ---

void AudioEngine::set_input_device(std::optional<std::string> name) {
  input_device_ = name;
  backend_->set_input_device_name(std::move(name));
}

void AudioEngine::set_output_device(std::optional<std::string> name) {
  output_device_ = name;
  backend_->set_output_device_name(std::move(name));
}

std::uint16_t AudioEngine::input_channel_count() {
  return backend_->input_channel_count();
}

void AudioEngine::ensure_output_stream() {
  if (output_open_) return;
  auto binding =
      std::make_shared<OutputBinding>(OutputBinding{transport_, mix_, meters_, config_.channels});
  backend_->open_output_stream(
      config_,
      [binding](float* data, std::size_t samples) { render_output(*binding, data, samples); },
      [binding](float* data, std::size_t samples) {
        return render_output_whole(*binding, data, samples);
      });
  output_open_ = true;
}

// --- latency ---

std::uint64_t AudioEngine::compute_latency_total() const {
  // In unsigned arithmetic: a large offset from the page must not overflow a signed sum.
  const std::uint64_t buffer = config_.buffer_size;
  if (manual_latency_ >= 0) return buffer + static_cast<std::uint64_t>(manual_latency_);
  const std::uint64_t cut = 0 - static_cast<std::uint64_t>(manual_latency_);
  return cut < buffer ? buffer - cut : 0;
}

void AudioEngine::write_latency_line() const {
  const double ms =
      static_cast<double>(latency_total_) / static_cast<double>(config_.sample_rate) * 1000.0;
  log_line(
      fmt::format("[engine] latency: device_in={} buffer={} manual={} total={} frames "
                  "({:.1f}ms)",
                  0, config_.buffer_size, manual_latency_, latency_total_, ms));
}

void AudioEngine::set_manual_latency(std::int64_t offset) {
  manual_latency_ = offset;
  latency_total_ = compute_latency_total();
  write_latency_line();
}

std::uint64_t AudioEngine::latency_info() {
  latency_total_ = compute_latency_total();
  write_latency_line();
  return latency_total_;
}

// --- live-stream attachments and reads ---

void AudioEngine::attach_stream_receiver(std::shared_ptr<ReceiverJitter> jitter) {
  ControlGuard g(mix_->mutex);
  MixState& mix = mix_->state;
  mix.sender_tap.reset();
  mix.receiver = std::move(jitter);
  // Room for a buffer's worth of staged samples plus one 20 ms stereo packet at the project rate,
  // twice over, so that staging in the callback does not allocate.
  const std::size_t want = 2 * (std::size_t{config_.buffer_size} * config_.channels +
                                std::size_t{config_.sample_rate} / 50 * 2);
  if (mix.rx_staging.capacity() < want) mix.rx_staging.reserve(want);
}

void AudioEngine::attach_stream_sender(std::shared_ptr<SenderTap> tap) {
  ControlGuard g(mix_->mutex);
  MixState& mix = mix_->state;
  mix.sender_tap = std::move(tap);
  mix.receiver.reset();
  const std::size_t want = 2 * std::size_t{config_.buffer_size} * config_.channels;
  if (mix.send_scratch.capacity() < want) mix.send_scratch.reserve(want);
}

void AudioEngine::detach_streams() {
  ControlGuard g(mix_->mutex);
  MixState& mix = mix_->state;
  mix.sender_tap.reset();
  mix.receiver.reset();
  mix.rx_staging.clear();
  mix.monitor_buffer.clear();
  mix.monitor_feed.clear();
  mix.stream_peak = 0.0f;
  mix.rx_samples_played = 0;
  transport_->stream_only.store(false);
}

std::pair<std::uint64_t, float> AudioEngine::take_stream_stats() {
  // Without the mix lock: both are atomic cells the output callback adds to.
  MixState& mix = mix_->state;
  const std::uint64_t played = mix.rx_samples_played.load();
  return {played, mix.stream_peak.exchange(0.0f)};
}

std::pair<std::vector<TrackMeter>, std::vector<float>> AudioEngine::take_meters() {
  ControlGuard g(meters_->mutex);
  auto& tracks = meters_->state.tracks;
  std::vector<TrackMeter> copy = tracks;
  std::vector<float> peaks;
  live_peaks_->mutex.lock();
  // Copied out and cleared rather than swapped: the list keeps its storage, so the recording
  // input callback appends to it without allocating.
  if (!live_peaks_->mutex.poisoned()) {
    peaks.assign(live_peaks_->peaks.begin(), live_peaks_->peaks.end());
    live_peaks_->peaks.clear();
  }
  live_peaks_->mutex.unlock();
  for (auto& m : tracks) m.peak_l = m.peak_r = 0.0f;
  return {std::move(copy), std::move(peaks)};
}

// --- recording folder ---

void AudioEngine::set_recording_dir(std::filesystem::path path) {
  recordings_dir_ = std::move(path);
}

}  // namespace sorvane
