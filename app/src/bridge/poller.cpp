#include "bridge/poller.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bridge/records.hpp"
#include "engine/engine.hpp"
#include "json/writer.hpp"
#include "util/log.hpp"

namespace sorvane {
namespace {

constexpr auto kPollPause = std::chrono::milliseconds(33);
constexpr std::uint64_t kStatsEvery = 30;
constexpr const char* kEvent = "transport-position";
constexpr const char* kFailedEvent = "recording-failed";

// Guards the pairing of playhead_generation and playhead_running: a poller that ends clears the
// flag only while its generation is still the current one, so it never clears a newer poller's.
std::mutex g_flag_mu;

bool is_current(const AudioState& state, std::uint64_t generation) {
  return state.playhead_generation.load() == generation && state.playhead_running.load();
}

void emit_position(EventSink& events, const TransportPosition& p) {
  try {
    events.emit(kEvent, to_json(p));
  } catch (...) {
    // A failed emit is ignored; the next cycle tries again.
  }
}

void poll_thread(EventSink& events, AudioState& state, std::uint64_t generation) {
  log_line("[playhead] polling thread started");
  for (std::uint64_t cycle = 0;; ++cycle) {
    if (!is_current(state, generation)) break;

    TransportPosition pos;
    std::optional<std::string> capture_failure;
    std::pair<std::uint64_t, float> stats{0, 0.0f};
    const bool read_stats = cycle % kStatsEvery == 0;
    {
      PoisonGuard guard(state.engine_lock);
      if (guard.poisoned()) {
        log_line(fmt::format("[playhead] engine mutex poisoned: {}, exiting", kPoisonedLockText));
        break;
      }
      if (!state.engine) {
        log_line("[playhead] engine is None, exiting");
        break;
      }
      AudioEngine& e = *state.engine;
      auto [meters, peaks] = e.take_meters();
      pos.track_meters = std::move(meters);
      pos.rec_peaks = std::move(peaks);
      if (read_stats) stats = e.take_stream_stats();
      pos.position_frames = e.position();
      pos.playing = e.is_playing();
      capture_failure = e.take_capture_failure();
    }
    // A recording whose capture could not be written has ended: the page learns it at once,
    // while the transport plays on.
    if (capture_failure) {
      try {
        json::Writer w;
        w.begin_object().key("error").value(*capture_failure).end_object();
        events.emit(kFailedEvent, w.take());
      } catch (...) {
        // the page learns it from stop_recording's result instead
      }
    }
    if (read_stats && stats.first != 0)
      log_line(
          fmt::format("[playhead] stream_mixed={} stream_peak={:.4f}", stats.first, stats.second));

    bool monitoring = false;
    {
      PoisonGuard guard(state.engine_lock);
      monitoring = !guard.poisoned() && state.engine && state.engine->is_monitoring();
    }

    // The recording peaks were taken away from the engine: send them even when a restart came
    // meanwhile, then leave the rest (and the closing pair) to the newer poller.
    emit_position(events, pos);
    if (!is_current(state, generation)) break;

    if (!pos.playing && !monitoring) {
      TransportPosition closing;
      closing.position_frames = pos.position_frames;
      closing.playing = false;
      closing.track_meters = std::move(pos.track_meters);
      for (auto& m : closing.track_meters) m.peak_l = m.peak_r = 0.0f;
      emit_position(events, closing);
      std::lock_guard lock(g_flag_mu);
      if (state.playhead_generation.load() == generation) state.playhead_running.store(false);
      break;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  log_line("[playhead] polling thread ended");
  state.live_pollers.fetch_sub(1);  // the last touch of state
}

}  // namespace

void spawn_playhead_poller(EventSink& events, AudioState& state) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(g_flag_mu);
    generation = state.playhead_generation.fetch_add(1) + 1;
    state.playhead_running.store(true);
  }
  state.live_pollers.fetch_add(1);
  try {
    std::thread(poll_thread, std::ref(events), std::ref(state), generation).detach();
  } catch (const std::system_error& e) {
    state.live_pollers.fetch_sub(1);
    throw std::runtime_error(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

int live_playhead_pollers(const AudioState& state) {
  return state.live_pollers.load();
}

}  // namespace sorvane
