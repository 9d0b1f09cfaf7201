// AudioEngine::start_recording: opens the recording input and its drain thread, then starts the
// transport with the capture gate set for count-in and punch; AudioEngine::stop_recording ends
// the capture and hands it to take finalisation.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "engine/capture_file.hpp"
#include "engine/engine.hpp"
#include "engine/recording_note.hpp"
#include "engine/take_capture.hpp"
#include "engine/take_finalise.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "util/audio_error.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace sorvane {

struct CaptureFailure {
  std::mutex mu;
  std::string text;  // why the capture ended, while not yet taken
  bool pending = false;
};

// A recording's note, changed by the starting thread, once by the drain thread and by a discard.
struct RecordingNoteCell {
  std::mutex mu;
  std::filesystem::path path;
  RecordingNote note;
};
using NoteCell = RecordingNoteCell;

namespace {

// Highest rate a recording ring is sized for; anything above is no device's rate.
constexpr std::uint32_t kMaxRecordingRate = 768000;

// One live peak per 256 input frames: about 20 s at 48 kHz.
constexpr std::size_t kLivePeaksReserve = 4096;

// Stops a drain thread and waits for it; what it captured is dropped.
void end_drain(std::optional<std::thread>& thread, std::shared_ptr<std::atomic<bool>>& stop) {
  if (stop) stop->store(true);
  if (thread && thread->joinable()) thread->join();
  thread.reset();
  stop.reset();
}

// Makes a written file's data durable before a note says it is complete.
void sync_file(const std::filesystem::path& path) {
  const int fd = platform::open_file(path, platform::kReadOnly);
  if (fd < 0) throw std::runtime_error(fmt::format("WAV finalize error: {}", os_error_text(errno)));
  const int rc = platform::sync_file(fd);
  const int err = errno;
  platform::close_file(fd);
  if (rc != 0) throw std::runtime_error(fmt::format("WAV finalize error: {}", os_error_text(err)));
}

// A recording needs room for at least a minute of its capture (32-bit float) before it starts.
void check_free_space(const std::filesystem::path& dir, std::uint32_t rate,
                      std::uint16_t channels) {
  const auto free_bytes = platform::free_space(dir);
  if (!free_bytes) return;  // the volume cannot tell: let the writes show
  const std::uint64_t need = std::uint64_t{rate} * channels * sizeof(float) * 60;
  if (*free_bytes >= need) return;
  constexpr std::uint64_t kMb = 1000 * 1000;
  throw AudioError::other(fmt::format(
      "not enough disk space to record in {}: {} MB free, one minute at {} Hz with {} channel{} "
      "needs {} MB",
      platform::path_to_utf8(dir), *free_bytes / kMb, rate, channels, channels == 1 ? "" : "s",
      (need + kMb - 1) / kMb));
}

// The page's text for a capture that ended early: the folder, and a full disk said as such.
std::string capture_failure_text(const std::filesystem::path& dir, int err,
                                 const std::string& message) {
  if (err == ENOSPC) {
    return fmt::format(
        "Recording stopped: the disk holding {} is full. What was recorded before is kept.",
        platform::path_to_utf8(dir));
  }
  return fmt::format("Recording stopped: cannot write to {}: {}. What was recorded before is kept.",
                     platform::path_to_utf8(dir), message);
}

// Changes the note and writes it again, logging (not failing) when that cannot be done: the
// recording itself goes on, it only loses the chance to be finished after a crash.
template <typename F>
void update_note(NoteCell& cell, F&& change) {
  std::lock_guard lock(cell.mu);
  change(cell.note);
  try {
    write_recording_note(cell.path, cell.note);
  } catch (const std::exception& e) {
    log_line(fmt::format("[recording] could not update {}: {}", cell.path.string(), e.what()));
  }
}

}  // namespace

std::optional<std::string> AudioEngine::take_capture_failure() {
  if (!capture_failure_) return std::nullopt;
  std::lock_guard lock(capture_failure_->mu);
  if (!capture_failure_->pending) return std::nullopt;
  capture_failure_->pending = false;
  return capture_failure_->text;
}

Uuid AudioEngine::start_recording() {
  if (armed_.empty()) throw AudioError::other("no track armed");
  const std::uint32_t rate = config_.sample_rate;
  if (rate == 0 || rate > kMaxRecordingRate) throw AudioError::unsupported_sample_rate(rate);

  // A recording still running is ended first: its drain thread is joined and its track plays
  // again. Its take is lost, as it would be when the engine is dropped.
  if (drain_thread_ || drain_stop_) {
    {
      PoisonGuard g(mix_->mutex);
      if (g.poisoned()) engine_fatal("mix lock poisoned");
      mix_->state.capture->store(false);
    }
    end_drain(drain_thread_, drain_stop_);
    drain_result_.reset();
    if (recording_track_) {
      if (auto it = tracks_.find(*recording_track_); it != tracks_.end()) {
        it->second.recording = false;
      }
    }
    // Its note stays for a later recovery, which may take it from here on.
    if (take_id_) release_recording_note_claim(take_id_->to_string());
    take_id_.reset();
    note_cell_.reset();
    recording_track_.reset();
    transport_->recording.store(false);
  }

  const TrackId track_id = *armed_.begin();
  track_or_default(track_id).recording = true;
  rebuild_mix_tracks();

  std::shared_ptr<AtomicF32> old_gain = input_gain_;
  const std::optional<TrackId> old_gain_track = input_gain_track_;
  std::optional<std::thread> thread;
  std::shared_ptr<std::atomic<bool>> stop;
  // Undoes what a failed start had done: the track plays again, the drain thread ends and the
  // previous gain cell is back.
  // A start that fails leaves no note and no capture file behind.
  std::filesystem::path made_note, made_capture;
  std::string claimed;
  auto roll_back = [&] {
    end_drain(thread, stop);
    if (!made_capture.empty()) remove_quietly(made_capture);
    if (!made_note.empty()) remove_quietly(made_note);
    if (!claimed.empty()) drop_recording_note_claim(claimed);
    if (auto it = tracks_.find(track_id); it != tracks_.end()) it->second.recording = false;
    rebuild_mix_tracks();
    input_gain_ = old_gain;
    input_gain_track_ = old_gain_track;
  };

  try {
    if (const int e = platform::make_dirs(recordings_dir_))
      throw AudioError::other(fmt::format("failed to create recording dir: {}", os_error_text(e)));
    const Uuid take_id = Uuid::new_v4();
    std::filesystem::path path = recordings_dir_ / fmt::format("{}.wav", take_id.to_string());

    const TrackState& track = tracks_.at(track_id);
    const std::uint16_t native = backend_->input_channel_count();
    const InputAssignment input = track.input;
    const std::uint16_t rec_channels = recording_channels(input);
    log_line(fmt::format("[recording] native_channels={}, rec_channels={}, assignment={}", native,
                         rec_channels, assignment_text(input)));
    check_free_space(recordings_dir_, rate, rec_channels);

    input_gain_ = std::make_shared<AtomicF32>(trim_gain(track.input_trim_db));
    input_gain_track_ = track_id;
    {
      PoisonGuard g(live_peaks_->mutex);
      if (!g.poisoned()) {
        live_peaks_->peaks.clear();
        // Room for the peaks of many seconds between two polls, so the callback need not grow it.
        live_peaks_->peaks.reserve(kLivePeaksReserve);
      }
    }

    TakeCapture start;
    start.path = path;
    start.capture_path = capture_file_path(path);
    start.sample_rate = rate;
    start.channels = rec_channels;
    // What finishing the take needs is on disk, synced, before its first sample: a crash from
    // here on leaves a take the store can finish.
    auto cell = std::make_shared<NoteCell>();
    RecordingNote& note = cell->note;
    note.take_id = take_id.to_string();
    note.project_id = recording_project_;
    note.track_id = track_id.to_string();
    note.sample_rate = rate;
    note.channels = rec_channels;
    note.latency_total = compute_latency_total();
    {
      PoisonGuard g(mix_->mutex);
      if (g.poisoned()) engine_fatal("mix lock poisoned");
      note.bpm = mix_->state.click.bpm;
    }
    note.rec_start = transport_->position.load();
    if (transport_->punch_enabled.load() &&
        transport_->punch_out.load() > transport_->punch_in.load() &&
        !(note.rec_start >= transport_->punch_in.load() &&
          note.rec_start < transport_->punch_out.load()))
      note.rec_start = transport_->punch_in.load();
    note.loop_enabled = transport_->loop_enabled.load();
    note.loop_start = transport_->loop_start.load();
    note.loop_end = transport_->loop_end.load();
    cell->path = recording_note_path(recordings_dir_, note.take_id);
    const std::filesystem::path note_path = cell->path;
    try {
      // The note is this recording's from before it exists: no other process finishes it while
      // the recording runs or its page has still to save it.
      if (!claim_recording_note(recordings_dir_, note.take_id, NoteClaim::Page))
        throw std::runtime_error("its note is held by another process");
      claimed = note.take_id;
      write_recording_note(note_path, note);
    } catch (const std::exception& e) {
      throw AudioError::other(fmt::format("failed to create WAV: {}", e.what()));
    }
    CaptureFileWriter writer;
    try {
      writer = CaptureFileWriter(start.capture_path, rec_channels, rate);
    } catch (const std::exception& e) {
      remove_quietly(note_path);
      throw AudioError::other(fmt::format("failed to create WAV: {}", e.what()));
    }
    made_note = note_path;
    made_capture = start.capture_path;
    auto failure = std::make_shared<CaptureFailure>();
    DrainHooks hooks;
    std::shared_ptr<std::atomic<bool>> capture_cell;
    std::shared_ptr<std::atomic<std::uint64_t>> lead_cell;
    {
      PoisonGuard g(mix_->mutex);
      if (g.poisoned()) engine_fatal("mix lock poisoned");
      capture_cell = mix_->state.capture;
      lead_cell = mix_->state.capture_lead;
    }
    // The frames let through ahead of rec_start are known once the gate has opened, which is
    // before the first samples arrive.
    hooks.first_samples = [cell, lead_cell] {
      const std::uint64_t lead = lead_cell->load();
      if (lead != 0) update_note(*cell, [&](RecordingNote& n) { n.capture_lead = lead; });
    };
    // A failed write ends the capture at once; the transport plays on and the page is told.
    hooks.write_failed = [failure, dir = recordings_dir_, capture_cell,
                          transport = transport_](const std::string& message) {
      capture_cell->store(false);
      transport->recording.store(false);
      const int err = message.find("os error 28") != std::string::npos ? ENOSPC : 0;
      log_line(fmt::format("[recording] capture write failed, capture ended: {}", message));
      std::lock_guard lock(failure->mu);
      failure->text = capture_failure_text(dir, err, message);
      failure->pending = true;
    };
    auto gaps = std::make_shared<CaptureGaps>();
    hooks.gaps = gaps;
    auto [producer, consumer] = SpscRing::create(std::uint64_t{rate} * rec_channels * 4);
    stop = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<TakeCapture>();
    try {
      thread.emplace([capture = std::move(start), consumer = std::move(consumer), stop, result,
                      writer = std::move(writer), hooks = std::move(hooks)]() mutable {
        try {
          *result = drain_thread_main(std::move(capture), std::move(consumer), stop,
                                      std::move(writer), std::move(hooks));
        } catch (...) {
          result->drain_failed = true;
        }
      });
    } catch (const std::system_error& e) {
      log_line(fmt::format("failed to spawn thread: {}", e.what()));
      std::abort();
    }

    std::shared_ptr<std::atomic<bool>> capture;
    {
      PoisonGuard g(mix_->mutex);
      if (g.poisoned()) engine_fatal("mix lock poisoned");
      capture = mix_->state.capture;
    }
    auto [feed_writer, feed_reader] = make_monitor_feed(kMonitorFeedCapacity);
    auto in = std::make_shared<RecordingInput>();
    in->scratch.reserve(std::size_t{config_.buffer_size} * rec_channels);
    in->peaks.reserve(config_.buffer_size / 256 + 2);
    in->capture = capture;
    in->gain = input_gain_;
    in->producer = std::move(producer);
    in->monitor = std::move(feed_writer);
    in->live_peaks = live_peaks_;
    in->gaps = gaps;
    in->native_channels = native;
    in->input = input;
    in->rec_channels = rec_channels;
    backend_->open_input_stream(config_, [in](const float* data, std::size_t samples) {
      capture_recording_input(*in, data, samples);
    });
    input_open_ = true;

    {
      PoisonGuard g(mix_->mutex);
      if (g.poisoned()) engine_fatal("mix lock poisoned");
      MixState& mix = mix_->state;
      const std::uint64_t count_in = mix.click.count_in_length();
      const std::uint64_t pos = transport_->position.load();
      rec_start_ = pos;
      mix.input_channels = rec_channels;
      mix.monitor_buffer.clear();
      mix.monitor_feed = std::move(feed_reader);
      const std::uint64_t pin = transport_->punch_in.load();
      const std::uint64_t pout = transport_->punch_out.load();
      bool open;
      if (transport_->punch_enabled.load() && pout > pin) {
        open = count_in == 0 && pos >= pin && pos < pout;
        if (!open) rec_start_ = pin;
      } else {
        open = count_in == 0;
      }
      mix.capture_lead->store(0);
      mix.capture->store(open);
      transport_->count_in_remaining.store(count_in);
      transport_->recording.store(true);
      transport_->playing.store(true);
    }
    disk_.wake();
    drain_thread_ = std::move(thread);
    drain_stop_ = std::move(stop);
    // The start frame is settled under the mix lock above; the note first held an estimate.
    if (rec_start_ != note.rec_start) {
      const std::uint64_t exact = rec_start_;
      update_note(*cell, [&](RecordingNote& n) { n.rec_start = exact; });
    }
    drain_result_ = std::move(result);
    capture_failure_ = std::move(failure);
    note_cell_ = std::move(cell);
    take_id_ = take_id;
    recording_track_ = track_id;
    return take_id;
  } catch (...) {
    roll_back();
    throw;
  }
}

// AudioEngine::stop_recording: closes the capture, joins the drain thread and hands the capture to
// take finalisation (take_finalise.hpp) for its place on the timeline and its file.
TakeCapture AudioEngine::end_capture() {
  if (!take_id_) throw AudioError::other("not recording");
  take_id_.reset();
  note_cell_.reset();
  if (!recording_track_) throw AudioError::other("no recording track");
  const TrackId track_id = *recording_track_;
  recording_track_.reset();

  transport_->recording.store(false);
  {
    PoisonGuard g(mix_->mutex);
    if (g.poisoned()) engine_fatal("mix lock poisoned");
    mix_->state.capture->store(false);
  }
  if (auto stop = std::exchange(drain_stop_, nullptr)) stop->store(true);
  auto thread = std::exchange(drain_thread_, std::nullopt);
  auto result = std::exchange(drain_result_, nullptr);
  if (!thread) throw AudioError::other("no recording drain thread");
  thread->join();
  if (!result || result->drain_failed) throw AudioError::other("drain thread panicked");
  TakeCapture capture = std::move(*result);

  if (auto it = tracks_.find(track_id); it != tracks_.end()) it->second.recording = false;
  rebuild_mix_tracks();

  bool monitors = false;
  for (const TrackId& id : armed_) {
    auto it = tracks_.find(id);
    if (it != tracks_.end() && it->second.monitor) monitors = true;
  }
  backend_->close_input_stream();
  input_open_ = false;
  if (monitors) {
    try {
      open_monitor_input();
    } catch (const std::exception&) {
      // Monitoring stays off until the next change that re-evaluates it.
    }
  }
  return capture;
}

std::optional<AudioEngine::Discarded> AudioEngine::discard_recording() {
  if (!take_id_) return std::nullopt;
  const Uuid take_id = *take_id_;
  // The note says first that the take is refused, so that a crash at any moment after this
  // leaves nothing a recovery would file: it removes what is left instead. The drain thread's
  // later note writes keep the stage, as they write this same note.
  std::filesystem::path note_path;
  if (std::shared_ptr<NoteCell> cell = note_cell_) {
    note_path = cell->path;
    std::lock_guard lock(cell->mu);
    cell->note.stage = RecordingNote::Stage::Discarded;
    try {
      write_recording_note(cell->path, cell->note);
    } catch (const std::exception& e) {
      // Without a note nothing of it can be filed either; only its capture may stay behind.
      log_line(fmt::format("[recording] could not mark {} as discarded ({}); it is removed",
                           cell->path.string(), e.what()));
      remove_quietly(cell->path);
    }
  }
  crash_point("discard:marked");
  const TakeCapture capture = end_capture();
  remove_quietly(capture.capture_path);
  crash_point("discard:capture-removed");
  remove_quietly(capture.path);
  if (note_path.empty())
    note_path = recording_note_path(capture.path.parent_path(), take_id.to_string());
  remove_recording_note(note_path, take_id.to_string());
  return Discarded{take_id, capture.channels ? capture.samples / capture.channels : 0};
}

RecordingResult AudioEngine::stop_recording() {
  if (!take_id_) throw AudioError::other("not recording");
  const Uuid take_id = *take_id_;
  const TrackId track_id = recording_track_.value_or(TrackId{});
  TakeCapture capture = end_capture();

  // A capture that ended early (a failed write) is filed with what reached its file before it.
  if (!capture.write_error.empty()) {
    log_line(fmt::format("[recording] capture ended early ({}); filing {} samples",
                         capture.write_error, capture.samples));
  }
  const std::uint64_t frames = capture.channels ? capture.samples / capture.channels : 0;
  latency_total_ = compute_latency_total();
  write_latency_line();
  std::uint32_t bpm;
  std::uint64_t lead;
  {
    PoisonGuard g(mix_->mutex);
    if (g.poisoned()) engine_fatal("mix lock poisoned");
    bpm = mix_->state.click.bpm;
    lead = mix_->state.capture_lead->load();
  }
  // The frames captured ahead of rec_start (the gate opens a buffer early at the end of a
  // count-in, and at the start of the buffer that crosses punch_in) count like latency.
  const TakePlacement p =
      place_take(rec_start_, latency_total_ + lead, bpm, config_.sample_rate, frames);
  crash_point("stop:before-take");
  std::filesystem::path written;
  try {
    written = write_take_wav(capture, p.trim, p.lead_silence);
    sync_file(written);
  } catch (const std::exception& e) {
    // No partial take beside the capture: the capture and its note stay, and the store
    // finishes the take from them once there is room.
    remove_quietly(capture.path);
    release_recording_note_claim(take_id.to_string());
    throw AudioError::other(fmt::format(
        "{}; the recording is kept in {} and is recovered when the project is opened again",
        e.what(), capture.capture_path.string()));
  }
  crash_point("stop:take-written");
  const std::uint64_t ls = transport_->loop_start.load();
  const std::uint64_t le = transport_->loop_end.load();
  const bool loop_active = transport_->loop_enabled.load() && ls < le;
  const std::filesystem::path note_path =
      recording_note_path(capture.path.parent_path(), take_id.to_string());
  bool note_done = true;
  if (std::optional<RecordingNote> note = read_recording_note(note_path)) {
    note->stage = RecordingNote::Stage::Take;
    note->start_frame = p.snapped;
    note->frames = p.final_frames;
    note->loop_enabled = loop_active;
    note->loop_start = ls;
    note->loop_end = le;
    try {
      write_recording_note(note_path, *note);
    } catch (const std::exception& e) {
      // The capture stays beside the take then, and the store finishes the take from it.
      note_done = false;
      log_line(fmt::format("[recording] could not update {}: {}", note_path.string(), e.what()));
    }
  }
  crash_point("stop:note-written");
  // The take file holds everything now; a capture file is left behind only when that failed.
  if (note_done) remove_quietly(capture.capture_path);
  crash_point("stop:capture-removed");
  log_line(
      fmt::format("[engine] recording: rec_start={} compensation={} beat_adjust={} snapped=beat{} "
                  "trim={} final={}",
                  rec_start_, latency_total_, p.beat_adjust, p.beat + 1, p.trim, p.final_frames));
  if (p.lead_silence > 0) {
    log_line(fmt::format("[engine] recording: {} frames of leading silence keep the take in place",
                         p.lead_silence));
  }

  RecordingResult r;
  r.loop_active = loop_active;
  r.loop_start = ls;
  r.loop_end = le;
  r.wav_path = std::move(written);
  r.take_id = take_id;
  r.track_id = track_id;
  r.final_frames = p.final_frames;
  r.start_frame = p.snapped;
  r.channels = capture.channels;
  r.lost_frames = capture.channels ? capture.lost_samples / capture.channels : 0;
  if (r.lost_frames > 0) {
    log_line(fmt::format(
        "[recording] the disk held the capture too long: {} frames ({:.3f} s) of input are lost "
        "and are silence in the take, so what follows keeps its time",
        r.lost_frames, static_cast<double>(r.lost_frames) / config_.sample_rate));
  }
  return r;
}

}  // namespace sorvane
