#pragma once
// AudioEngine: the one audio engine of the application. It owns the device backend, the track
// table, the armed set, its disk I/O thread, the bookkeeping of a recording in progress and its
// settings, and shares a few blocks with the real-time callbacks (engine_state.hpp).
//
// The engine is used only under the engine-slot lock of AudioState: one command at a time, or the
// playhead poller. It starts threads (disk I/O, recording drain), so it is neither copyable nor
// movable; its destructor stops the streams and joins every thread it started.
//
// Operations report failure by throwing AudioError. Bodies live in engine.cpp (construction,
// teardown), control.cpp (transport, mixer, track table, devices, latency, streams, meters),
// disk_io.cpp (load_track_file), monitoring.cpp, recording.cpp and take_finalise.cpp.
#include <atomic>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/device_backend.hpp"
#include "engine/disk_io.hpp"
#include "engine/engine_state.hpp"
#include "engine/input_assignment.hpp"
#include "util/uuid.hpp"

namespace sorvane {

struct TakeCapture;      // engine/take_capture.hpp
struct RecordingResult;  // engine/take_finalise.hpp

// Live input gain of an open input stream: a float's bits in one atomic cell.
class AtomicF32 {
 public:
  explicit AtomicF32(float v = 0.0f) noexcept { store(v); }
  void store(float v) noexcept {
    bits_.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed);
  }
  float load() const noexcept {
    return std::bit_cast<float>(bits_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<std::uint32_t> bits_{0};
};

// Why a recording's capture ended early; shared with its drain thread (recording.cpp).
struct CaptureFailure;
// The recording's note as its recording writes it (recording.cpp).
struct RecordingNoteCell;
struct TakeCapture;  // engine/take_capture.hpp

class AudioEngine {
 public:
  // Never fails; opens no stream and touches no file. Starts the disk I/O thread.
  AudioEngine(std::unique_ptr<DeviceBackend> backend, EngineConfig config);
  // Stops both streams, then the disk I/O thread and a running drain thread. A recording in
  // progress is lost.
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;
  AudioEngine(AudioEngine&&) = delete;
  AudioEngine& operator=(AudioEngine&&) = delete;

  // --- transport and regions ---
  void play();
  void stop();
  void set_position(std::uint64_t frame);
  void rewind();
  std::uint64_t position() const;
  bool is_playing() const;
  bool is_recording() const;
  bool is_monitoring() const;
  void set_loop_region(bool enabled, std::uint64_t start, std::uint64_t end);
  void set_punch_region(bool enabled, std::uint64_t in, std::uint64_t out);
  void set_stream_only(bool enabled);
  void arm_count_in();

  // --- metronome and master ---
  void set_click(bool enabled);
  void set_click_volume(float volume);
  void set_click_tempo(std::uint32_t bpm, std::uint8_t numerator, std::uint8_t denominator);
  void set_count_in(std::uint8_t bars);
  void set_master_volume(float volume);

  // --- track table ---
  void set_track_volume(const TrackId& track, float volume);
  void set_track_pan(const TrackId& track, float pan);
  void set_track_mute(const TrackId& track, bool muted);
  void set_track_solo(const TrackId& track, bool solo);
  void set_track_input_trim(const TrackId& track, float trim_db);
  void set_track_input_monitor(const TrackId& track, bool enabled);
  void set_track_input_assignment(const TrackId& track, InputAssignment assignment);
  void unload_track(const TrackId& track);
  void remove_track_slot(const TrackId& track);
  void update_track_file_path(const TrackId& track, const std::string& path);
  std::size_t track_count() const;
  void rebuild_mix_tracks();
  // Swaps in a mix list built outside the mix lock: the entries of tracks that left the table go,
  // `added` are appended, every other entry takes its track's current settings.
  void install_mix_tracks(std::vector<TrackMix> added);
  // Makes the track play the WAV file at `path` from timeline frame `start_frame`, streamed from
  // disk, replacing whatever it played before (disk_io.cpp).
  void load_track_file(const TrackId& track, const std::string& path, std::uint64_t start_frame);

  // --- armed set ---
  void arm_track(const TrackId& track);
  void disarm_track(const TrackId& track);
  bool is_track_armed(const TrackId& track) const;
  std::vector<TrackId> armed_track_ids() const;

  // --- devices and output stream ---
  void set_input_device(std::optional<std::string> name);
  void set_output_device(std::optional<std::string> name);
  std::uint16_t input_channel_count();
  void ensure_output_stream();

  // --- latency ---
  void set_manual_latency(std::int64_t offset);
  std::uint64_t latency_info();

  // --- live-stream attachments and reads ---
  void attach_stream_receiver(std::shared_ptr<ReceiverJitter> jitter);
  void attach_stream_sender(std::shared_ptr<SenderTap> tap);
  void detach_streams();
  std::pair<std::uint64_t, float> take_stream_stats();
  std::pair<std::vector<TrackMeter>, std::vector<float>> take_meters();

  // --- recording folder ---
  void set_recording_dir(std::filesystem::path path);
  const std::filesystem::path& recording_dir() const { return recordings_dir_; }

  // --- input monitoring (monitoring.cpp) ---
  void update_monitor_input();
  void open_monitor_input();

  // --- recording (recording.cpp, take_finalise.cpp) ---
  // The project the next recording belongs to, kept in its recording note.
  void set_recording_project(std::string project_id) { recording_project_ = std::move(project_id); }
  Uuid start_recording();
  RecordingResult stop_recording();
  // Ends the recording in progress without a take (another participant's take began first):
  // its note is marked as refused before anything else, then its capture and note go, so that
  // nothing of it is ever filed, whenever the process may die. Answers its take id and the
  // frames it had captured (none when nothing was recording).
  struct Discarded {
    Uuid take_id;
    std::uint64_t frames = 0;
  };
  std::optional<Discarded> discard_recording();
  // The take id of the recording in progress, if any.
  const std::optional<Uuid>& recording_take_id() const { return take_id_; }
  // Why the recording's capture ended early (a failed write, a full disk), once per failure:
  // later calls answer nullopt until another recording fails.
  std::optional<std::string> take_capture_failure();

  // --- inspection (tests, the command layer) ---
  const EngineConfig& config() const { return config_; }
  DeviceBackend& backend() { return *backend_; }
  DiskIoHandle& disk_io() { return disk_; }
  const std::shared_ptr<TransportState>& transport() const { return transport_; }
  const std::shared_ptr<SharedMix>& mix() const { return mix_; }
  const std::shared_ptr<SharedMeters>& meters() const { return meters_; }
  const TrackState* track(const TrackId& id) const {
    auto it = tracks_.find(id);
    return it == tracks_.end() ? nullptr : &it->second;
  }
  std::uint64_t latency_total() const { return latency_total_; }
  std::int64_t manual_latency() const { return manual_latency_; }
  std::uint32_t next_slot() const { return next_slot_; }
  bool output_open() const { return output_open_; }
  bool input_open() const { return input_open_; }
  const std::optional<std::string>& input_device() const { return input_device_; }
  const std::optional<std::string>& output_device() const { return output_device_; }

 private:
  // The entry for a track, made with default settings when it is not in the table.
  TrackState& track_or_default(const TrackId& id);
  TrackState default_track_state() const;
  std::uint64_t compute_latency_total() const;
  void write_latency_line() const;
  // Closes the capture gate, joins the drain thread and closes (or reopens for monitoring) the
  // input; answers what the capture file holds.
  TakeCapture end_capture();

  // Members in the order the engine releases them (the destructor does it explicitly).
  std::unique_ptr<DeviceBackend> backend_;
  std::unordered_map<TrackId, TrackState> tracks_;
  std::unordered_set<TrackId> armed_;
  DiskIoHandle disk_;
  std::shared_ptr<TransportState> transport_;
  std::shared_ptr<SharedMix> mix_;
  std::shared_ptr<SharedMeters> meters_;
  std::shared_ptr<AtomicF32> input_gain_;  // absent until an input stream opens
  // The track whose input the live gain is: the one recorded, or the one monitored.
  std::optional<TrackId> input_gain_track_;
  std::filesystem::path recordings_dir_;
  std::shared_ptr<SharedPeaks> live_peaks_;
  // Recording drain thread and its result, filled when the thread ends.
  std::optional<std::thread> drain_thread_;
  std::shared_ptr<TakeCapture> drain_result_;
  std::shared_ptr<std::atomic<bool>> drain_stop_;
  std::shared_ptr<CaptureFailure> capture_failure_;
  std::shared_ptr<RecordingNoteCell> note_cell_;
  std::string recording_project_;
  std::optional<std::string> input_device_;
  std::optional<std::string> output_device_;
  EngineConfig config_;
  std::uint64_t rec_start_ = 0;
  std::optional<Uuid> take_id_;
  std::optional<TrackId> recording_track_;
  std::int64_t manual_latency_ = 0;
  std::uint64_t latency_total_ = 0;
  std::uint32_t next_slot_ = 0;
  bool output_open_ = false;
  bool input_open_ = false;
};

// Ends the process after an internal fault that leaves the engine unusable (a mix or meter lock
// poisoned under a control operation). Writes the message to standard error first.
[[noreturn]] void engine_fatal(const char* what) noexcept;

// Release a holder's reference to a sender's tap or a receiver's jitter buffer; the shared block
// is freed once the stream session's reference is gone too.
inline void drop_shared_sample_buffer(std::shared_ptr<SenderTap>& tap) noexcept {
  tap.reset();
}
inline void drop_jitter_buffer_slot(std::shared_ptr<ReceiverJitter>& jitter) noexcept {
  jitter.reset();
}

}  // namespace sorvane
