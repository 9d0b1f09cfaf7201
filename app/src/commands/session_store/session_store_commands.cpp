// The store's commands on manifests, folders, local takes and the view state.
#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <unordered_map>
#include <unordered_set>

#include "bridge/command_table.hpp"
#include "bridge/engine_access.hpp"
#include "bridge/records.hpp"
#include "codecs/wav.hpp"
#include "commands/app_settings/app_settings.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/session_store_commands.hpp"
#include "commands/session_store/side_by_side.hpp"
#include "commands/session_store/take_recovery.hpp"
#include "engine/recording_note.hpp"
#include "json/args.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "util/audio_error.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

std::string json_text(std::string_view s) {
  json::Writer w;
  w.value(s);
  return w.take();
}

bool exists_at(const std::string& path) {
  std::error_code ec;
  return fs::exists(platform::path_from_utf8(path), ec) && !ec;
}

// Component-by-component prefix test on normalised paths: "/a/rec/x.wav" lies in "/a/rec", but
// "/a/recordings2/x.wav" does not.
bool is_within(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di) {
    if (di->empty()) continue;  // the trailing separator of "dir/"
    if (pi == p.end() || *pi != *di) return false;
    ++pi;
  }
  return true;
}

enum class FilePresence { Present, Gone, Unreachable };

// Gone only when the file's own folder is there and the file is not; a missing folder, a volume
// that is not mounted or a path that cannot be looked at says nothing about the file.
FilePresence take_file_presence(const std::string& wav_path) {
  const fs::path path(wav_path);
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (fs::exists(st)) return FilePresence::Present;
  if (st.type() != fs::file_type::not_found) return FilePresence::Unreachable;
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code folder_ec;
  return fs::is_directory(folder, folder_ec) ? FilePresence::Gone : FilePresence::Unreachable;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// Moves src to dst without ever replacing a file at dst. Answers 0, EEXIST when dst is taken, or
// the errno of the step that failed.
int move_no_replace(const fs::path& src, const fs::path& dst) {
  const int moved = platform::rename_no_replace(src, dst);
  if (moved == 0) return 0;
  if (moved == EEXIST) return EEXIST;
  // Another file system (or no renameat2 support): copy, then remove the source.
  std::error_code ec;
  fs::copy_file(src, dst, fs::copy_options::none, ec);
  if (ec) return ec.value();
  fs::remove(src, ec);
  return ec ? ec.value() : 0;
}

// The engine plays the take from its new path. No engine, or a track id that is not a UUID: the
// engine is simply not told.
void tell_engine_track_file(AudioState& state, const std::string& track_id, const fs::path& file) {
  try {
    engine_update_track_file(state, json::parse_track_id(track_id), platform::path_to_utf8(file));
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

std::string project_dir_prefix(std::string_view project_id) {
  if (project_id.size() <= 8) return std::string(project_id);
  std::size_t n = 8;
  // Do not cut a multi-byte character: back up to the start of the one the eighth byte is in.
  while (n > 0 && (static_cast<unsigned char>(project_id[n]) & 0xC0) == 0x80) --n;
  return std::string(project_id.substr(0, n));
}

fs::path get_recording_dir(std::string_view project_id) {
  check_project_id(project_id);
  const auto m = load_manifest_shared(project_id);
  fs::path dir = recording_dir_for_manifest(*m, project_id);
  make_recordings_dir(dir, *m, project_id, "create dir");
  return dir;
}

void set_manifest_project_info(std::string_view project_id, const std::string& project_name,
                               std::uint32_t bpm, const std::string& time_sig,
                               std::uint32_t sample_rate) {
  check_project_id(project_id);
  with_manifest_lock([&] {
    bool from_file = false;
    const auto kept = load_manifest_shared(project_id, &from_file);
    // Every session open sets the same details again. The manifest file was read just now under
    // this lock; when it already holds them it is neither copied, read again nor written, and the
    // next read is answered from the copy kept for it.
    if (from_file && kept->project_dir && kept->project_name == project_name && kept->bpm == bpm &&
        kept->time_sig == time_sig && kept->sample_rate == sample_rate)
      return;
    ProjectManifest m = *kept;
    bool changed = m.project_name != project_name || m.bpm != bpm || m.time_sig != time_sig ||
                   m.sample_rate != sample_rate;
    m.project_name = project_name;
    m.bpm = bpm;
    m.time_sig = time_sig;
    m.sample_rate = sample_rate;
    if (!m.project_dir) {
      AppSettings s = load_app_settings();
      if (s.project_root) {
        const fs::path root = platform::path_from_utf8(*s.project_root);
        const std::string name = sanitize_file_name(project_name);
        fs::path candidate = name.empty() ? root : root / platform::path_from_utf8(name);
        std::error_code ec;
        if (fs::exists(candidate, ec) || fs::is_symlink(candidate, ec))
          candidate = root / platform::path_from_utf8(
                                 fmt::format("{} ({})", name, project_dir_prefix(project_id)));
        m.project_dir = path_text(candidate);
        changed = true;
      }
    }
    if (from_file && !changed) return;
    save_manifest_if_changed(project_id, m);
  });
}

namespace {

// One take of a save, placed in the manifest in memory: its file moved into the track folder
// (where it was moved from, to put it back when the save fails) and its note, removed once the
// manifest holds the take.
struct PlacedTake {
  LocalTake take;
  std::string file_name;
  std::optional<fs::path> note_path;  // the take's recording note, claimed by this process
  bool claimed_here = false;          // claimed by this save, not by a recording or recovery
  bool moved = false;
  fs::path src, dest;
  std::string track_id;
};

// Lets go of a claim this save made itself; one of a recording or a recovery stays theirs.
void release_own_claim(const PlacedTake& p) {
  if (p.claimed_here) release_recording_note_claim(p.take.take_id);
}

// The note of a take saved here. A note claimed by another process belongs to a recording still
// running there (or to its page, or to its recovery): that take is not this save's to move.
std::optional<fs::path> claim_note_for_save(const fs::path& rec_dir, const std::string& take_id,
                                            bool& claimed_here) {
  claimed_here = false;
  // Only a take id in the UUID form names a note; any other names no file.
  if (!is_hyphenated_uuid(take_id)) return std::nullopt;
  const fs::path note_path = recording_note_path(rec_dir, take_id);
  if (recording_note_claim(take_id)) return note_path;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(note_path, ec))) return std::nullopt;
  bool got = false;
  try {
    got = claim_recording_note(rec_dir, take_id, NoteClaim::Recovery);
  } catch (const std::runtime_error&) {
  }
  if (!got)
    throw std::runtime_error(
        fmt::format("the take {} is being recorded or saved by another Sorvane window", take_id));
  claimed_here = true;
  return note_path;
}

// Everything of save_local_take up to the manifest's save, on the manifest `m` held under the
// manifest lock: take number, file name, the move into the track folder, peaks, and the record
// put into `m`.
PlacedTake place_take(AudioState& state, const SaveLocalTakeArgs& a, ProjectManifest& m) {
  // The id names the take's note and, downloaded by others, its files: only the UUID form.
  check_take_id(a.take_id);
  const auto for_track = static_cast<std::size_t>(
      std::count_if(m.takes.begin(), m.takes.end(),
                    [&](const LocalTake& t) { return t.track_id == a.track_id; }));
  std::uint32_t take_number =
      static_cast<std::uint32_t>(std::min<std::size_t>(for_track, UINT32_MAX - 1)) + 1;
  log_line(fmt::format(
      "[session] save_local_take: track_id={} track_name={} take_number={} (total takes in "
      "manifest: {}, for this track: {})",
      a.track_id, a.track_name, take_number, m.takes.size(), for_track));

  auto file_name_for = [&](std::uint32_t n) {
    return take_wav_file_name(a.project_name, a.track_name, a.track_number, a.start_frame, n,
                              a.sample_rate, a.bpm, a.beats_per_bar);
  };
  PlacedTake placed;
  placed.track_id = a.track_id;
  placed.file_name = file_name_for(take_number);

  const fs::path rec_dir = recording_dir_for_manifest(m, a.project_id);
  // A recorded take keeps its recording note until it is in the manifest; the note learns
  // where the take goes before it moves, so a crash in between still finds it.
  placed.note_path = claim_note_for_save(rec_dir, a.take_id, placed.claimed_here);
  try {
    std::optional<RecordingNote> note;
    if (placed.note_path) note = read_recording_note(*placed.note_path);
    fs::path track_dir = rec_dir;
    if (std::string folder = sanitize_file_name(a.track_name); !folder.empty())
      track_dir /= platform::path_from_utf8(folder);
    make_recordings_dir(track_dir, m, a.project_id, "create track dir");
    fs::path dest = track_dir / placed.file_name;

    LocalTake& take = placed.take;
    std::string file_path = a.wav_path;  // where the audio is now, as the system names it
    const fs::path src(a.wav_path);
    std::error_code ec;
    const bool moving = fs::exists(src, ec) && !same_path(src, dest);
    // The source is looked at before it is moved: only a regular file that reads as a WAV
    // leaves its place, so a wrong path from the page never relocates a user's file or folder.
    std::optional<WavInfo> probed;
    if (moving) {
      if (!fs::is_regular_file(src, ec))
        throw std::runtime_error(fmt::format("load WAV metadata: {}",
                                             AudioError::invalid_wav("not a regular file").what()));
      try {
        // A rate the engine cannot play is refused here as on every other road in.
        require_playable_rate(WavReader::open(a.wav_path).spec().sample_rate);
        if (!a.peaks) probed = probe_wav_info(a.wav_path, 4000);
      } catch (const WavError& e) {
        throw std::runtime_error(
            fmt::format("load WAV metadata: {}", AudioError::invalid_wav(e.what()).what()));
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(fmt::format("load WAV metadata: {}", e.what()));
      }
    }
    if (moving) {
      // The take number counts the track's takes, which can repeat a name still on disk (after
      // a removal, or a file left by an earlier run): never replace another take's audio, step
      // the number up to a free name instead.
      for (;;) {
        // A note written ahead with this destination (prewrite_notes) needs no second write.
        if (note && note->filed_path != platform::path_to_utf8(dest)) {
          note->filed_path = platform::path_to_utf8(dest);
          try {
            write_recording_note(*placed.note_path, *note);
          } catch (const std::runtime_error& e) {
            log_line(fmt::format("[session] could not update {}: {}", placed.note_path->string(),
                                 e.what()));
          }
        }
        int e = move_no_replace(src, dest);
        if (e == 0) break;
        if (e != EEXIST || take_number == UINT32_MAX)
          throw std::runtime_error(fmt::format("move WAV: {}", os_error_text(e)));
        placed.file_name = file_name_for(++take_number);
        dest = track_dir / placed.file_name;
        if (same_path(src, dest)) break;
      }
      placed.moved = !same_path(src, dest);
      placed.src = src;
      placed.dest = dest;
      tell_engine_track_file(state, a.track_id, dest);
      take.wav_path = path_text(dest);
      file_path = platform::path_to_utf8(dest);
    } else {
      take.wav_path = a.wav_path;
    }

    take.take_id = a.take_id;
    take.track_id = a.track_id;
    take.start_frame = a.start_frame;
    take.duration_frames = a.duration_frames;
    take.sample_rate = a.sample_rate;
    if (a.peaks) {
      take.peaks = *a.peaks;
      take.peaks_l = a.peaks_l.value_or(std::vector<float>{});
      take.peaks_r = a.peaks_r.value_or(std::vector<float>{});
      take.channels = a.channels;
      take.duration_ms = duration_ms(a.duration_frames, a.sample_rate);
    } else {
      WavInfo info;
      if (probed) {
        info = std::move(*probed);
      } else {
        try {
          info = probe_wav_info(file_path, 4000);
        } catch (const std::runtime_error& e) {
          throw std::runtime_error(fmt::format("load WAV metadata: {}", e.what()));
        }
      }
      take.peaks = std::move(info.peaks);
      take.peaks_l = std::move(info.peaks_l);
      take.peaks_r = std::move(info.peaks_r);
      take.channels = info.channels;
      take.duration_ms = duration_ms(info.frames, info.sample_rate);
    }
  } catch (...) {
    release_own_claim(placed);
    throw;
  }

  if (!a.project_name.empty()) m.project_name = a.project_name;
  if (a.bpm != 0) m.bpm = a.bpm;
  if (a.beats_per_bar != 0) m.time_sig = fmt::format("{}/4", a.beats_per_bar);
  if (a.sample_rate != 0) m.sample_rate = a.sample_rate;
  std::erase_if(m.takes, [&](const LocalTake& t) { return t.take_id == placed.take.take_id; });
  m.takes.push_back(placed.take);
  return placed;
}

// The take is in the manifest: its note goes, and with it the claim.
void finish_placed(const PlacedTake& p) {
  if (p.note_path) remove_recording_note(*p.note_path, p.take.take_id);
  log_line(fmt::format("[session] saved take: {}", p.file_name));
}

// Not filed: the audio goes back where the page knows it, so the same call can be tried again
// once the manifest can be written.
void undo_placed(AudioState& state, const PlacedTake& p) {
  if (p.moved) {
    if (int e = move_no_replace(p.dest, p.src)) {
      log_line(fmt::format("[session] save_local_take: could not move {} back to {}: {}",
                           platform::path_to_utf8(p.dest), platform::path_to_utf8(p.src),
                           os_error_text(e)));
    } else {
      tell_engine_track_file(state, p.track_id, p.src);
    }
  }
  release_own_claim(p);
}

// Before a batch is placed, the notes of its recorded takes learn where each take is about to
// move, all at once: each note is written and synced on its own before its take moves, and
// syncing them side by side costs about one sync instead of one per take. The destination is
// foreseen as place_take names it (the track's takes so far, this batch's included); a take whose
// name is taken, or whose note this process does not hold, is left to place_take, which writes
// its note itself.
void prewrite_notes(const std::vector<SaveLocalTakeArgs>& all, const ProjectManifest& m,
                    std::string_view project_id) {
  if (all.size() < 2) return;
  const fs::path rec_dir = recording_dir_for_manifest(m, project_id);
  std::unordered_map<std::string, std::size_t> count;
  std::unordered_map<std::string, std::unordered_set<std::string>> ids;
  for (const auto& t : m.takes) {
    ++count[t.track_id];
    ids[t.track_id].insert(t.take_id);
  }
  struct Write {
    fs::path note;
    RecordingNote content;
  };
  std::vector<Write> writes;
  for (const SaveLocalTakeArgs& a : all) {
    const std::size_t for_track = count[a.track_id];
    if (ids[a.track_id].insert(a.take_id).second) ++count[a.track_id];
    if (!is_hyphenated_uuid(a.take_id) || !recording_note_claim(a.take_id)) continue;
    const std::uint32_t take_number =
        static_cast<std::uint32_t>(std::min<std::size_t>(for_track, UINT32_MAX - 1)) + 1;
    fs::path track_dir = rec_dir;
    if (std::string folder = sanitize_file_name(a.track_name); !folder.empty())
      track_dir /= platform::path_from_utf8(folder);
    const fs::path dest =
        track_dir / platform::path_from_utf8(take_wav_file_name(
                        a.project_name, a.track_name, a.track_number, a.start_frame, take_number,
                        a.sample_rate, a.bpm, a.beats_per_bar));
    std::error_code ec;
    if (!fs::is_directory(track_dir, ec) || fs::exists(fs::symlink_status(dest, ec)) ||
        same_path(a.wav_path, dest) || !fs::is_regular_file(a.wav_path, ec))
      continue;
    const fs::path note_path = recording_note_path(rec_dir, a.take_id);
    std::optional<RecordingNote> note = read_recording_note(note_path);
    if (!note || note->filed_path == platform::path_to_utf8(dest)) continue;
    note->filed_path = platform::path_to_utf8(dest);
    writes.push_back({note_path, std::move(*note)});
  }
  side_by_side(writes.size(), [&](std::size_t i) {
    try {
      write_recording_note(writes[i].note, writes[i].content);
    } catch (const std::runtime_error&) {
      // place_take writes it again, and reports what fails then
    }
  });
}

}  // namespace

std::vector<SavedTakeResult> save_local_takes(
    AudioState& state, std::string_view project_id, const std::vector<SaveLocalTakeArgs>& all,
    const std::function<void(const std::vector<std::string>&)>& before_save) {
  check_project_id(project_id);
  return with_manifest_lock([&] {
    // The lock is held from here to the save, so this one read serves the whole change.
    ProjectManifest m = load_manifest(project_id);
    prewrite_notes(all, m, project_id);
    std::vector<SavedTakeResult> out(all.size());
    std::vector<std::pair<std::size_t, PlacedTake>> placed;
    for (std::size_t i = 0; i < all.size(); ++i) {
      try {
        placed.emplace_back(i, place_take(state, all[i], m));
      } catch (const std::runtime_error& e) {
        out[i].error = e.what();
      }
    }
    if (placed.empty()) return out;
    std::vector<std::string> ids;
    for (const auto& [i, p] : placed) ids.push_back(p.take.take_id);
    crash_point("save:moved");
    try {
      if (before_save) before_save(ids);
      save_manifest(project_id, m);
    } catch (const std::runtime_error& e) {
      // A save that failed after its rename (the folder's sync) has filed the takes: their
      // files stay where the manifest says, and the takes are answered.
      const ProjectManifest now = load_manifest(project_id);
      for (auto& [i, p] : placed) {
        const LocalTake& mine = p.take;
        if (std::any_of(now.takes.begin(), now.takes.end(), [&](const LocalTake& t) {
              return t.take_id == mine.take_id && t.wav_path == mine.wav_path;
            })) {
          log_line(fmt::format("[session] save_local_take: {} (the take is filed)", e.what()));
          finish_placed(p);
          out[i].take = std::move(p.take);
        } else {
          undo_placed(state, p);
          out[i].error = e.what();
        }
      }
      return out;
    }
    crash_point("save:filed");
    for (auto& [i, p] : placed) {
      finish_placed(p);
      out[i].take = std::move(p.take);
    }
    return out;
  });
}

LocalTake save_local_take(AudioState& state, const SaveLocalTakeArgs& a) {
  std::vector<SavedTakeResult> r = save_local_takes(state, a.project_id, {a});
  if (!r[0].take) throw std::runtime_error(r[0].error);
  return std::move(*r[0].take);
}

LoadedTakesView load_local_takes_view(AudioState& state, std::string_view project_id) {
  check_project_id(project_id);
  LoadedTakesView out;
  // The store's part first: recovery, the manifest read, each take's file looked at. Takes of an
  // interrupted recording are filed first, then loaded like every other take.
  out.recovered = recover_interrupted_takes(state, project_id);
  // Read once and shared with the kept copy: the reply is written from it, nothing is copied.
  out.manifest = load_manifest_shared(project_id);
  const ProjectManifest& m = *out.manifest;
  // A track plays one take: each load replaces what the track played, so only the last present
  // take of each track is opened and prefilled; the others cost their path check.
  std::vector<std::pair<Uuid, const LocalTake*>> plays;
  std::unordered_map<Uuid, std::size_t> play_of_track;
  for (const auto& t : m.takes) {
    switch (take_file_presence(t.wav_path)) {
      case FilePresence::Present:
        break;
      case FilePresence::Gone:
        // Not there now says nothing about later: an empty folder where a drive is mounted, a
        // file being put back. The take stays filed (missing for this session, to be fetched
        // again); only the user removes a take.
        log_line(
            fmt::format("[session] WAV not found, keeping it in the manifest: {}", t.wav_path));
        out.missing.push_back({t.take_id, t.track_id});
        continue;
      case FilePresence::Unreachable:
        // A drive that is not attached, or a folder renamed away: the take may come back with
        // it, so it is missing for this session only.
        log_line(fmt::format(
            "[session] WAV not reachable (its folder is missing), keeping it in the manifest: {}",
            t.wav_path));
        out.missing.push_back({t.take_id, t.track_id});
        continue;
    }
    const Uuid track = json::parse_track_id(t.track_id);
    if (auto it = play_of_track.find(track); it != play_of_track.end()) {
      plays[it->second].second = nullptr;  // replaced by this later take
    }
    play_of_track[track] = plays.size();
    plays.emplace_back(track, &t);
  }
  // The engine's part comes last and alone: one short engine-slot hold per track, so what waits
  // only for the engine slot (the transport's queries) never waits for the store's work above.
  // In the order of the last takes, as loading every take in turn leaves the tracks.
  // A take whose file cannot be played is its own track's loss: the other tracks still load, and
  // what recovery filed above is still answered (and so queued for upload).
  for (const auto& [track, t] : plays) {
    if (!t) continue;
    try {
      engine_load_saved_take(state, track, t->wav_path, t->start_frame);
    } catch (const AudioError& e) {
      log_line(fmt::format("[session] take {} cannot be played: {}", t->take_id, e.what()));
      out.unplayable.push_back({t->take_id, t->track_id, e.what()});
    }
  }
  return out;
}

LoadedLocalTakes load_local_takes(AudioState& state, std::string_view project_id) {
  LoadedTakesView v = load_local_takes_view(state, project_id);
  return {v.manifest->takes, std::move(v.missing), std::move(v.recovered), std::move(v.unplayable)};
}

void write(json::Writer& w, const LoadedTakesView& l) {
  write_loaded_takes(w, l.manifest->takes, l.missing, l.recovered, l.unplayable);
}

void remove_local_take(std::string_view project_id, std::string_view take_id) {
  check_project_id(project_id);
  with_manifest_lock([&] {
    ProjectManifest m = load_manifest(project_id);
    std::erase_if(m.takes, [&](const LocalTake& t) { return t.take_id == take_id; });
    save_manifest(project_id, m);
  });
}

void remove_local_takes_for_track(std::string_view project_id, std::string_view track_id) {
  check_project_id(project_id);
  with_manifest_lock([&] {
    ProjectManifest m = load_manifest(project_id);
    const auto removed =
        std::erase_if(m.takes, [&](const LocalTake& t) { return t.track_id == track_id; });
    if (removed > 0)
      log_line(fmt::format("[session] removed {} takes for deleted track {}", removed, track_id));
    save_manifest(project_id, m);
  });
}

bool is_take_file_gone(const std::string& wav_path) {
  return take_file_presence(wav_path) == FilePresence::Gone;
}

std::vector<std::string> list_local_take_ids(std::string_view project_id) {
  check_project_id(project_id);
  const auto m = load_manifest_shared(project_id);
  const fs::path dir = recording_dir_for_manifest(*m, project_id);
  std::vector<std::string> ids;
  for (const auto& t : m->takes)
    if (exists_at(t.wav_path) && is_within(platform::path_from_utf8(t.wav_path), dir))
      ids.push_back(t.take_id);
  return ids;
}

void save_view_state(std::string_view project_id, SessionViewState vs) {
  check_project_id(project_id);
  with_manifest_lock([&] {
    ProjectManifest m = load_manifest(project_id);
    m.view_state = std::move(vs);
    save_manifest(project_id, m);
  });
}

SessionViewState load_view_state(std::string_view project_id) {
  check_project_id(project_id);
  return load_manifest_shared(project_id)->view_state;
}

void register_session_store_commands(CommandTable& t) {
  using K = CommandKind;
  t.add("get_recording_dir", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    return json_text(path_text(get_recording_dir(project_id)));
  });
  t.add("set_manifest_project_info", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    auto project_name = json::req_string(args, "projectName");
    auto bpm = json::req_u32(args, "bpm");
    auto time_sig = json::req_string(args, "timeSig");
    auto sample_rate = json::req_u32(args, "sampleRate");
    set_manifest_project_info(project_id, project_name, bpm, time_sig, sample_rate);
    return std::string("null");
  });
  t.add("save_local_take", K::Ordered, [](CommandContext& ctx, const nlohmann::json& args) {
    SaveLocalTakeArgs a;
    a.project_id = json::req_string(args, "projectId");
    a.take_id = json::req_string(args, "takeId");
    a.track_id = json::req_string(args, "trackId");
    a.wav_path = json::req_string(args, "wavPath");
    a.start_frame = json::req_u64(args, "startFrame");
    a.duration_frames = json::req_u64(args, "durationFrames");
    a.sample_rate = json::req_u32(args, "sampleRate");
    a.project_name = json::req_string(args, "projectName");
    a.track_name = json::req_string(args, "trackName");
    a.track_number = json::req_u32(args, "trackNumber");
    a.bpm = json::req_u32(args, "bpm");
    a.beats_per_bar = json::req_u32(args, "beatsPerBar");
    a.channels = json::req_u16(args, "channels");
    // A take's waveform is drawn from a few thousand peaks; a list far longer is refused before
    // it is read (and before the manifest would carry it on every save).
    for (const char* key : {"peaks", "peaksL", "peaksR"})
      if (const auto it = args.find(key);
          it != args.end() && it->is_array() && it->size() > kMaxSavedPeaks)
        throw std::runtime_error(fmt::format("{}: a take keeps at most {} peaks, not {}", key,
                                             kMaxSavedPeaks, it->size()));
    a.peaks = json::opt_f32_list(args, "peaks");
    a.peaks_l = json::opt_f32_list(args, "peaksL");
    a.peaks_r = json::opt_f32_list(args, "peaksR");
    return local_take_json(save_local_take(ctx.state, a));
  });
  t.add("load_local_takes", K::Ordered, [](CommandContext& ctx, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    const LoadedTakesView v = load_local_takes_view(ctx.state, project_id);
    json::Writer w;
    // Room for the whole reply at once: the peak lists are nearly all of it.
    std::size_t room = 4096;
    for (const auto& t : v.manifest->takes)
      room += 512 + t.wav_path.size() + 16 * (t.peaks.size() + t.peaks_l.size() + t.peaks_r.size());
    w.reserve(room);
    write(w, v);
    return w.take();
  });
  t.add("remove_local_take", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    auto take_id = json::req_string(args, "takeId");
    remove_local_take(project_id, take_id);
    return std::string("null");
  });
  t.add("remove_local_takes_for_track", K::Ordered,
        [](CommandContext&, const nlohmann::json& args) {
          auto project_id = json::req_string(args, "projectId");
          auto track_id = json::req_string(args, "trackId");
          remove_local_takes_for_track(project_id, track_id);
          return std::string("null");
        });
  t.add("list_local_take_ids", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    json::Writer w;
    w.value(list_local_take_ids(project_id));
    return w.take();
  });
  t.add("is_take_file_gone", K::Sync, [](CommandContext&, const nlohmann::json& args) {
    const std::string wav_path = json::req_string(args, "wavPath");
    return std::string(is_take_file_gone(wav_path) ? "true" : "false");
  });
  t.add("save_view_state", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    auto vs = req_view_state(args, "viewState");
    save_view_state(project_id, std::move(vs));
    return std::string("null");
  });
  t.add("load_view_state", K::Ordered, [](CommandContext&, const nlohmann::json& args) {
    auto project_id = json::req_string(args, "projectId");
    return view_state_to_json(load_view_state(project_id));
  });
}

}  // namespace sorvane
