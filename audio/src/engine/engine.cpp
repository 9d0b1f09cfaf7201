/*
 * Builds and tears down the engine and supplies defaults and lock helpers for its other
 * operations. The constructor creates the shared transport, mix, meter and peak blocks and starts
 * the disk thread, which keeps its own reference to the transport. The destructor works in a fixed
 * order, ending each source of callbacks or thread work before the state behind it goes.
 */
#include "engine/engine.hpp"
#include "engine/recording_note.hpp"

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/engine_internal.hpp"
#include "util/log.hpp"

namespace sorvane {

void engine_fatal(const char* what) noexcept {
  log_line(fmt::format("[engine] fatal: {}", what));
  std::abort();
}

// Takes the lock first, then ends the process if it is poisoned, so no control operation goes on
// with half-changed state.
ControlGuard::ControlGuard(PoisonMutex& m) : guard_(m) {
  if (guard_.poisoned()) engine_fatal(kPoisonedLockText);
}

PrevGain* prev_gain_slot(MixState& mix, const TrackId& id) {
  return &mix.prev_gains.try_emplace(id).first->second;
}

// Grows both meter vectors to one entry per mix track, so filling them up to that count needs no
// allocation. With 8 tracks, a capacity of 4 is raised to at least 8, while 16 stays.
void reserve_meter_room(MixState& mix, SharedMeters& meters) {
  const std::size_t n = mix.tracks.size();
  if (mix.meter_scratch.capacity() < n) mix.meter_scratch.reserve(n);
  ControlGuard g(meters.mutex);
  if (meters.state.tracks.capacity() < n) meters.state.tracks.reserve(n);
}

namespace {

std::filesystem::path default_recordings_dir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "sorvane_recordings";
}

}  // namespace

AudioEngine::AudioEngine(std::unique_ptr<DeviceBackend> backend, EngineConfig config)
    : backend_(std::move(backend)), config_(config) {
  transport_ = std::make_shared<TransportState>();
  mix_ = std::make_shared<SharedMix>();
  mix_->state.click = ClickGenerator::for_rate(config_.sample_rate);
  // Needs transport_ set: a null one counts as playing, and the thread would then wake every 5 ms
  // even when stopped.
  spawn_disk_io_thread(disk_, transport_);
  meters_ = std::make_shared<SharedMeters>();
  recordings_dir_ = default_recordings_dir();
  live_peaks_ = std::make_shared<SharedPeaks>();
}

AudioEngine::~AudioEngine() {
  // The streams first, so that no callback runs while the rest goes.
  backend_.reset();
  tracks_.clear();
  armed_.clear();
  // Shutdown queues behind commands already sent, then joins; the handle's own destructor later
  // finds no thread and does nothing.
  disk_.shutdown();
  // A recording in progress is lost, but its drain thread must not outlive the engine.
  if (drain_stop_) drain_stop_->store(true);
  if (drain_thread_ && drain_thread_->joinable()) drain_thread_->join();
  drain_thread_.reset();
  // Its note stays for a later recovery, which may take it from here on.
  if (take_id_) release_recording_note_claim(take_id_->to_string());
}

TrackState AudioEngine::default_track_state() const {
  TrackState t;
  t.source = MemoryTrackSource{nullptr, config_.sample_rate, 1};
  t.start_frame = 0;
  t.volume = 1.0f;
  t.pan = 0.0f;
  t.input_trim_db = 0.0f;
  t.input = InputAssignment::mono(0);
  t.channels = 1;
  return t;
}

TrackState& AudioEngine::track_or_default(const TrackId& id) {
  // A known track keeps its settings. The reference survives later insertions, but not the track's
  // removal.
  auto it = tracks_.find(id);
  if (it != tracks_.end()) return it->second;
  return tracks_.emplace(id, default_track_state()).first->second;
}

}  // namespace sorvane
