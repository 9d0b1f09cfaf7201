/*
 * Keeps the text note that lets an interrupted recording be finished or cleaned up, together with
 * the claim saying who may act on that note. A note is formatted as key=value lines and swapped in
 * whole through a temporary file; reading goes the other way, through a size-limited read and a
 * strict parser that yields either a complete note or nothing. Lists of take moves use the same
 * write and read helpers. Claims live in one process-wide table under one mutex, each entry owning
 * a lock on a file beside the note. A recording claims its take before the note is first written,
 * and removal deletes the note before it gives up the claim.
 */
#include "engine/recording_note.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/file_io.hpp"
#include "util/file_lock.hpp"
#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace sorvane {

namespace {

// The parser compares the whole first line with this text, so changing it makes every note already
// on disk unreadable.
constexpr std::string_view kMagic = "sorvane-recording-note 1";

// These words are the file format: parse_recording_note matches the same four and rejects a note
// with any other, so both places must change together. The return after the switch covers a value
// outside the enumerators.
const char* stage_text(RecordingNote::Stage s) {
  switch (s) {
    case RecordingNote::Stage::Capture:
      return "capture";
    case RecordingNote::Stage::Take:
      return "take";
    case RecordingNote::Stage::Split:
      return "split";
    case RecordingNote::Stage::Discarded:
      return "discarded";
  }
  return "capture";
}

// Accepts decimal digits only, with no sign or space, and leaves `out` untouched on failure. The
// limit of 20 characters is the digit count of the largest 64-bit value.
template <typename T>
bool parse_uint(std::string_view s, T& out) {
  if (s.empty() || s.size() > 20) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const unsigned long long d = static_cast<unsigned long long>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. For 18446744073709551616 the last digit is 6,
    // the bound is 1844674407370955160 and `v` is already 1844674407370955161, so it is refused;
    // the same number ending in 5 passes.
    if (v > (~0ull - d) / 10) return false;
    v = v * 10 + d;
  }
  // The cast back to T matters for narrow types, where ~T{0} is promoted to int. For std::uint8_t
  // the bound is 255, so "300" fails instead of being cut to 44.
  if (v > static_cast<unsigned long long>(static_cast<T>(~T{0}))) return false;
  out = static_cast<T>(v);
  return true;
}

// A take or track id names files: nothing but the hyphenated UUID form.
bool plain_id(std::string_view s) {
  return is_hyphenated_uuid(s);
}

// The largest note: its fixed lines, a path and a few thousand pass ids.
constexpr std::size_t kMaxNoteBytes = 1 << 20;

// The lock is owned by the table entry, so a take stays claimed for as long as its entry exists.
struct Claim {
  NoteClaim kind;
  FileLock lock;
};
// Must be held around every use of claims(), including use of an iterator or reference taken from
// it.
std::mutex& claims_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, Claim, std::less<>>& claims() {
  // Never deleted, so no destructor of the table or its locks runs during process exit.
  // std::less<> lets a std::string_view be looked up without building a string.
  static auto* c = new std::map<std::string, Claim, std::less<>>();  // kept for the process
  return *c;
}

// No line breaks inside a value: the note is one key per line.
bool one_line(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Best effort: by the time this runs the rename has succeeded, so a failed folder sync is not
// reported as a failed write.
void sync_folder(const std::filesystem::path& folder) {
  (void)platform::sync_dir(folder);
}

}  // namespace

std::filesystem::path recording_note_path(const std::filesystem::path& folder,
                                          std::string_view take_id) {
  return folder / (std::string(take_id) + kRecordingNoteExtension);
}

// The arguments must stay in the order of the keys in the format string. The closing "end" line is
// what lets the parser tell a whole note from a truncated one.
std::string format_recording_note(const RecordingNote& n) {
  std::string passes;
  for (const auto& p : n.passes) {
    if (!passes.empty()) passes += ',';
    passes += p;
  }
  return fmt::format(
      "{}\nstage={}\ntake_id={}\nproject_id={}\ntrack_id={}\nsample_rate={}\nchannels={}\n"
      "rec_start={}\nlatency_total={}\ncapture_lead={}\nbpm={}\nloop_enabled={}\nloop_start={}\n"
      "loop_end={}\nstart_frame={}\nframes={}\npasses={}\nfiled_path={}\nend\n",
      kMagic, stage_text(n.stage), n.take_id, n.project_id, n.track_id, n.sample_rate, n.channels,
      n.rec_start, n.latency_total, n.capture_lead, n.bpm, n.loop_enabled ? 1 : 0, n.loop_start,
      n.loop_end, n.start_frame, n.frames, passes, n.filed_path);
}

// The map holds views into `text`, which must outlive the call; what is kept is copied into the
// note. Unknown keys are ignored, while a missing or repeated one rejects the whole note.
std::optional<RecordingNote> parse_recording_note(std::string_view text) {
  std::map<std::string_view, std::string_view> kv;
  bool first = true;
  bool ended = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // cut short: no final line break
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (first) {
      if (line != kMagic) return std::nullopt;
      first = false;
      continue;
    }
    if (line == "end") {
      ended = true;
      break;
    }
    // Splits at the first '=' only, so a value such as a path may itself contain '='.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    if (!kv.emplace(line.substr(0, eq), line.substr(eq + 1)).second) return std::nullopt;
  }
  if (!ended) return std::nullopt;
  auto get = [&](std::string_view k) -> std::optional<std::string_view> {
    auto it = kv.find(k);
    if (it == kv.end()) return std::nullopt;
    return it->second;
  };
  RecordingNote n;
  const auto stage = get("stage");
  if (!stage) return std::nullopt;
  if (*stage == "capture")
    n.stage = RecordingNote::Stage::Capture;
  else if (*stage == "take")
    n.stage = RecordingNote::Stage::Take;
  else if (*stage == "split")
    n.stage = RecordingNote::Stage::Split;
  else if (*stage == "discarded")
    n.stage = RecordingNote::Stage::Discarded;
  else
    return std::nullopt;
  const auto take_id = get("take_id");
  const auto project_id = get("project_id");
  const auto track_id = get("track_id");
  const auto passes = get("passes");
  const auto filed = get("filed_path");
  if (!take_id || !project_id || !track_id || !passes || !filed) return std::nullopt;
  if (!plain_id(*take_id) || !plain_id(*track_id)) return std::nullopt;
  n.take_id = std::string(*take_id);
  n.project_id = std::string(*project_id);
  n.track_id = std::string(*track_id);
  n.filed_path = std::string(*filed);
  bool ok = true;
  // Failures are gathered in `ok` and tested once after all the numbers, so a missing key and a
  // malformed value end the same way.
  auto num = [&](std::string_view k, auto& out) {
    const auto v = get(k);
    if (!v || !parse_uint(*v, out)) ok = false;
  };
  std::uint8_t loop = 0;
  num("sample_rate", n.sample_rate);
  num("channels", n.channels);
  num("rec_start", n.rec_start);
  num("latency_total", n.latency_total);
  num("capture_lead", n.capture_lead);
  num("bpm", n.bpm);
  num("loop_enabled", loop);
  num("loop_start", n.loop_start);
  num("loop_end", n.loop_end);
  num("start_frame", n.start_frame);
  num("frames", n.frames);
  // A recording has one or two channels, at a rate some device runs at.
  if (!ok || loop > 1 || n.channels == 0 || n.channels > 2 || n.sample_rate == 0 ||
      n.sample_rate > 768000)
    return std::nullopt;
  n.loop_enabled = loop == 1;
  std::string_view rest = *passes;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // Without a comma, `comma` is npos and substr takes all that remains, which is the last id. An
    // empty list skips the loop, which only the split stage refuses below.
    const std::string_view id = rest.substr(0, comma);
    if (!plain_id(id)) return std::nullopt;
    n.passes.emplace_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (n.stage == RecordingNote::Stage::Split && n.passes.empty()) return std::nullopt;
  return n;
}

namespace {

// Replaces the file at `path` by `text` through a synced temporary file, and syncs its folder.
void replace_synced(const std::filesystem::path& path, const std::string& text) {
  // The temporary file sits in the same folder so that the rename stays on one file system. Its
  // name is fixed, so writes to the same path must not overlap; update_note, for example, holds
  // the cell's mutex while it writes.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  const int fd =
      platform::open_file(tmp, platform::kWriteOnly | platform::kCreate | platform::kTruncate);
  if (fd < 0) throw std::runtime_error(os_error_text(errno));
  std::size_t at = 0;
  int err = 0;
  while (at < text.size()) {
    // A write may take only part of the buffer, so `at` advances by what was accepted and the loop
    // offers the rest.
    const ssize_t w = platform::write_file(fd, text.data() + at, text.size() - at);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    at += static_cast<std::size_t>(w);
  }
  // The data is synced before the rename; otherwise a crash could leave the final name pointing at
  // incomplete contents. The first error is the one kept, and the descriptor is closed either way.
  // On an error before or at the rename the old file stays in place.
  if (err == 0 && platform::sync_file(fd) != 0) err = errno;
  if (platform::close_file(fd) != 0 && err == 0) err = errno;
  if (err == 0) err = platform::rename_replace(tmp, path);
  if (err != 0) {
    remove_quietly(tmp);
    throw std::runtime_error(os_error_text(err));
  }
  sync_folder(path.parent_path());
}

// The whole of a regular file of at most `max` bytes (a symbolic link is never followed, the size
// is checked before anything is read); empty when it is not one or cannot be read.
std::string read_small_file(const std::filesystem::path& path, std::size_t max) {
  std::string text;
  // Non-blocking mode keeps the open from hanging on a named pipe, which the regular-file test
  // then turns away.
  const int fd = platform::open_file(path, platform::kNoFollow | platform::kNonBlock);
  if (fd < 0) return text;
  const auto info = platform::file_info(fd);
  if (info && info->regular && info->size <= max) {
    char buf[8192];
    for (;;) {
      const ssize_t r = platform::read_file(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // The limit is tested again while reading because the file may have grown since its size was
      // taken. Only a clean end of file (r == 0) keeps the text; an error or an excess discards it
      // all, so no caller sees a partial file.
      if (r <= 0 || text.size() + static_cast<std::size_t>(r) > max) {
        if (r != 0) text.clear();
        break;
      }
      text.append(buf, static_cast<std::size_t>(r));
    }
  }
  platform::close_file(fd);
  return text;
}

// The largest list of moves: a thousand takes with long paths.
constexpr std::size_t kMaxMovesBytes = 1 << 20;
constexpr std::string_view kMovesMagic = "sorvane-take-moves 1";

}  // namespace

// The values are checked before the disk is touched, so a refused note leaves the previous one as
// it was.
void write_recording_note(const std::filesystem::path& path, const RecordingNote& n) {
  if (!plain_id(n.take_id) || !one_line(n.project_id) || !one_line(n.track_id) ||
      !one_line(n.filed_path))
    throw std::runtime_error("recording note: a value holds a line break");
  replace_synced(path, format_recording_note(n));
}

// The full text is built before anything is written, so one bad move throws with the old list
// intact. An empty vector writes just the header line.
void write_take_moves(const std::filesystem::path& path, const std::vector<TakeMove>& moves) {
  std::string text(kMovesMagic);
  text += '\n';
  for (const TakeMove& m : moves) {
    if (!plain_id(m.take_id) || !one_line(m.destination) || m.destination.empty())
      throw std::runtime_error("take moves: a destination holds a line break");
    text += m.take_id;
    text += '\t';
    text += m.destination;
    text += '\n';
  }
  replace_synced(path, text);
}

// A missing file, an unreadable one and a wrong header all give an empty list. Moves read before a
// bad line are still returned.
std::vector<TakeMove> read_take_moves(const std::filesystem::path& path) {
  std::vector<TakeMove> out;
  const std::string text = read_small_file(path, kMaxMovesBytes);
  std::string_view rest(text);
  const std::size_t first = rest.find('\n');
  if (first == std::string_view::npos || rest.substr(0, first) != kMovesMagic) return out;
  rest.remove_prefix(first + 1);
  // Only whole lines: a list cut short (it never is, being renamed into place whole) or a line
  // that is not "id<TAB>path" ends it.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    // The first tab ends the id; later tabs belong to the destination.
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || !plain_id(line.substr(0, tab)) || tab + 1 == line.size() ||
        !one_line(line.substr(tab + 1)))
      break;
    out.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
  }
  return out;
}

std::optional<RecordingNote> read_recording_note(const std::filesystem::path& path) {
  const std::string text = read_small_file(path, kMaxNoteBytes);
  if (text.empty()) return std::nullopt;
  return parse_recording_note(text);
}

// The lock has a file of its own because each update replaces the note by renaming, and a lock on
// the note itself would stay with the replaced file.
std::filesystem::path recording_note_lock_path(const std::filesystem::path& folder,
                                               std::string_view take_id) {
  return folder / (std::string(take_id) + kRecordingNoteExtension + ".lock");
}

bool claim_recording_note(const std::filesystem::path& folder, std::string_view take_id,
                          NoteClaim kind) {
  std::lock_guard g(claims_mutex());
  // The take is already claimed by this process, so no second file lock is tried. A Page request
  // takes over the entry whatever its kind and succeeds; another kind succeeds only if it equals
  // the kind held, so it cannot displace a Page claim.
  if (auto it = claims().find(take_id); it != claims().end()) {
    if (kind == NoteClaim::Page) it->second.kind = NoteClaim::Page;
    return it->second.kind == kind;
  }
  FileLock lock = FileLock::acquire(recording_note_lock_path(folder, take_id), false);
  if (!lock.held()) return false;
  claims().emplace(std::string(take_id), Claim{kind, std::move(lock)});
  return true;
}

std::optional<NoteClaim> recording_note_claim(std::string_view take_id) {
  std::lock_guard g(claims_mutex());
  auto it = claims().find(take_id);
  if (it == claims().end()) return std::nullopt;
  return it->second.kind;
}

// Also removes the lock file, so it suits a take whose note is gone. A take without a claim here
// is left alone.
void drop_recording_note_claim(std::string_view take_id) noexcept {
  FileLock lock;
  {
    std::lock_guard g(claims_mutex());
    auto it = claims().find(take_id);
    if (it == claims().end()) return;
    lock = std::move(it->second.lock);
    claims().erase(it);
  }
  // Outside the table's lock, so that the claims of a batch are dropped several at once; until
  // it is released a claim of the take here finds the lock file held, as another process would.
  lock.release_and_remove();
}

// The claim goes last, so no other process can claim the take while its note is still there. The
// ".tmp" file is what a crash in the middle of replace_synced can leave.
void remove_recording_note(const std::filesystem::path& note_path,
                           std::string_view take_id) noexcept {
  remove_quietly(note_path);
  std::filesystem::path tmp = note_path;
  tmp += ".tmp";
  remove_quietly(tmp);
  drop_recording_note_claim(take_id);
}

// An entry that a Page request took over now counts as Page, so releasing the other kind leaves it
// held.
void release_recording_note_claims(NoteClaim kind) noexcept {
  std::lock_guard g(claims_mutex());
  std::erase_if(claims(), [kind](const auto& c) { return c.second.kind == kind; });
}

// Unlike drop_recording_note_claim, this erases the entry without asking for the lock file's
// removal. It is used where the note stays for a later recovery, as when stop_recording cannot
// write the take.
void release_recording_note_claim(std::string_view take_id) noexcept {
  std::lock_guard g(claims_mutex());
  auto it = claims().find(take_id);
  if (it == claims().end()) return;
  claims().erase(it);
}

// Does nothing unless SORVANE_CRASH_AT equals the point's name exactly. With "discard:marked", for
// instance, the process goes down after the note is marked as discarded and before the capture is
// ended.
void crash_point(std::string_view point) noexcept {
  const auto at = platform::get_env("SORVANE_CRASH_AT");
  if (at && point == *at) {
    platform::crash_self();
  }
}

}  // namespace sorvane
