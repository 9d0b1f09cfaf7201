#include "commands/session_store/take_recovery.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "bridge/engine_access.hpp"
#include "commands/session_store/loop_passes.hpp"
#include "commands/session_store/project_store.hpp"
#include "commands/session_store/session_store_commands.hpp"
#include "engine/capture_file.hpp"
#include "engine/take_capture.hpp"
#include "engine/take_finalise.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint16_t get16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    (static_cast<unsigned char>(p[1]) << 8));
}

std::uint64_t capture_frames(std::string_view header, std::uint64_t size,
                             const RecordingNote& note) {
  // The header is written whole before the first sample; a shorter file holds no audio.
  if (size < kCaptureHeaderBytes || header.size() < kCaptureHeaderBytes) return 0;
  const char* h = header.data();
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0 ||
      get32(h + 16) != 16 || get16(h + 20) != 3 || get16(h + 34) != 32 ||
      std::memcmp(h + 36, "data", 4) != 0)
    throw std::runtime_error("not a capture file");
  if (get16(h + 22) != note.channels || get32(h + 24) != note.sample_rate)
    throw std::runtime_error("capture file does not match its note");
  return (size - kCaptureHeaderBytes) / sizeof(float) / note.channels;
}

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
  const std::string line = fmt::format("[recovery] leaving {} as it is: {}", what.string(), why);
  std::lock_guard lock(mu);
  if (seen.insert(line).second) log_line(line);
}

void sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(os_error_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error(os_error_text(err));
}

// The track's folder name and number as the track's latest filed take in the folder shows them
// ("<project>_<track>_<NN>_B..."): the page names takes by them, and the note cannot know them.
// A track without a filed take gets the recordings folder itself and number 0.
std::pair<std::string, std::uint32_t> track_naming(const ProjectManifest& m, const fs::path& dir,
                                                   const std::string& track_id) {
  for (auto it = m.takes.rbegin(); it != m.takes.rend(); ++it) {
    if (it->track_id != track_id) continue;
    const fs::path p(it->wav_path);
    const fs::path parent = p.parent_path();
    if (!within(p, dir)) continue;
    std::string folder;
    if (parent.lexically_normal() != dir.lexically_normal()) folder = parent.filename().string();
    std::uint32_t number = 0;
    const std::string name = p.filename().string();
    if (const std::size_t b = name.rfind("_B"); b != std::string::npos && b > 0) {
      std::size_t d = b;
      while (d > 0 && name[d - 1] >= '0' && name[d - 1] <= '9') --d;
      if (d < b && d > 0 && name[d - 1] == '_' && b - d <= 9)
        number = static_cast<std::uint32_t>(std::stoul(name.substr(d, b - d)));
    }
    return {folder, number};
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

std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& held_takes() {
  static std::set<std::string> s;
  return s;
}
bool held_for_page(const std::string& take_id) {
  std::lock_guard lock(held_mutex());
  return held_takes().count(take_id) != 0;
}

class Recovery {
 public:
  Recovery(AudioState& state, std::string_view project_id, fs::path dir)
      : state_(state), project_id_(project_id), dir_(std::move(dir)) {}

  // One round over the notes; answers whether anything changed (a split makes pass notes that
  // the next round files).
  bool round(const std::optional<std::string>& running) {
    std::vector<fs::path> notes;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() == kRecordingNoteExtension && it->is_regular_file(ec)) notes.push_back(p);
    }
    std::sort(notes.begin(), notes.end());
    // Captures and splits first: a split cut short writes its passes again, so they are filed
    // only after it.
    std::vector<std::pair<fs::path, std::optional<RecordingNote>>> read;
    for (const fs::path& p : notes) read.emplace_back(p, read_recording_note(p));
    std::stable_partition(read.begin(), read.end(), [](const auto& r) {
      return r.second && r.second->stage != RecordingNote::Stage::Take;
    });
    bool changed = false;
    for (const auto& [p, first_read] : read) {
      // Read again: a split before it may have written this note anew.
      const std::optional<RecordingNote> note = first_read ? read_recording_note(p) : first_read;
      if (!note) {
        log_once(p, "not a readable recording note");
        continue;
      }
      if (p.stem().string() != note->take_id) {
        log_once(p, "the note names another take");
        continue;
      }
      if (!note->project_id.empty() && note->project_id != project_id_) continue;
      if (running && *running == note->take_id) continue;  // still recording here
      if (held_for_page(note->take_id)) continue;          // stopped here, the page saves it
      try {
        changed |= finish(*note, p);
      } catch (const std::exception& e) {
        log_once(p, e.what());
      }
    }
    return changed;
  }

  std::vector<std::string> recovered;

 private:
  fs::path take_path(const std::string& id) const { return dir_ / (id + ".wav"); }

  bool finish(RecordingNote note, const fs::path& note_path) {
    const fs::path capture = capture_file_path(take_path(note.take_id));
    if (note.stage == RecordingNote::Stage::Capture) {
      if (!present(capture)) throw std::runtime_error("its capture file is missing");
      const std::uint64_t frames = leftover_capture_frames(capture, note);
      if (frames == 0) {
        // Nothing was captured: there is no take to finish.
        log_line(fmt::format("[recovery] take {} captured nothing; its leftovers are removed",
                             note.take_id));
        remove_quietly(capture);
        remove_quietly(note_path);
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
        remove_quietly(capture);
        remove_quietly(note_path);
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
      if (present(take_path(note.take_id))) {
        split(note);
      } else {
        remove_quietly(note_path);  // every pass has its own note by now
      }
      return true;
    }
    // The 24-bit take file is complete.
    const ProjectManifest m = load_manifest(project_id_);
    const bool filed = std::any_of(m.takes.begin(), m.takes.end(),
                                   [&](const LocalTake& t) { return t.take_id == note.take_id; });
    if (filed) {
      remove_quietly(capture);
      remove_quietly(note_path);
      return true;
    }
    fs::path source = take_path(note.take_id);
    if (!present(source)) {
      if (note.filed_path.empty() || !present(note.filed_path))
        throw std::runtime_error("its take file is missing");
      source = note.filed_path;  // moved into its track folder, not yet in the manifest
    } else if (note.loop_enabled && note.loop_start != note.loop_end &&
               note.loop_end - note.loop_start < note.frames) {
      split(note);
      return true;
    }
    file(m, note, source);
    remove_quietly(capture);
    remove_quietly(note_path);
    recovered.push_back(note.take_id);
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

  void file(const ProjectManifest& m, const RecordingNote& note, const fs::path& source) {
    const auto [track_folder, track_number] = track_naming(m, dir_, note.track_id);
    SaveLocalTakeArgs a;
    a.project_id = std::string(project_id_);
    a.take_id = note.take_id;
    a.track_id = note.track_id;
    a.wav_path = source.string();
    a.start_frame = note.start_frame;
    a.duration_frames = note.frames;
    a.sample_rate = note.sample_rate;
    a.project_name = m.project_name;
    a.track_name = track_folder;
    a.track_number = track_number;
    a.bpm = m.bpm;
    a.beats_per_bar = beats_per_bar_of(m.time_sig);
    a.channels = note.channels;
    const LocalTake saved = save_local_take(state_, a);
    log_line(fmt::format("[recovery] filed take {} of an interrupted recording: {}", note.take_id,
                         saved.wav_path));
  }

  AudioState& state_;
  std::string_view project_id_;
  fs::path dir_;
};

}  // namespace

std::uint64_t leftover_capture_frames(std::string_view bytes, const RecordingNote& note) {
  return capture_frames(bytes.substr(0, std::min(bytes.size(), kCaptureHeaderBytes)), bytes.size(),
                        note);
}

std::uint64_t leftover_capture_frames(const fs::path& capture, const RecordingNote& note) {
  const int fd = ::open(capture.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(os_error_text(errno));
  char header[kCaptureHeaderBytes];
  std::size_t got = 0;
  while (got < sizeof header) {
    const ssize_t r = ::pread(fd, header + got, sizeof header - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  if (size < 0) throw std::runtime_error("capture file size unknown");
  return capture_frames(std::string_view(header, got), static_cast<std::uint64_t>(size), note);
}

void hold_take_for_page(std::string_view take_id) {
  std::lock_guard lock(held_mutex());
  held_takes().emplace(take_id);
}

std::vector<std::string> recover_interrupted_takes(AudioState& state, std::string_view project_id) {
  const fs::path dir = recording_dir_for_manifest(*load_manifest_shared(project_id), project_id);
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return {};
  std::optional<std::string> running;
  try {
    running = engine_recording_take_id(state);
  } catch (const std::runtime_error&) {
    // no engine: nothing records in this process
  }
  Recovery r(state, project_id, dir);
  // A split turns one note into a note per pass; the passes are filed in the next round.
  for (int i = 0; i < 3 && r.round(running); ++i) {
  }
  return std::move(r.recovered);
}

}  // namespace sorvane
