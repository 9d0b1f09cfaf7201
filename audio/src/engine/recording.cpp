// AudioEngine::start_recording: opens the recording input and its drain thread, then starts the
// transport with the capture gate set for count-in and punch; AudioEngine::stop_recording ends
// the capture and hands it to take finalisation.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "engine/capture_file.hpp"
#include "engine/engine.hpp"
#include "engine/take_capture.hpp"
#include "engine/take_finalise.hpp"
#include "util/audio_error.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace sorvane {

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

}  // namespace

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
    take_id_.reset();
    recording_track_.reset();
    transport_->recording.store(false);
  }

  const TrackId track_id = *armed_.begin();
  track_or_default(track_id).recording = true;
  rebuild_mix_tracks();

  std::shared_ptr<AtomicF32> old_gain = input_gain_;
  std::optional<std::thread> thread;
  std::shared_ptr<std::atomic<bool>> stop;
  // Undoes what a failed start had done: the track plays again, the drain thread ends and the
  // previous gain cell is back.
  auto roll_back = [&] {
    end_drain(thread, stop);
    if (auto it = tracks_.find(track_id); it != tracks_.end()) it->second.recording = false;
    rebuild_mix_tracks();
    input_gain_ = old_gain;
  };

  try {
    std::error_code ec;
    std::filesystem::create_directories(recordings_dir_, ec);
    if (ec) {
      throw AudioError::other(fmt::format("failed to create recording dir: {}", os_error_text(ec)));
    }
    const Uuid take_id = Uuid::new_v4();
    std::filesystem::path path = recordings_dir_ / fmt::format("{}.wav", take_id.to_string());

    const TrackState& track = tracks_.at(track_id);
    const std::uint16_t native = backend_->input_channel_count();
    const InputAssignment input = track.input;
    const std::uint16_t rec_channels = recording_channels(input);
    log_line(fmt::format("[recording] native_channels={}, rec_channels={}, assignment={}", native,
                         rec_channels, assignment_text(input)));

    input_gain_ = std::make_shared<AtomicF32>(trim_gain(track.input_trim_db));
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
    CaptureFileWriter writer;
    try {
      writer = CaptureFileWriter(start.capture_path, rec_channels, rate);
    } catch (const std::exception& e) {
      throw AudioError::other(fmt::format("failed to create WAV: {}", e.what()));
    }
    auto [producer, consumer] = SpscRing::create(std::uint64_t{rate} * rec_channels * 4);
    stop = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<TakeCapture>();
    try {
      thread.emplace([capture = std::move(start), consumer = std::move(consumer), stop, result,
                      writer = std::move(writer)]() mutable {
        try {
          *result =
              drain_thread_main(std::move(capture), std::move(consumer), stop, std::move(writer));
        } catch (...) {
          result->drain_failed = true;
        }
      });
    } catch (const std::system_error&) {
      log_line("failed to spawn thread");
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
      mix.capture_lead = 0;
      mix.capture->store(open);
      transport_->count_in_remaining.store(count_in);
      transport_->recording.store(true);
      transport_->playing.store(true);
    }
    disk_.wake();
    drain_thread_ = std::move(thread);
    drain_stop_ = std::move(stop);
    drain_result_ = std::move(result);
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
RecordingResult AudioEngine::stop_recording() {
  if (!take_id_) throw AudioError::other("not recording");
  const Uuid take_id = *take_id_;
  take_id_.reset();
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

  if (!capture.write_error.empty()) {
    throw AudioError::other(fmt::format("WAV write error: {}", capture.write_error));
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
    lead = mix_->state.capture_lead;
  }
  // The frames captured ahead of rec_start (the gate opens a buffer early at the end of a
  // count-in, and at the start of the buffer that crosses punch_in) count like latency.
  const TakePlacement p =
      place_take(rec_start_, latency_total_ + lead, bpm, config_.sample_rate, frames);
  std::filesystem::path written = write_take_wav(capture, p.trim, p.lead_silence);
  // The take file holds everything now; a capture file is left behind only when that failed.
  remove_quietly(capture.capture_path);
  log_line(
      fmt::format("[engine] recording: rec_start={} compensation={} beat_adjust={} snapped=beat{} "
                  "trim={} final={}",
                  rec_start_, latency_total_, p.beat_adjust, p.beat + 1, p.trim, p.final_frames));
  if (p.lead_silence > 0) {
    log_line(fmt::format("[engine] recording: {} frames of leading silence keep the take in place",
                         p.lead_silence));
  }

  RecordingResult r;
  const std::uint64_t ls = transport_->loop_start.load();
  const std::uint64_t le = transport_->loop_end.load();
  r.loop_active = transport_->loop_enabled.load() && ls < le;
  r.loop_start = ls;
  r.loop_end = le;
  r.wav_path = std::move(written);
  r.take_id = take_id;
  r.track_id = track_id;
  r.final_frames = p.final_frames;
  r.start_frame = p.snapped;
  r.channels = capture.channels;
  return r;
}

}  // namespace sorvane
