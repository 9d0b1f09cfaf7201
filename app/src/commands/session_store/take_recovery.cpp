// Finishing the leftovers of interrupted recordings and filing them; the report of the takes
// recovered is recovered_report.cpp, the check of a leftover capture file leftover_capture.cpp.
#include "commands/session_store/take_recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "bridge/engine_access.hpp"
#include "codecs/wav.hpp"
#include "commands/app_settings/app_settings.hpp"
#include "commands/session_store/loop_passes.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/recovered_report.hpp"
#include "commands/session_store/session_store_commands.hpp"
#include "commands/session_store/side_by_side.hpp"
#include "engine/capture_file.hpp"
#include "engine/take_capture.hpp"
#include "engine/take_finalise.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Component by component: "/a/rec/x" lies in "/a/rec".
bool within(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di) {
    if (di->empty()) continue;
    if (pi == p.end() || *pi != *di) return false;
    ++pi;
  }
  return true;
}

// Logged once per process for each leftover and reason, so a session opened again and again
// does not repeat it.
void log_once(const fs::path& what, const std::string& why) {
  static std::mutex mu;
  static std::set<std::string> seen;
  const std::string line =
      fmt::format("[recovery] leaving {} as it is: {}", platform::path_to_utf8(what), why);
  std::lock_guard lock(mu);
  if (seen.insert(line).second) log_line(line);
}

void sync_file(const fs::path& path) {
  const int fd = platform::open_file(path, platform::kReadOnly);
  if (fd < 0) throw std::runtime_error(os_error_text(errno));
  const int rc = platform::sync_file(fd);
  const int err = errno;
  platform::close_file(fd);
  if (rc != 0) throw std::runtime_error(os_error_text(err));
}

// The track's folder name and number as the track's latest filed take in the folder shows them
// ("<project>_<track>_<NN>_B..."): the page names takes by them, and the note cannot know them.
// A track without a filed take gets the recordings folder itself and number 0.
// The same read off one take file's place in the recordings folder.
std::pair<std::string, std::uint32_t> naming_of(const fs::path& p, const fs::path& dir) {
  const fs::path parent = p.parent_path();
  std::string folder;
  if (parent.lexically_normal() != dir.lexically_normal())
    folder = platform::path_to_utf8(parent.filename());
  std::uint32_t number = 0;
  const std::string name = platform::path_to_utf8(p.filename());
  if (const std::size_t b = name.rfind("_B"); b != std::string::npos && b > 0) {
    std::size_t d = b;
    while (d > 0 && name[d - 1] >= '0' && name[d - 1] <= '9') --d;
    if (d < b && d > 0 && name[d - 1] == '_' && b - d <= 9)
      number = static_cast<std::uint32_t>(std::stoul(name.substr(d, b - d)));
  }
  return {folder, number};
}

std::pair<std::string, std::uint32_t> track_naming(const ProjectManifest& m, const fs::path& dir,
                                                   const std::string& track_id) {
  for (auto it = m.takes.rbegin(); it != m.takes.rend(); ++it) {
    if (it->track_id != track_id) continue;
    const fs::path p = platform::path_from_utf8(it->wav_path);
    if (!within(p, dir)) continue;
    return naming_of(p, dir);
  }
  return {"", 0};
}

std::uint32_t beats_per_bar_of(const std::string& time_sig) {
  std::uint32_t n = 0;
  for (char c : time_sig) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 64) return 4;
  }
  return n == 0 ? 4 : n;
}

// Whether a symbolic link or anything but a regular file stands at `p` (nothing there: false).
bool not_a_regular_file(const fs::path& p) {
  // Asked of the platform: the standard library's answers on Windows follow links and count one
  // name for every file.
  if (platform::is_link(p)) return true;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (!fs::exists(st)) return false;
  return !fs::is_regular_file(st);
}

// Whether the regular file at `p` has another name too (a hard link a backup or de-duplication
// tool made): reading it or moving its name is harmless, writing it would write the other file.
bool has_another_name(const fs::path& p) {
  if (not_a_regular_file(p)) return false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) return false;
  const auto names = platform::link_count(p);
  return !names || *names > 1;
}

// Either of the two: a file recovery must not write.
bool not_a_plain_file(const fs::path& p) {
  return not_a_regular_file(p) || has_another_name(p);
}

// Gives the take file at `p` a file of its own when it shares it with another name: a copy,
// synced, takes its name's place, so that nothing done to the take later reaches the other file
// (which keeps its bytes). Throws the system's text.
void make_own_file(const fs::path& p, const std::string& take_id) {
  if (!has_another_name(p)) return;
  fs::path copy = p;
  copy += ".own";
  std::error_code ec;
  fs::copy_file(p, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    remove_quietly(copy);
    throw std::runtime_error(
        fmt::format("its take file has another name and cannot be copied: {}", os_error_text(ec)));
  }
  try {
    sync_file(copy);
  } catch (const std::exception&) {
    remove_quietly(copy);
    throw;
  }
  if (const int e = platform::rename_replace(copy, p)) {
    remove_quietly(copy);
    throw std::runtime_error(fmt::format(
        "its take file has another name and cannot be replaced by a copy: {}", os_error_text(e)));
  }
  (void)platform::sync_dir(p.parent_path());
  log_line(fmt::format(
      "[recovery] take {}: its file had another name (a hard link); it is filed as a copy of its "
      "own, the other name keeps the original",
      take_id));
}

// Whether `path` names a file inside `dir` through no symbolic link: lexically inside it, and its
// folder, once every link is resolved, the same folder inside `dir` resolved.
bool inside_tree(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal();
  if (p.empty() || !within(p, dir) || p.filename().empty()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  std::error_code ec;
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return false;
  const fs::path real_parent = fs::canonical(p.parent_path(), ec);
  if (ec) return false;
  const fs::path rel = p.parent_path().lexically_relative(dir.lexically_normal());
  return real_parent ==
         (rel.empty() || rel == "." ? real_dir : (real_dir / rel).lexically_normal());
}

// A take filed by recovery, waiting for the one manifest write of the round.
struct ToFile {
  SaveLocalTakeArgs args;
  fs::path note_path;
  fs::path capture;
};

class Recovery {
 public:
  Recovery(AudioState& state, std::string_view project_id, fs::path dir,
           const ProjectManifest& manifest)
      : state_(state), project_id_(project_id), dir_(std::move(dir)), manifest_(manifest) {
    for (const auto& t : manifest_.takes) {
      filed_ids_.insert(t.take_id);
      filed_paths_[platform::path_to_utf8(
          platform::path_from_utf8(t.wav_path).lexically_normal())] = t.take_id;
    }
  }

  // One round over the notes; answers whether anything changed (a split makes pass notes that
  // the next round files).
  bool round() {
    std::vector<fs::path> notes;
    moves_.clear();
    // Through the platform: the standard library's listing on Windows lists the current folder
    // instead of one whose path is longer than MAX_PATH.
    const auto entries = platform::list_dir(dir_);
    if (!entries) {
      log_once(dir_, fmt::format("it cannot be listed: {}", os_error_text(errno)));
      return false;
    }
    for (const platform::DirEntry& entry : *entries) {
      const fs::path p = dir_ / entry.name;
      if (p.extension() == kRecordingNoteExtension && !entry.folder) notes.push_back(p);
      if (p.extension() == kTakeMovesExtension) {
        move_lists_.insert(p);
        for (auto& m : read_take_moves(p)) moves_.emplace(m.take_id, std::move(m.destination));
      }
    }
    std::sort(notes.begin(), notes.end());
    // Captures and splits first: a split cut short writes its passes again, so they are filed
    // only after it.
    std::vector<std::pair<fs::path, std::optional<RecordingNote>>> read;
    for (const fs::path& p : notes) {
      if (queued_.count(platform::path_to_utf8(p.stem())) != 0) continue;
      read.emplace_back(p, read_recording_note(p));
    }
    std::stable_partition(read.begin(), read.end(), [](const auto& r) {
      return r.second && r.second->stage != RecordingNote::Stage::Take;
    });
    bool changed = false;
    for (const auto& [p, first_read] : read) {
      if (!first_read) {
        log_once(p, "not a readable recording note");
        continue;
      }
      if (platform::path_to_utf8(p.stem()) != first_read->take_id) {
        log_once(p, "the note names another take");
        continue;
      }
      if (!first_read->project_id.empty() && first_read->project_id != project_id_) {
        log_once(p, fmt::format("the note belongs to project {}", first_read->project_id));
        continue;
      }
      const std::string& id = first_read->take_id;
      // A note claimed here for the page is a recording of this process (running, or stopped and
      // not yet saved); one claimed by another process is that process's. Neither is a leftover.
      if (!claim(id, p)) continue;
      // Read again under the claim: the holder before may have filed it, or a split before it
      // may have written it anew.
      std::optional<RecordingNote> note = read_recording_note(p);
      // A take of a batch save names its destination in the batch's list of moves, not in its
      // note; it is then checked and filed as if its note named it.
      if (note && note->filed_path.empty() && !present(take_path(id)))
        note->filed_path = listed_destination(id);
      if (!note) {
        std::error_code gone;
        if (!fs::exists(fs::symlink_status(p, gone))) {
          drop_recording_note_claim(id);
        } else {
          log_once(p, "not a readable recording note");
          release_recording_note_claim(id);
        }
        continue;
      }
      try {
        changed |= finish(*note, p);
      } catch (const std::exception& e) {
        log_once(p, e.what());
        release_recording_note_claim(id);
      }
    }
    return changed;
  }

  // Removes the lists of moves of which no take has a note left (their saves filed them, or gave
  // them back); a list of a save still running elsewhere still has its notes.
  void remove_spent_move_lists() const {
    for (const fs::path& list : move_lists_) {
      const std::vector<TakeMove> moves = read_take_moves(list);
      if (std::none_of(moves.begin(), moves.end(), [&](const TakeMove& m) {
            return present(recording_note_path(dir_, m.take_id));
          }))
        remove_quietly(list);
    }
  }

  // Files every take the rounds finished, in one manifest write; the ids filed are written to
  // the project's report before the manifest, so a crash between the two still reports them.
  void file_all() {
    if (to_file_.empty()) return;
    std::vector<SaveLocalTakeArgs> args;
    for (const auto& t : to_file_) args.push_back(t.args);
    with_peaks(args);
    std::vector<SavedTakeResult> results;
    try {
      hold_instance_lock(app_data_dir());
      results =
          save_local_takes(state_, project_id_, args, [&](const std::vector<std::string>& ids) {
            add_reported_takes(project_id_, ids);
            crash_point("recovery:reported");
          });
    } catch (const std::runtime_error& e) {
      for (const auto& t : to_file_) {
        log_once(t.note_path, e.what());
        release_recording_note_claim(t.args.take_id);
      }
      return;
    }
    crash_point("recovery:filed");
    for (std::size_t i = 0; i < to_file_.size(); ++i) {
      const ToFile& t = to_file_[i];
      if (!results[i].take) {
        log_once(t.note_path, results[i].error);
        release_recording_note_claim(t.args.take_id);
        continue;
      }
      remove_quietly(t.capture);
      log_line(fmt::format("[recovery] filed take {} of an interrupted recording: {}",
                           t.args.take_id, results[i].take->wav_path));
    }
  }

 private:
  fs::path take_path(const std::string& id) const { return dir_ / (id + ".wav"); }

  // Of the destinations the lists of moves give a take, the one its file is at (else the first).
  std::string listed_destination(const std::string& id) const {
    const auto [from, to] = moves_.equal_range(id);
    for (auto it = from; it != to; ++it)
      if (present(platform::path_from_utf8(it->second))) return it->second;
    return from == to ? std::string() : from->second;
  }

  // Reads the peaks of every take to file on a few threads at once, before the manifest is
  // locked (each file is read whole). A file that cannot be read is left to the save, which reads
  // it again and reports why.
  static void with_peaks(std::vector<SaveLocalTakeArgs>& args) {
    std::vector<std::optional<WavInfo>> infos(args.size());
    side_by_side(args.size(), [&](std::size_t i) {
      try {
        infos[i] = probe_wav_info(platform::path_from_utf8(args[i].wav_path), 4000);
      } catch (const std::exception&) {
      }
    });
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!infos[i]) continue;
      args[i].peaks = std::move(infos[i]->peaks);
      args[i].peaks_l = std::move(infos[i]->peaks_l);
      args[i].peaks_r = std::move(infos[i]->peaks_r);
      args[i].channels = infos[i]->channels;
    }
  }

  // Held elsewhere: false. A lock file that cannot be had (a symbolic link in its place, a folder
  // that cannot be written) leaves the note too, said once.
  bool claim(const std::string& id, const fs::path& note) {
    try {
      return claim_recording_note(dir_, id, NoteClaim::Recovery);
    } catch (const std::runtime_error& e) {
      log_once(note, fmt::format("its lock file cannot be had: {}", e.what()));
      return false;
    }
  }

  // Whether a take could be filed at the destination a note names: inside the recordings tree
  // and nothing but a regular file, or nothing, there.
  bool usable_destination(const std::string& filed_path) const {
    const fs::path filed = platform::path_from_utf8(filed_path);
    return inside_tree(filed, dir_) && !not_a_regular_file(filed);
  }

  // The loop region of a note cuts its take into passes.
  static bool splits(const RecordingNote& n) {
    return loop_cuts_recording(n.loop_enabled, n.loop_start, n.loop_end, n.frames) &&
           n.loop_end - n.loop_start >= min_loop_pass_frames(n.sample_rate);
  }

  // Refuses a note whose files are not its own take's: a take file or capture that is a symbolic
  // link or not a regular file, a file recovery would write (the take file made from a capture,
  // a pass) that has another name, a take id or pass already filed as another take, a destination
  // outside the recordings tree or holding another take. A capture with another name is only
  // read, and a take file or destination with one is filed as a copy of its own.
  void check_own_files(const RecordingNote& note) const {
    const fs::path take = take_path(note.take_id);
    if (not_a_regular_file(take) || not_a_regular_file(capture_file_path(take)) ||
        (note.stage == RecordingNote::Stage::Capture && has_another_name(take)))
      throw std::runtime_error("its take or capture file is not a regular file of its own");
    if (note.stage != RecordingNote::Stage::Take && filed_ids_.count(note.take_id) != 0)
      throw std::runtime_error("the note names a take that is already filed");
    for (const auto& pass : note.passes) {
      if (pass == note.take_id || filed_ids_.count(pass) != 0 ||
          std::count(note.passes.begin(), note.passes.end(), pass) != 1)
        throw std::runtime_error(fmt::format("the note names another take's file: {}", pass));
      if (not_a_plain_file(take_path(pass)))
        throw std::runtime_error(fmt::format("pass {} is not a regular file of its own", pass));
    }
    if (!note.filed_path.empty()) {
      const fs::path filed = platform::path_from_utf8(note.filed_path);
      if (!inside_tree(filed, dir_))
        throw std::runtime_error("its destination lies outside the recordings folder");
      if (not_a_regular_file(filed))
        throw std::runtime_error("its destination is not a regular file");
      if (auto it = filed_paths_.find(platform::path_to_utf8(filed.lexically_normal()));
          it != filed_paths_.end() && it->second != note.take_id)
        throw std::runtime_error(
            fmt::format("the note names another take's file: {}", note.filed_path));
    }
  }

  // Removes what a take that is not to be filed left at the top of the recordings folder: its
  // take file (unless a filed take is there), its capture, its note and lock.
  void remove_leftovers(const RecordingNote& note, const fs::path& note_path) const {
    const fs::path take = take_path(note.take_id);
    remove_quietly(capture_file_path(take));
    if (filed_paths_.count(platform::path_to_utf8(take.lexically_normal())) == 0)
      remove_quietly(take);
    remove_recording_note(note_path, note.take_id);
  }

  bool finish(RecordingNote note, const fs::path& note_path) {
    if (note.stage == RecordingNote::Stage::Discarded) {
      // Refused by its session (another participant's take began first) and cut short by a
      // crash: none of it is ever filed or uploaded. Removing a name writes no file, so a link
      // in its place goes as well.
      remove_leftovers(note, note_path);
      log_line(
          fmt::format("[recovery] take {} was discarded; its leftovers are removed", note.take_id));
      return true;
    }
    // A take file still in its place is filed from there: a destination its note names serves
    // only for the take's folder and number then, and one that cannot be used (a name Windows
    // takes for a device, a folder that could not be made) is no reason to leave the take.
    const std::string page_destination = note.filed_path;
    if (!note.filed_path.empty() && present(take_path(note.take_id)) &&
        !usable_destination(note.filed_path))
      note.filed_path.clear();
    check_own_files(note);
    const fs::path capture = capture_file_path(take_path(note.take_id));
    if (note.stage == RecordingNote::Stage::Capture) {
      if (!present(capture)) throw std::runtime_error("its capture file is missing");
      const std::uint64_t frames = leftover_capture_frames(capture, note);
      if (frames == 0) {
        // Nothing was captured: there is no take to finish.
        log_line(fmt::format("[recovery] take {} captured nothing; its leftovers are removed",
                             note.take_id));
        remove_leftovers(note, note_path);
        return true;
      }
      TakeCapture tc;
      tc.path = take_path(note.take_id);
      tc.capture_path = capture;
      tc.samples = frames * note.channels;
      tc.sample_rate = note.sample_rate;
      tc.channels = note.channels;
      const TakePlacement p = place_take(note.rec_start, note.latency_total + note.capture_lead,
                                         note.bpm, note.sample_rate, frames);
      if (p.final_frames == 0) {
        // All of it lay within the latency: a take of no frames is not filed (as at a stop).
        log_line(
            fmt::format("[recovery] take {} holds no audio after latency compensation; its "
                        "leftovers are removed",
                        note.take_id));
        remove_leftovers(note, note_path);
        return true;
      }
      try {
        write_take_wav(tc, p.trim, p.lead_silence);
        sync_file(tc.path);
      } catch (const std::exception&) {
        remove_quietly(tc.path);  // no partial take beside the capture
        throw;
      }
      note.stage = RecordingNote::Stage::Take;
      note.start_frame = p.snapped;
      note.frames = p.final_frames;
      write_recording_note(note_path, note);
      remove_quietly(capture);
      log_line(fmt::format("[recovery] finished take {} from its capture: {} frames at frame {}",
                           note.take_id, note.frames, note.start_frame));
    }
    if (note.stage == RecordingNote::Stage::Split) {
      // The take file is complete once a split began: the capture is of no more use.
      remove_quietly(capture);
      if (present(take_path(note.take_id))) {
        if (splits(note)) {
          split(note);
          return true;
        }
        note.stage = RecordingNote::Stage::Take;  // a loop too short to cut: one take
      } else {
        remove_recording_note(note_path, note.take_id);  // every pass has its own note by now
        return true;
      }
    }
    // The 24-bit take file is complete.
    if (filed_ids_.count(note.take_id) != 0) {
      // Filed by its page's save, which was ended before it removed the note and so before it
      // answered: the page never heard of the take, and it goes up like a recovered one.
      report_filed(note.take_id);
      remove_quietly(capture);
      remove_recording_note(note_path, note.take_id);
      log_line(
          fmt::format("[recovery] take {} was filed by a save that did not finish; it is "
                      "reported for upload",
                      note.take_id));
      return true;
    }
    if (note.frames == 0 && note.filed_path.empty()) {
      // A stop that was left nothing by the latency compensation, cut short before it removed
      // its empty take file: there is no take, as at the stop.
      log_line(fmt::format("[recovery] take {} holds no audio; its leftovers are removed",
                           note.take_id));
      remove_leftovers(note, note_path);
      return true;
    }
    fs::path source = take_path(note.take_id);
    if (!present(source)) {
      const fs::path filed = platform::path_from_utf8(note.filed_path);
      if (note.filed_path.empty() || !present(filed))
        throw std::runtime_error("its take file is missing");
      source = filed;  // moved into its track folder, not yet in the manifest
    } else if (splits(note)) {
      remove_quietly(capture);  // the take file holds it all: the split starts from there
      split(note);
      return true;
    }
    make_own_file(source, note.take_id);
    queue(note, note_path, source, page_destination);
    return true;
  }

  void split(const RecordingNote& note) {
    RecordingResult r;
    r.loop_active = true;
    r.loop_start = note.loop_start;
    r.loop_end = note.loop_end;
    r.wav_path = take_path(note.take_id);
    r.take_id = parse_uuid(note.take_id);
    r.track_id = parse_uuid(note.track_id);
    r.final_frames = note.frames;
    r.start_frame = note.start_frame;
    r.channels = note.channels;
    summarize_recording(r);
  }

  // Adds an already filed take to the project's report (throws the write's text).
  void report_filed(const std::string& id) {
    hold_instance_lock(app_data_dir());
    with_manifest_lock([&] { add_reported_takes(project_id_, {id}); });
  }

  void queue(const RecordingNote& note, const fs::path& note_path, const fs::path& source,
             const std::string& page_destination) {
    // A take whose note names where its page was moving it, in the recordings folder, keeps the
    // folder and number the page gave it (moved there or not yet; the folder's name is made safe
    // again when it is filed); another is named as the track's latest filed take shows.
    const fs::path page_place = platform::path_from_utf8(page_destination).lexically_normal();
    const bool named = !page_destination.empty() && within(page_place, dir_) &&
                       std::none_of(page_place.begin(), page_place.end(),
                                    [](const fs::path& part) { return part == ".."; });
    const auto [track_folder, track_number] =
        named ? naming_of(page_place, dir_) : track_naming(manifest_, dir_, note.track_id);
    ToFile t;
    SaveLocalTakeArgs& a = t.args;
    a.project_id = std::string(project_id_);
    a.take_id = note.take_id;
    a.track_id = note.track_id;
    a.wav_path = platform::path_to_utf8(source);
    a.start_frame = note.start_frame;
    a.duration_frames = note.frames;
    a.sample_rate = note.sample_rate;
    a.project_name = manifest_.project_name;
    a.track_name = track_folder;
    a.track_number = track_number;
    a.bpm = manifest_.bpm;
    a.beats_per_bar = beats_per_bar_of(manifest_.time_sig);
    a.channels = note.channels;
    t.note_path = note_path;
    t.capture = capture_file_path(take_path(note.take_id));
    queued_.insert(note.take_id);
    to_file_.push_back(std::move(t));
  }

  AudioState& state_;
  std::string_view project_id_;
  fs::path dir_;
  ProjectManifest manifest_;  // as read at the start: names and what is filed already
  std::set<std::string> filed_ids_;
  std::map<std::string, std::string> filed_paths_;  // a filed take's file -> its id
  std::set<std::string> queued_;
  std::multimap<std::string, std::string> moves_;  // take id -> destination, from the lists
  std::set<fs::path> move_lists_;
  std::vector<ToFile> to_file_;
};

}  // namespace

std::vector<std::string> recover_interrupted_takes(AudioState& state, std::string_view project_id) {
  const auto manifest = load_manifest_shared(project_id);
  const fs::path dir = recording_dir_for_manifest(*manifest, project_id);
  std::error_code ec;
  if (!dir.empty() && fs::is_directory(dir, ec)) {
    Recovery r(state, project_id, dir, *manifest);
    // A split turns one note into a note per pass; the passes are filed after it.
    for (int i = 0; i < 3 && r.round(); ++i) {
    }
    r.file_all();
    r.remove_spent_move_lists();
    // Whatever could not be filed is left to a later load, here or in another process.
    release_recording_note_claims(NoteClaim::Recovery);
  }
  return reported_recovered_takes(project_id);
}

}  // namespace sorvane
