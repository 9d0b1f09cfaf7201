#include "commands/recording/take_recording.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>

#include "bridge/command_table.hpp"
#include "bridge/engine_access.hpp"
#include "bridge/events.hpp"
#include "bridge/poller.hpp"
#include "codecs/wav.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/session_store_commands.hpp"
#include "engine/take_finalise.hpp"
#include "json/args.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace sorvane {
namespace fs = std::filesystem;

std::vector<PassSpan> plan_loop_passes(std::uint64_t file_frames, std::uint64_t start,
                                       std::uint64_t loop_start, std::uint64_t loop_end) {
  const std::uint64_t loop_len = loop_end - loop_start;  // modulo 2^64, as the caller checked
  const std::uint64_t pre_roll = loop_start > start ? loop_start - start : 0;
  const std::uint64_t min_frames = loop_len / 10;
  std::vector<PassSpan> passes;
  std::uint64_t pos = 0;
  bool first = true;
  while (pos < file_frames) {
    std::uint64_t len = loop_len;
    if (first) len = pre_roll > UINT64_MAX - loop_len ? UINT64_MAX : pre_roll + loop_len;
    const std::uint64_t left = file_frames - pos;
    const std::uint64_t frames = len < left ? len : left;
    if (frames == 0) break;
    if (frames >= min_frames) passes.push_back({pos, frames, first ? start : loop_start});
    pos += frames;
    first = false;
  }
  return passes;
}

RecordingSummary summarize_recording(const RecordingResult& r) {
  RecordingSummary summary;
  summary.take_id = r.take_id.to_string();
  summary.track_id = r.track_id.to_string();
  summary.duration_frames = r.final_frames;
  summary.start_frame = r.start_frame;
  summary.wav_path = path_text(r.wav_path);
  summary.channels = r.channels;

  const std::uint64_t loop_len = r.loop_end - r.loop_start;
  if (!r.loop_active || r.loop_start == r.loop_end || loop_len >= r.final_frames) return summary;
  const std::uint16_t channels = r.channels;
  if (channels == 0) throw std::runtime_error("cannot split loop recording: channels is 0");

  WavData data;
  try {
    data = read_wav_samples(r.wav_path.string());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("load combined WAV: {}", e.what()));
  }
  const std::uint64_t file_frames = data.samples.size() / channels;
  const fs::path dir = r.wav_path.has_parent_path() ? r.wav_path.parent_path() : fs::path(".");
  const WavSpec spec{channels, data.sample_rate, 32, WavSampleFormat::Float};

  std::size_t kept = 0;
  for (const PassSpan& p : plan_loop_passes(file_frames, r.start_frame, r.loop_start, r.loop_end)) {
    const std::string id = Uuid::new_v4().to_string();
    const fs::path path = dir / (id + ".wav");
    std::optional<WavWriter> writer;
    try {
      writer.emplace(WavWriter::create(path.string(), spec));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("create pass WAV: {}", e.what()));
    }
    try {
      writer->write_f32(
          std::span<const float>(data.samples).subspan(p.offset * channels, p.frames * channels));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("write sample: {}", e.what()));
    }
    try {
      writer->finalize();
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("finalize pass WAV: {}", e.what()));
    }
    ++kept;
    log_line(fmt::format(
        "[recording] loop split: pass {} at offset {}, {} frames, start_frame={}, saved to {}",
        kept, p.offset, p.frames, p.start_frame, path.string()));
    summary.takes.push_back(
        RecordedPass{id, summary.track_id, p.frames, p.start_frame, path_text(path), channels});
  }
  if (kept > 0) {
    std::error_code ec;
    if (!fs::remove(r.wav_path, ec) || ec)
      log_line(fmt::format("[recording] failed to delete combined loop recording: {}",
                           ec ? os_error_text(ec) : os_error_text(ENOENT)));
  }
  log_line(
      fmt::format("[recording] loop split: {} passes from {} total frames", kept, r.final_frames));
  return summary;
}

RecordingStarted start_recording(AudioState& state, EventSink& events,
                                 std::string_view project_id) {
  log_line("[recording] start_recording called");
  check_project_id(project_id);
  try {
    const fs::path dir = get_recording_dir(project_id);
    engine_set_recording_dir(state, dir.string());
  } catch (const std::runtime_error&) {
    // the engine keeps the folder it had
  }
  StartedRecording started = engine_start_recording(state);
  spawn_playhead_poller(events, state);
  return RecordingStarted{started.take_id.to_string(), started.track_id.to_string()};
}

RecordingSummary stop_recording(AudioState& state) {
  log_line("[recording] stop_recording called");
  RecordingResult result = engine_stop_recording(state);
  log_line(fmt::format("[recording] stop complete, take={}, frames={}", result.take_id.to_string(),
                       result.final_frames));
  if (result.final_frames == 0) {
    // Everything captured lay within the latency compensation (or nothing was captured): a take
    // of no frames would be filed, uploaded and drawn as nothing.
    std::error_code ec;
    std::filesystem::remove(result.wav_path, ec);
    throw std::runtime_error(
        "recording too short: no audio is left after latency compensation and beat placement");
  }
  return summarize_recording(result);
}

}  // namespace sorvane
