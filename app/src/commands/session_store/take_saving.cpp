// Saving takes into the store: each take's file moved into its track folder under a free name,
// its note told where it goes before it moves, the batch filed in one manifest write, and every
// step undone for a take the manifest did not take.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "bridge/engine_access.hpp"
#include "bridge/records.hpp"
#include "codecs/wav.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/session_store_commands.hpp"
#include "commands/session_store/side_by_side.hpp"
#include "engine/recording_note.hpp"
#include "json/args.hpp"
#include "platform/errors.hpp"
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

bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// Moves src to dst without ever replacing a file at dst. Answers 0, EEXIST when dst is taken, or
// the errno of the step that failed; a move that fails leaves nothing at dst.
int move_no_replace(const fs::path& src, const fs::path& dst) {
  const int moved = platform::rename_no_replace(src, dst);
  if (moved == 0 || moved == EEXIST) return moved;
  // Only another file system (or one without a rename that keeps what is there) is crossed by a
  // copy; any other refusal (a file another program holds, a folder that cannot be written) is
  // the answer, or the copy would stay beside a source that cannot go.
  if (moved != EXDEV && moved != ENOSYS && moved != EINVAL) return moved;
  std::error_code ec;
  fs::copy_file(src, dst, fs::copy_options::none, ec);
  if (ec) {
    const int e = platform::errno_of(ec);
    if (e != EEXIST) platform::remove_file(dst);  // what a copy cut short wrote
    return e;
  }
  if (const int e = platform::remove_file(src)) {
    platform::remove_file(dst);  // the source stays where it was: no second copy of it
    return e;
  }
  return 0;
}

// The engine plays the take from its new path. No engine, or a track id that is not a UUID: the
// engine is simply not told.
void tell_engine_track_file(AudioState& state, const std::string& track_id, const fs::path& file) {
  try {
    engine_update_track_file(state, json::parse_track_id(track_id), platform::path_to_utf8(file));
  } catch (const std::runtime_error&) {
  }
}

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
// Where the takes of a batch are about to move, in one synced list written before the first
// move (its file, removed after the save, and each take's destination).
struct ForeseenMoves {
  fs::path list;
  std::unordered_map<std::string, std::string> destination;
};

PlacedTake place_take(AudioState& state, const SaveLocalTakeArgs& a, ProjectManifest& m,
                      const ForeseenMoves* foreseen = nullptr) {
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
    fs::path dest = track_dir / platform::path_from_utf8(placed.file_name);

    LocalTake& take = placed.take;
    std::string file_path = a.wav_path;  // where the audio is now, as the system names it
    const fs::path src = platform::path_from_utf8(a.wav_path);
    std::error_code ec;
    const bool moving = fs::exists(src, ec) && !same_path(src, dest);
    // The source is looked at before it is moved: only a regular file that reads as a WAV
    // leaves its place, so a wrong path from the page never relocates a user's file or folder.
    std::optional<WavInfo> probed;
    if (!moving && a.peaks) {
      // Not moved (already in place, or not there at all) and not probed for its peaks: the
      // file is still looked at, so that no take is filed whose audio does not exist.
      try {
        if (!fs::is_regular_file(src, ec)) {
          throw WavError(fs::exists(fs::symlink_status(src, ec)) ? "not a regular file"
                                                                 : "the file does not exist");
        }
        require_playable_rate(WavReader::open(src).spec().sample_rate);
      } catch (const WavError& e) {
        throw std::runtime_error(
            fmt::format("load WAV metadata: {}", AudioError::invalid_wav(e.what()).what()));
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(fmt::format("load WAV metadata: {}", e.what()));
      }
    }
    if (moving) {
      if (!fs::is_regular_file(src, ec))
        throw std::runtime_error(fmt::format("load WAV metadata: {}",
                                             AudioError::invalid_wav("not a regular file").what()));
      try {
        // A rate the engine cannot play is refused here as on every other road in.
        require_playable_rate(WavReader::open(src).spec().sample_rate);
        if (!a.peaks) probed = probe_wav_info(src, 4000);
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
        // A destination in the batch's list of moves (foresee_moves) needs no write of the note.
        const std::string dest_text = platform::path_to_utf8(dest);
        const bool listed = foreseen && [&] {
          const auto it = foreseen->destination.find(a.take_id);
          return it != foreseen->destination.end() && it->second == dest_text;
        }();
        if (note && !listed && note->filed_path != dest_text) {
          note->filed_path = platform::path_to_utf8(dest);
          try {
            write_recording_note(*placed.note_path, *note);
          } catch (const std::runtime_error& e) {
            log_line(fmt::format("[session] could not update {}: {}",
                                 platform::path_to_utf8(*placed.note_path), e.what()));
          }
        }
        int e = move_no_replace(src, dest);
        if (e == 0) break;
        if (e != EEXIST || take_number == UINT32_MAX)
          throw std::runtime_error(fmt::format("move WAV: {}", os_error_text(e)));
        placed.file_name = file_name_for(++take_number);
        dest = track_dir / platform::path_from_utf8(placed.file_name);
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
          info = probe_wav_info(platform::path_from_utf8(file_path), 4000);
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
void remove_placed_note(const PlacedTake& p) noexcept {
  if (p.note_path) remove_recording_note(*p.note_path, p.take.take_id);
}
void log_saved(const PlacedTake& p) {
  log_line(fmt::format("[session] saved take: {}", p.file_name));
}
void finish_placed(const PlacedTake& p) {
  remove_placed_note(p);
  log_saved(p);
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

// Before a batch is placed, where each of its recorded takes is about to move is written in one
// list, synced once before the first move (a note per take, each synced on its own, cost a sync
// per take): a kill between a take's move and the manifest's save finds it there. The destination
// is foreseen as place_take names it (the track's takes so far, this batch's included); a take
// whose name is taken, or whose note this process does not hold, is left to place_take, which
// writes its note itself.
ForeseenMoves foresee_moves(const std::vector<SaveLocalTakeArgs>& all, const ProjectManifest& m,
                            std::string_view project_id) {
  ForeseenMoves out;
  if (all.size() < 2) return out;
  const fs::path rec_dir = recording_dir_for_manifest(m, project_id);
  std::unordered_map<std::string, std::size_t> count;
  std::unordered_map<std::string, std::unordered_set<std::string>> ids;
  for (const auto& t : m.takes) {
    ++count[t.track_id];
    ids[t.track_id].insert(t.take_id);
  }
  std::vector<TakeMove> moves;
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
        same_path(platform::path_from_utf8(a.wav_path), dest) ||
        !fs::is_regular_file(platform::path_from_utf8(a.wav_path), ec))
      continue;
    moves.push_back({a.take_id, platform::path_to_utf8(dest)});
  }
  if (moves.size() < 2) return out;
  const fs::path list = rec_dir / (Uuid::new_v4().to_string() + kTakeMovesExtension);
  try {
    write_take_moves(list, moves);
  } catch (const std::runtime_error&) {
    remove_quietly(list);
    return out;  // place_take writes each note, and reports what fails then
  }
  out.list = list;
  for (auto& mv : moves) out.destination.emplace(std::move(mv.take_id), std::move(mv.destination));
  return out;
}

}  // namespace

std::vector<SavedTakeResult> save_local_takes(
    AudioState& state, std::string_view project_id, const std::vector<SaveLocalTakeArgs>& all,
    const std::function<void(const std::vector<std::string>&)>& before_save) {
  check_project_id(project_id);
  return with_manifest_lock([&] {
    // The lock is held from here to the save, so this one read serves the whole change.
    ProjectManifest m = load_manifest(project_id);
    const ForeseenMoves foreseen = foresee_moves(all, m, project_id);
    // Once the save has filed the takes (their notes gone) or given them back, the list is of no
    // more use; one left by a kill is removed by the next recovery.
    struct RemoveList {
      const fs::path& list;
      ~RemoveList() {
        if (!list.empty()) remove_quietly(list);
      }
    } remove_list{foreseen.list};
    std::vector<SavedTakeResult> out(all.size());
    std::vector<std::pair<std::size_t, PlacedTake>> placed;
    for (std::size_t i = 0; i < all.size(); ++i) {
      try {
        placed.emplace_back(i, place_take(state, all[i], m, &foreseen));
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
    // A batch's notes go several at once (each the unlink of the note and of its lock file).
    side_by_side(placed.size(), [&](std::size_t k) { remove_placed_note(placed[k].second); });
    for (auto& [i, p] : placed) {
      log_saved(p);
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

}  // namespace sorvane
