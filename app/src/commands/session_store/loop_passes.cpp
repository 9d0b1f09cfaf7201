/*
 * Cuts a finished loop recording into one take per pass, each with its own WAV file and, where the
 * combined take has a claimed note, its own note. loop_cuts_recording decides whether there is
 * anything to cut, plan_loop_passes computes the spans, and summarize_recording writes them out
 * and fills the summary. The order of the disk steps matters: the pass ids go into the combined
 * note first, then the passes are written, and only then are the combined WAV and its note
 * removed. An interrupted split can thus be run again under the same ids.
 */
#include "commands/session_store/loop_passes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "codecs/wav.hpp"
#include "commands/session_store/project_store.hpp"
#include "engine/recording_note.hpp"
#include "engine/take_finalise.hpp"
#include "platform/paths.hpp"
#include "util/audio_error.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace sorvane {
namespace fs = std::filesystem;

// The first span carries the pre-roll before the loop as well as one loop length; later spans are
// one loop length each and start at loop_start. With 2550 frames, start 500 and a loop from 1000
// to 2000, the spans are 1500 frames at offset 0 (start 500) and 1000 at offset 1500 (start 1000);
// the last 50 frames are below the minimum of 100 and are left out.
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
    // Saturates instead of wrapping, since a wrapped sum would give a short first pass; `left`
    // then limits it to the file.
    if (first) len = pre_roll > UINT64_MAX - loop_len ? UINT64_MAX : pre_roll + loop_len;
    const std::uint64_t left = file_frames - pos;
    const std::uint64_t frames = len < left ? len : left;
    // A loop length of 0 would otherwise keep `pos` in place and the loop would not end.
    if (frames == 0) break;
    // Only the final span can fall below the minimum, because the earlier ones hold at least a
    // full loop length.
    if (frames >= min_frames) passes.push_back({pos, frames, first ? start : loop_start});
    pos += frames;
    first = false;
  }
  return passes;
}

// A tenth of a second in frames, for example 4410 at 44100 Hz, and at least 1 for very low rates.
std::uint64_t min_loop_pass_frames(std::uint32_t sample_rate) {
  return std::max<std::uint64_t>(1, sample_rate / 10);
}

bool loop_cuts_recording(bool loop_enabled, std::uint64_t loop_start, std::uint64_t loop_end,
                         std::uint64_t frames) {
  // The subtraction is unsigned: a loop from 2000 to 1000 has length 2^64 - 1000, which no real
  // recording exceeds, so it is not cut. A recording exactly one loop long is not cut either.
  return loop_enabled && loop_start != loop_end && loop_end - loop_start < frames;
}

RecordingSummary summarize_recording(const RecordingResult& r) {
  RecordingSummary summary;
  summary.take_id = r.take_id.to_string();
  summary.track_id = r.track_id.to_string();
  summary.duration_frames = r.final_frames;
  summary.start_frame = r.start_frame;
  summary.wav_path = path_text(r.wav_path);
  summary.channels = r.channels;
  summary.lost_frames = r.lost_frames;

  // An uncut recording returns with `takes` empty and its WAV and note untouched.
  if (!loop_cuts_recording(r.loop_active, r.loop_start, r.loop_end, r.final_frames)) return summary;
  const std::uint64_t loop_len = r.loop_end - r.loop_start;
  const std::uint16_t channels = r.channels;
  // The channel count divides the sample count below, so zero has to be refused first.
  if (channels == 0) throw std::runtime_error("cannot split loop recording: channels is 0");
  try {
    // The header alone tells whether the loop is long enough to cut, before anything is read.
    const WavReader header = WavReader::open(r.wav_path);
    if (loop_len < min_loop_pass_frames(header.spec().sample_rate)) {
      log_line(fmt::format(
          "[recording] loop region of {} frames is shorter than 100 ms: the take is not split",
          loop_len));
      return summary;
    }
  } catch (const WavError& e) {
    throw std::runtime_error(
        fmt::format("load combined WAV: {}", AudioError::invalid_wav(e.what()).what()));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("load combined WAV: {}", e.what()));
  }

  WavData data;
  try {
    data = read_wav_samples(r.wav_path);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("load combined WAV: {}", e.what()));
  }
  // The plan rests on the frames actually read from the file, not on final_frames.
  const std::uint64_t file_frames = data.samples.size() / channels;
  const fs::path dir = r.wav_path.has_parent_path() ? r.wav_path.parent_path() : fs::path(".");
  const WavSpec spec{channels, data.sample_rate, 32, WavSampleFormat::Float};

  // The plan may hold a single pass: 1500 frames from frame 0 with a loop from 1000 to 2000 end
  // inside the first span. That pass still becomes a take with a new id.
  const std::vector<PassSpan> plan =
      plan_loop_passes(file_frames, r.start_frame, r.loop_start, r.loop_end);
  const fs::path note_path = recording_note_path(dir, summary.take_id);
  std::optional<RecordingNote> note = read_recording_note(note_path);
  // Each pass's note is claimed as the combined take's is: for the page that stopped it, or for
  // the recovery that finishes it.
  const std::optional<NoteClaim> claim = recording_note_claim(summary.take_id);
  // Without a claim the split goes on without notes. This also ensures that `claim` holds a value
  // wherever `note` does, which the dereference in the pass loop relies on.
  if (note && !claim) note.reset();
  std::vector<std::string> ids;
  if (note && note->stage == RecordingNote::Stage::Split && note->passes.size() == plan.size()) {
    ids = note->passes;  // a split cut short: the same passes again, over what it left
  } else {
    for (std::size_t i = 0; i < plan.size(); ++i) ids.push_back(Uuid::new_v4().to_string());
    // The ids are recorded before the first pass file exists, so a later run finds them in the
    // note and reuses them instead of making a second set of files.
    if (note && !plan.empty()) {
      note->stage = RecordingNote::Stage::Split;
      note->passes = ids;
      write_recording_note(note_path, *note);
    }
  }

  std::size_t kept = 0;
  for (const PassSpan& p : plan) {
    // `kept` doubles as the index into the plan, because an iteration either adds one to it or
    // throws.
    const std::string& id = ids[kept];
    const fs::path path = dir / (id + ".wav");
    // Kept in an optional so that the writer outlives the try block that creates it, and each step
    // can report its own error text.
    std::optional<WavWriter> writer;
    try {
      writer.emplace(WavWriter::create(path, spec));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("create pass WAV: {}", e.what()));
    }
    try {
      // Spans count frames while the buffer counts interleaved samples: offset 1500 in stereo is
      // sample 3000.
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
    if (note) {
      // The pass is a take of its own from here on, finished by its own note.
      RecordingNote pass = *note;
      // The copy keeps the combined take's other fields; the loop flag and pass list are cleared
      // so that the pass is not taken for a recording still to be split.
      pass.stage = RecordingNote::Stage::Take;
      pass.take_id = id;
      pass.start_frame = p.start_frame;
      pass.frames = p.frames;
      pass.loop_enabled = false;
      pass.passes.clear();
      pass.filed_path.clear();
      // Claimed before its note is written, so the note does not appear on disk unclaimed. A throw
      // here leaves the combined WAV in place, as it is deleted only after the last pass.
      if (!claim_recording_note(dir, id, *claim))
        throw std::runtime_error(fmt::format("pass {} is held by another process", id));
      write_recording_note(recording_note_path(dir, id), pass);
    }
    ++kept;
    log_line(fmt::format(
        "[recording] loop split: pass {} at offset {}, {} frames, start_frame={}, saved to {}",
        kept, p.offset, p.frames, p.start_frame, platform::path_to_utf8(path)));
    summary.takes.push_back(
        RecordedPass{id, summary.track_id, p.frames, p.start_frame, path_text(path), channels});
  }
  if (kept > 0) {
    crash_point("split:passes-written");
    std::error_code ec;
    // fs::remove returns false without an error when the file is already gone, hence the ENOENT
    // text. A failed deletion is only logged, and the combined note then stays with the file it
    // describes.
    if (!fs::remove(r.wav_path, ec) || ec)
      log_line(fmt::format("[recording] failed to delete combined loop recording: {}",
                           ec ? os_error_text(ec) : os_error_text(ENOENT)));
    else if (note)
      remove_recording_note(note_path, summary.take_id);
  }
  log_line(
      fmt::format("[recording] loop split: {} passes from {} total frames", kept, r.final_frames));
  return summary;
}

}  // namespace sorvane
