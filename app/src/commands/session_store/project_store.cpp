// The store's records, ids, locks and operations: loading and saving manifests (through the
// kept snapshot, manifest_snapshot.*), the folder and take-name rules and the take upserts. The
// manifest's reader is manifest_reader.cpp.
#include "commands/session_store/project_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <system_error>

#include "commands/app_settings/app_settings.hpp"
#include "commands/session_store/manifest_snapshot.hpp"
#include "commands/session_store/side_by_side.hpp"
#include "commands/session_store/unicode_alnum.hpp"
#include "platform/file.hpp"
#include "platform/mount_point.hpp"
#include "platform/paths.hpp"
#include "util/file_io.hpp"
#include "util/file_lock.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/sat_cast.hpp"
#include "util/store_fs.hpp"
#include "util/uuid.hpp"

namespace sorvane {
namespace fs = std::filesystem;

// ---- records ---------------------------------------------------------------------------------

void write(json::Writer& w, const LocalTake& t) {
  w.begin_object();
  w.field("take_id", t.take_id);
  w.field("track_id", t.track_id);
  w.field("wav_path", t.wav_path);
  w.field("start_frame", t.start_frame);
  w.field("duration_frames", t.duration_frames);
  w.field("duration_ms", t.duration_ms);
  w.field("sample_rate", t.sample_rate);
  w.field("peaks", t.peaks);
  w.field("peaks_l", t.peaks_l);
  w.field("peaks_r", t.peaks_r);
  w.field("channels", t.channels);
  w.end_object();
}

void write(json::Writer& w, const PendingTakeDownload& p) {
  w.begin_object();
  w.field("take_id", p.take_id);
  w.field("track_id", p.track_id);
  w.end_object();
}

std::vector<std::string> take_texts(const std::vector<const LocalTake*>& takes,
                                    json::Writer::Style style) {
  // The array's elements lie two levels down (top object, "takes" array).
  constexpr int kTakeDepth = 2;
  std::vector<std::string> out(takes.size());
  std::size_t peaks = 0;
  for (const LocalTake* t : takes) peaks += t->peaks.size() + t->peaks_l.size() + t->peaks_r.size();
  auto one = [&](std::size_t i) {
    const LocalTake& t = *takes[i];
    json::Writer w(style, style == json::Writer::Style::Pretty ? kTakeDepth : 0);
    w.reserve(512 + t.wav_path.size() +
              26 * (t.peaks.size() + t.peaks_l.size() + t.peaks_r.size()));
    write(w, t);
    out[i] = w.take();
  };
  // A few takes are formatted faster than helper threads start.
  if (peaks < (std::size_t{1} << 16)) {
    for (std::size_t i = 0; i < takes.size(); ++i) one(i);
  } else {
    side_by_side(takes.size(), one);
  }
  return out;
}

void write_loaded_takes(json::Writer& w, const std::vector<LocalTake>& takes,
                        const std::vector<PendingTakeDownload>& missing,
                        const std::vector<std::string>& recovered,
                        const std::vector<UnplayableTake>& unplayable) {
  w.begin_object();
  w.key("takes").begin_array();
  {
    std::vector<const LocalTake*> all;
    all.reserve(takes.size());
    for (const auto& t : takes) all.push_back(&t);
    for (std::string& text : take_texts(all, json::Writer::Style::Compact)) {
      w.raw(text);
      std::string().swap(text);  // freed as it goes: the copy is not held twice at the end
    }
  }
  w.end_array();
  w.key("missing").begin_array();
  for (const auto& m : missing) write(w, m);
  w.end_array();
  w.key("recovered").value(recovered);
  w.key("unplayable").begin_array();
  for (const auto& u : unplayable) {
    w.begin_object();
    w.field("take_id", u.take_id);
    w.field("track_id", u.track_id);
    w.field("error", u.error);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write(json::Writer& w, const LoadedLocalTakes& l) {
  write_loaded_takes(w, l.takes, l.missing, l.recovered, l.unplayable);
}

std::string local_take_json(const LocalTake& t) {
  json::Writer w;
  write(w, t);
  return w.take();
}

// ---- ids -------------------------------------------------------------------------------------

namespace {

bool holds_separator_or_nul(std::string_view id) {
  return id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// True when one of the project's files (manifest, temporary file, backup) would have the name of
// a file the data folder keeps for something else: the settings and their temporary file. Names
// compare without case, as they do on the target's file system.
bool names_a_data_folder_file(std::string_view id) {
  const std::string settings = platform::path_to_utf8(settings_file_path().filename());
  const std::string reserved[] = {settings, settings + ".tmp"};
  const std::string manifest = std::string(id) + ".json";
  for (const std::string& own : {manifest, manifest + ".tmp", manifest + ".bak"})
    for (const std::string& r : reserved)
      if (same_name_ignoring_case(own, r)) return true;
  return false;
}

// The id as an error text can carry it whole: a control character (a NUL would end the text
// there) is written as its \u escape.
std::string shown_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F)
      out += fmt::format("\\u{:04x}", u);
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

void check_project_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || holds_separator_or_nul(id) ||
      names_a_data_folder_file(id))
    throw std::runtime_error(fmt::format("invalid project id: {}", shown_id(id)));
}

void check_take_id(std::string_view id) {
  if (!is_hyphenated_uuid(id))
    throw std::runtime_error(fmt::format("invalid take id: {}", shown_id(id)));
}

// ---- lock ------------------------------------------------------------------------------------

PoisonMutex& manifest_lock() {
  static PoisonMutex m;
  return m;
}

struct SharedManifestLock::Held {
  FileLock lock;
};

SharedManifestLock::SharedManifestLock() : held_(std::make_unique<Held>()) {
  const fs::path dir = app_data_dir();
  if (int e = store_fs::make_dirs(dir))
    throw std::runtime_error(fmt::format("manifest lock: {}", os_error_text(e)));
  try {
    held_->lock = FileLock::acquire(dir / "manifests.lock", true);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("manifest lock: {}", e.what()));
  }
}

SharedManifestLock::~SharedManifestLock() = default;

namespace {

std::optional<ProjectManifest> read_manifest_file(const fs::path& path) {
  std::string text;
  if (read_whole_file(path, text) != 0) return std::nullopt;
  return parse_manifest(text);
}

bool exists_no_throw(const fs::path& p) {
  return platform::stat_path(p) == 0;
}

}  // namespace

std::string manifest_file_text(const ProjectManifest& m) {
  return build_manifest_text(m, nullptr, nullptr);
}

void forget_kept_manifest() {
  keep_snapshot(nullptr);
}

fs::path manifest_path(std::string_view project_id) {
  return app_data_dir() / (std::string(project_id) + ".json");
}

ProjectManifest load_manifest(std::string_view project_id) {
  bool from_file = false;
  return load_manifest(project_id, from_file);
}

ProjectManifest load_manifest(std::string_view project_id, bool& from_manifest_file) {
  return *load_manifest_shared(project_id, &from_manifest_file);
}

std::shared_ptr<const ProjectManifest> load_manifest_shared(std::string_view project_id,
                                                            bool* from_manifest_file) {
  if (from_manifest_file) *from_manifest_file = false;
  const fs::path path = manifest_path(project_id);
  const fs::path bak = sibling_with_extension(path, "json.bak");
  if (exists_no_throw(path)) {
    if (auto m = read_primary_manifest(path)) {
      if (from_manifest_file) *from_manifest_file = true;
      return m;
    }
    log_line("[session] primary manifest corrupt, trying backup");
  }
  if (exists_no_throw(bak)) {
    log_line(
        fmt::format("[session] loading from backup manifest: {}", platform::path_to_utf8(bak)));
    if (auto m = read_manifest_file(bak))
      return std::make_shared<const ProjectManifest>(std::move(*m));
    log_line("[session] backup manifest also corrupt, using default");
  }
  return std::make_shared<const ProjectManifest>();
}

ProjectManifest load_manifest_locked(std::string_view project_id) {
  PoisonGuard guard(manifest_lock());
  // A poisoned lock still serialises with healthy holders; the read itself never fails, also
  // when the other processes' lock cannot be had.
  std::optional<SharedManifestLock> shared;
  try {
    shared.emplace();
  } catch (const std::runtime_error&) {
  }
  return load_manifest(project_id);
}

void save_manifest(std::string_view project_id, const ProjectManifest& manifest) {
  const fs::path dir = app_data_dir();
  if (int e = store_fs::make_dirs(dir))
    throw std::runtime_error(fmt::format("create dir: {}", os_error_text(e)));
  const fs::path path = manifest_path(project_id);
  auto snap = std::make_shared<ManifestSnapshot>();
  snap->path = platform::path_to_utf8(path);
  auto previous = current_snapshot();
  if (previous && previous->path != snap->path) previous.reset();
  std::vector<std::ptrdiff_t> reused_from;
  snap->text = build_manifest_text(manifest, previous.get(), &snap->take_spans, &reused_from);
  const std::string& text = snap->text;
  const fs::path tmp = sibling_with_extension(path, "json.tmp");
  const fs::path bak = sibling_with_extension(path, "json.bak");

  // A failed save leaves no temporary file behind (a part written into a full folder would
  // only keep it full).
  auto fail = [&tmp](const char* step, int e) {
    store_fs::unlink_file(tmp);
    throw std::runtime_error(fmt::format("{}: {}", step, os_error_text(e)));
  };
  // What the reader makes of the text (kept for the next read only as the reader reads it, and
  // the takes as formatted for the next save) is worked out while the disk takes the text.
  std::future<std::optional<ProjectManifest>> read;
  auto read_text_back = [&] {
    return read_back(manifest, snap->text, previous.get(), snap->take_spans, reused_from);
  };
  try {
    read = std::async(std::launch::async, read_text_back);
  } catch (const std::system_error&) {
    read = std::async(std::launch::deferred, read_text_back);
  }
  // The new content is on the disk before any name changes.
  if (int e = store_fs::write_file_synced(tmp, text)) fail("write tmp", e);

  // Keep the current manifest as the backup without ever leaving neither file: a second name for
  // it first, then the atomic rename of the new file over the manifest.
  if (store_fs::stat_exists(path) != ENOENT) {
    store_fs::unlink_file(bak);  // an older backup; failing to remove it only makes the link fail
    if (store_fs::link_file(path, bak) != 0) {
      // No hard links here: the old way, which leaves the backup readable while the manifest is
      // briefly gone. If that fails too, keep the old manifest and report.
      if (int e = store_fs::rename_file(path, bak)) fail("remove old manifest", e);
    }
  }
  if (int e = store_fs::rename_file(tmp, path)) fail("rename tmp to manifest", e);
  snap->manifest = read.get();
  previous.reset();
  bool read_alike = snap->manifest && snap->manifest->takes.size() == manifest.takes.size();
  for (std::size_t i = 0; read_alike && i < manifest.takes.size(); ++i)
    read_alike = same_take_text(snap->manifest->takes[i], manifest.takes[i]);
  if (read_alike) {
    snap->formatted_is_read = true;
  } else {
    snap->formatted_own = manifest.takes;
  }
  keep_snapshot(std::move(snap));
  if (int e = store_fs::sync_dir(dir))
    throw std::runtime_error(fmt::format("sync dir: {}", os_error_text(e)));
}

bool save_manifest_if_changed(std::string_view project_id, const ProjectManifest& manifest) {
  const fs::path path = manifest_path(project_id);
  if (auto snap = current_snapshot(); snap && snap->manifest &&
                                      snap->path == platform::path_to_utf8(path) &&
                                      same_manifest(*snap->manifest, manifest)) {
    // The kept copy reads as `manifest`; the file still holds it only if its bytes are the kept
    // ones now (whoever wrote it since).
    if (file_holds(path, snap->text)) return false;
  }
  save_manifest(project_id, manifest);
  return true;
}

// ---- names and folders -----------------------------------------------------------------------

namespace {

// Cuts `text` to at most `bytes` bytes on a whole character, without a "-" left at its end.
std::string cut_name(std::string text, std::size_t bytes) {
  if (text.size() > bytes) {
    std::size_t n = bytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
  }
  while (!text.empty() && text.back() == '-') text.pop_back();
  return text;
}

// Whether Windows takes the name, in any case and with any extension, for a device: CON, PRN,
// AUX, NUL, COM0-COM9 and LPT0-LPT9 (also with a superscript 1, 2 or 3 for the digit).
bool names_a_device(std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  const std::string n = lower(name);
  if (n == "con" || n == "prn" || n == "aux" || n == "nul") return true;
  if (n.size() < 4 || (n.compare(0, 3, "com") != 0 && n.compare(0, 3, "lpt") != 0)) return false;
  const std::string_view digit = std::string_view(n).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t start = i;
    char32_t cp = json::next_code_point(name, i);
    if (cp != 0xFFFD && is_unicode_alnum(cp)) {
      out.append(name.substr(start, i - start));
    } else {
      out.push_back('-');
    }
  }
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  out = cut_name(out.substr(b), kMaxNameBytes);
  // A device name is no file or folder on Windows; the same name on every system, so a folder
  // made on one is the folder of the others.
  if (names_a_device(out)) out += '_';
  return out;
}

fs::path recording_dir_for_project(std::string_view project_id) {
  return recording_dir_for_manifest(load_manifest(project_id), project_id);
}

fs::path recording_dir_for_manifest(const ProjectManifest& m, std::string_view project_id) {
  if (m.project_dir) return platform::path_from_utf8(*m.project_dir);
  AppSettings s = load_app_settings();
  if (!s.project_root) return app_data_dir() / "recordings" / std::string(project_id);
  const fs::path root = platform::path_from_utf8(*s.project_root);
  std::string folder =
      m.project_name.empty() ? std::string(project_id) : sanitize_file_name(m.project_name);
  return folder.empty() ? root : root / platform::path_from_utf8(folder);
}

std::optional<fs::path> recordings_root_for_manifest(const ProjectManifest& m) {
  if (m.project_dir) return platform::path_from_utf8(*m.project_dir).parent_path();
  AppSettings s = load_app_settings();
  if (!s.project_root) return std::nullopt;
  return platform::path_from_utf8(*s.project_root);
}

namespace {

[[noreturn]] void throw_not_available(const fs::path& folder) {
  throw std::runtime_error(fmt::format(
      "the folder {} is not available (a drive that is not attached, or a folder that was moved "
      "or renamed): attach it or choose another project folder",
      platform::path_to_utf8(folder)));
}

// Component by component: "/a/rec/x" lies in "/a/rec".
bool lies_within(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal(), d = dir.lexically_normal();
  auto a = p.begin(), b = d.begin();
  for (; b != d.end(); ++a, ++b) {
    if (b->empty() && std::next(b) == d.end()) break;  // a trailing separator
    if (a == p.end() || *a != *b) return false;
  }
  return a != p.end();
}

}  // namespace

namespace {

// The project roots that were a drive's mount point when a folder was made in them, one per
// line, in "<data folder>/mounted-roots".
fs::path mounted_roots_path() {
  return app_data_dir() / "mounted-roots";
}

std::vector<std::string> read_mounted_roots() {
  std::vector<std::string> roots;
  std::FILE* f = platform::open_stream(mounted_roots_path(), "rb");
  if (!f) return roots;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20);)
    text.append(buf, n);
  std::fclose(f);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // a line cut short is no root
    if (nl > at) roots.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return roots;
}

// Adds a root to the list (a temporary file renamed over it; best effort: a root not listed
// only goes without the check below).
void list_mounted_root(const std::string& root, std::vector<std::string> roots) {
  roots.push_back(root);
  std::string text;
  for (const auto& r : roots) text += r + '\n';
  fs::path tmp = mounted_roots_path();
  tmp += ".tmp";
  std::FILE* f = platform::open_stream(tmp, "wb");
  if (!f) return;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written || platform::rename_replace(tmp, mounted_roots_path()) != 0)
    remove_quietly(tmp);
}

// A root that was a drive's mount point when its project folders were made, and is not one now,
// is the empty folder the drive leaves behind: what were made in it now would lie on the system
// disk and be hidden under the drive when it comes back. Refused as a drive that is away.
void check_root_volume(const fs::path& root) {
  const std::optional<bool> mounted = platform::is_mount_point(root);
  if (!mounted) return;
  const std::string text = platform::path_to_utf8(root.lexically_normal());
  std::vector<std::string> roots = read_mounted_roots();
  const bool listed = std::find(roots.begin(), roots.end(), text) != roots.end();
  if (listed && !*mounted) throw_not_available(root);
  if (!listed && *mounted) list_mounted_root(text, std::move(roots));
}

}  // namespace

void make_dir_within_root(const fs::path& dir, const std::optional<fs::path>& root,
                          std::string_view step) {
  std::error_code ec;
  // An empty path is the current folder, which exists.
  if (dir.empty()) return;
  if (root && !root->empty()) {
    if (!fs::is_directory(*root, ec)) {
      if (fs::is_directory(dir, ec)) return;
      throw_not_available(*root);
    }
    check_root_volume(*root);
  }
  if (fs::is_directory(dir, ec)) return;
  if (const int e = platform::make_dirs(dir))
    throw std::runtime_error(fmt::format("{}: {}", step, os_error_text(e)));
}

void make_recordings_dir(const fs::path& dir, const ProjectManifest& m, std::string_view project_id,
                         std::string_view step) {
  const std::optional<fs::path> root = recordings_root_for_manifest(m);
  std::error_code ec;
  if (root && !root->empty() && !dir.empty() && !fs::is_directory(dir, ec)) {
    if (!fs::is_directory(*root, ec)) throw_not_available(*root);
    const fs::path project = recording_dir_for_manifest(m, project_id);
    if (project != *root && !fs::exists(fs::symlink_status(project, ec)) &&
        std::any_of(m.takes.begin(), m.takes.end(), [&](const LocalTake& t) {
          return lies_within(platform::path_from_utf8(t.wav_path), project);
        }))
      throw_not_available(project);
  }
  make_dir_within_root(dir, root, step);
}

std::string take_wav_file_name(std::string_view project_name, std::string_view track_name,
                               std::uint32_t track_number, std::uint64_t start_frame,
                               std::uint32_t take_number, std::uint32_t sample_rate,
                               std::uint32_t bpm, std::uint32_t beats_per_bar) {
  const double rate = static_cast<double>(sample_rate);
  const double frames_per_beat = bpm != 0 ? rate * 60.0 / static_cast<double>(bpm) : rate;
  const double beats = static_cast<double>(start_frame) / frames_per_beat;
  const double bpb = static_cast<double>(beats_per_bar);
  const std::uint32_t bar_index = sat_cast<std::uint32_t>(std::floor(beats / bpb));
  const std::uint32_t beat_index = sat_cast<std::uint32_t>(std::floor(std::fmod(beats, bpb)));
  const std::uint32_t bar = bar_index + 1u;  // wraps: a saturated index gives 0
  const std::uint32_t beat = beat_index + 1u;
  const std::string tail =
      fmt::format("_{:02}_B{}.{}_T{}.wav", track_number, bar, beat, take_number);
  std::string project = sanitize_file_name(project_name), track = sanitize_file_name(track_name);
  // Too long for a name: the longer of the two gives way first, each cut on a whole character.
  const std::size_t room = kMaxTakeFileNameBytes - tail.size() - 1;
  if (project.size() + track.size() > room) {
    const std::size_t half = room / 2;
    if (track.size() <= half) {
      project = cut_name(project, room - track.size());
    } else if (project.size() <= half) {
      track = cut_name(track, room - project.size());
    } else {
      project = cut_name(project, half);
      track = cut_name(track, room - project.size());
    }
  }
  return fmt::format("{}_{}{}", project, track, tail);
}

// ---- upserts ---------------------------------------------------------------------------------

namespace {

void put_take(ProjectManifest& m, LocalTake take) {
  std::erase_if(m.takes, [&](const LocalTake& t) { return t.take_id == take.take_id; });
  m.takes.push_back(std::move(take));
}

}  // namespace

void upsert_local_takes(std::string_view project_id, const std::vector<LocalTake>& takes) {
  check_project_id(project_id);
  with_manifest_lock([&] {
    ProjectManifest m = load_manifest(project_id);
    for (const auto& t : takes) put_take(m, t);
    save_manifest(project_id, m);
  });
}

void upsert_local_take(std::string_view project_id, LocalTake take) {
  check_project_id(project_id);
  with_manifest_lock([&] {
    ProjectManifest m = load_manifest(project_id);
    put_take(m, std::move(take));
    save_manifest(project_id, m);
  });
}

}  // namespace sorvane
