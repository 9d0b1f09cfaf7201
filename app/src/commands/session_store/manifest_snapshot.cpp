#include "commands/session_store/manifest_snapshot.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "commands/session_store/side_by_side.hpp"
#include "json/writer.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "util/file_io.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

std::mutex& snapshot_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const ManifestSnapshot>& snapshot_slot() {
  static std::shared_ptr<const ManifestSnapshot> s;
  return s;
}

}  // namespace

std::shared_ptr<const ManifestSnapshot> current_snapshot() {
  std::lock_guard lock(snapshot_mutex());
  return snapshot_slot();
}
void keep_snapshot(std::shared_ptr<const ManifestSnapshot> s) {
  std::shared_ptr<const ManifestSnapshot> old;  // freed outside the lock
  std::lock_guard lock(snapshot_mutex());
  old = std::exchange(snapshot_slot(), std::move(s));
}

// Whether the file holds exactly `text` now: its size first, then its bytes block by block
// through one small buffer, so a large manifest that is still the kept one costs no allocation of
// its size (and none of the page faults of filling one).
bool file_holds(const fs::path& path, std::string_view text) {
  const int fd = platform::open_file(path, platform::kReadOnly);
  if (fd < 0) return false;
  const auto info = platform::file_info(fd);
  bool same = info && info->size == text.size();
  if (same) {
    constexpr std::size_t kBlock = 256 * 1024;
    const auto block = std::make_unique<char[]>(kBlock);
    std::size_t at = 0;
    for (;;) {
      const ssize_t n = platform::read_file(fd, block.get(), kBlock);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        same = false;
        break;
      }
      if (n == 0) {
        same = at == text.size();
        break;
      }
      const auto got = static_cast<std::size_t>(n);
      if (got > text.size() - at || std::memcmp(block.get(), text.data() + at, got) != 0) {
        same = false;
        break;
      }
      at += got;
    }
  }
  platform::close_file(fd);
  return same;
}

// The primary manifest file: the kept copy when the bytes are the same, else parsed (and kept).
// The answer shares the kept copy, which is never changed.
std::shared_ptr<const ProjectManifest> read_primary_manifest(const fs::path& path) {
  const std::string key = platform::path_to_utf8(path);
  if (auto snap = current_snapshot();
      snap && snap->manifest && snap->path == key && file_holds(path, snap->text))
    return std::shared_ptr<const ProjectManifest>(snap, &*snap->manifest);
  std::string text;
  if (read_whole_file(path, text) != 0) return nullptr;
  auto m = parse_manifest(text);
  if (!m) return nullptr;
  // Kept as parsed; the caller shares it.
  auto snap = std::make_shared<ManifestSnapshot>();
  snap->path = key;
  snap->text = std::move(text);
  snap->manifest = std::move(m);
  std::shared_ptr<const ProjectManifest> out(snap, &*snap->manifest);
  keep_snapshot(std::move(snap));
  return out;
}

namespace {

bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

// Equal down to the bits of every peak (-0.0 and 0.0 are written differently, a NaN equals
// itself): the two takes' texts are the same bytes.
bool same_take_text(const LocalTake& a, const LocalTake& b) {
  return a.take_id == b.take_id && a.track_id == b.track_id && a.wav_path == b.wav_path &&
         a.start_frame == b.start_frame && a.duration_frames == b.duration_frames &&
         a.duration_ms == b.duration_ms && a.sample_rate == b.sample_rate &&
         a.channels == b.channels && same_floats(a.peaks, b.peaks) &&
         same_floats(a.peaks_l, b.peaks_l) && same_floats(a.peaks_r, b.peaks_r);
}

// The same manifest, every peak equal to the bit.
bool same_manifest(const ProjectManifest& a, const ProjectManifest& b) {
  if (a.project_name != b.project_name || a.project_dir != b.project_dir || a.bpm != b.bpm ||
      a.time_sig != b.time_sig || a.sample_rate != b.sample_rate || a.view_state != b.view_state ||
      a.pending_take_downloads != b.pending_take_downloads || a.takes.size() != b.takes.size())
    return false;
  for (std::size_t i = 0; i < a.takes.size(); ++i)
    if (!same_take_text(a.takes[i], b.takes[i])) return false;
  return true;
}

// The pretty file text. With `reuse`, a take whose record is the same as one of the snapshot's
// is copied from the snapshot's text instead of being formatted again; `spans` (if given)
// receives where each take's object lies in the result.
std::string build_manifest_text(const ProjectManifest& m, const ManifestSnapshot* reuse,
                                std::vector<std::pair<std::size_t, std::size_t>>* spans,
                                std::vector<std::ptrdiff_t>* reused_from) {
  json::Writer w(json::Writer::Style::Pretty);
  // One buffer for the whole text: a peak takes at most 26 bytes on its own indented line.
  std::size_t room = 8192 + m.project_name.size() + m.time_sig.size() +
                     (m.project_dir ? m.project_dir->size() : 0) +
                     256 * m.pending_take_downloads.size();
  for (const auto& t : m.takes)
    room += 512 + t.take_id.size() + t.track_id.size() + t.wav_path.size() +
            26 * (t.peaks.size() + t.peaks_l.size() + t.peaks_r.size());
  w.reserve(room);
  if (reuse && (!reuse->has_formatted() || reuse->take_spans.size() != reuse->formatted().size()))
    reuse = nullptr;
  std::unordered_map<std::string_view, std::size_t> reuse_index;  // built on the first miss
  auto find_reusable = [&](std::size_t i) -> std::ptrdiff_t {
    const auto& old_takes = reuse->formatted();
    const LocalTake& t = m.takes[i];
    std::size_t j = i;
    if (j >= old_takes.size() || old_takes[j].take_id != t.take_id) {
      if (reuse_index.empty())
        for (std::size_t k = old_takes.size(); k-- > 0;) reuse_index[old_takes[k].take_id] = k;
      auto it = reuse_index.find(t.take_id);
      if (it == reuse_index.end()) return -1;
      j = it->second;
    }
    return same_take_text(old_takes[j], t) ? static_cast<std::ptrdiff_t>(j) : -1;
  };
  if (spans) spans->clear();
  if (reused_from) reused_from->clear();
  w.begin_object();
  w.field("project_name", m.project_name);
  w.field("project_dir", m.project_dir);
  w.field("bpm", m.bpm);
  w.field("time_sig", m.time_sig);
  w.field("sample_rate", m.sample_rate);
  w.key("takes").begin_array();
  // The takes that are not copied are formatted first, several at once.
  std::vector<std::ptrdiff_t> from(m.takes.size(), -1);
  std::vector<const LocalTake*> fresh;
  for (std::size_t i = 0; i < m.takes.size(); ++i) {
    if (reuse) from[i] = find_reusable(i);
    if (from[i] < 0) fresh.push_back(&m.takes[i]);
  }
  std::vector<std::string> fresh_text = take_texts(fresh, json::Writer::Style::Pretty);
  std::size_t next_fresh = 0;
  for (std::size_t i = 0; i < m.takes.size(); ++i) {
    const std::size_t before = w.str().size();
    const std::ptrdiff_t j = from[i];
    if (j >= 0) {
      const auto& old = reuse->take_spans[static_cast<std::size_t>(j)];
      w.raw(std::string_view(reuse->text).substr(old.first, old.second - old.first));
    } else {
      w.raw(fresh_text[next_fresh]);
      std::string().swap(fresh_text[next_fresh++]);
    }
    if (reused_from) reused_from->push_back(j);
    if (spans) {
      // What came before the object is only the separator and the indentation.
      const std::size_t open = w.str().find('{', before);
      spans->emplace_back(open, w.str().size());
    }
  }
  w.end_array();
  w.key("view_state");
  write_view_state(w, m.view_state);
  w.key("pending_take_downloads").begin_array();
  for (const auto& p : m.pending_take_downloads) write(w, p);
  w.end_array();
  w.end_object();
  return w.take();
}

// What the reader makes of a text just built with build_manifest_text: the takes copied from the
// previous snapshot read as they did there, so only the rest is read (the text outside the takes
// array's elements, and each newly formatted take on its own).
std::optional<ProjectManifest> read_back(
    const ProjectManifest& m, const std::string& text, const ManifestSnapshot* previous,
    const std::vector<std::pair<std::size_t, std::size_t>>& spans,
    const std::vector<std::ptrdiff_t>& reused_from) {
  const bool aligned = previous && previous->manifest &&
                       previous->manifest->takes.size() == previous->formatted().size();
  if (!aligned || spans.size() != m.takes.size() || reused_from.size() != m.takes.size())
    return parse_manifest(text);
  // Only separators and white space lie between the takes: without them the array is empty.
  std::optional<ProjectManifest> out =
      spans.empty() ? parse_manifest(text)
                    : parse_manifest(std::string(text, 0, spans.front().first) +
                                     std::string(text, spans.back().second));
  if (!out || !out->takes.empty()) return parse_manifest(text);
  // Each newly formatted take read on its own, several at once (their peak lists are most of
  // the text).
  std::vector<std::size_t> formatted;
  for (std::size_t i = 0; i < m.takes.size(); ++i)
    if (reused_from[i] < 0) formatted.push_back(i);
  std::vector<std::optional<LocalTake>> fresh(m.takes.size());
  std::atomic<bool> failed{false};
  side_by_side(formatted.size(), [&](std::size_t k) {
    const std::size_t i = formatted[k];
    std::string one = "{\"takes\": [";
    one.append(text, spans[i].first, spans[i].second - spans[i].first);
    one += "]}";
    auto t = parse_manifest(one);
    if (!t || t->takes.size() != 1) {
      failed = true;
      return;
    }
    fresh[i] = std::move(t->takes[0]);
  });
  if (failed) return parse_manifest(text);
  out->takes.reserve(m.takes.size());
  for (std::size_t i = 0; i < m.takes.size(); ++i) {
    if (reused_from[i] >= 0) {
      out->takes.push_back(previous->manifest->takes[static_cast<std::size_t>(reused_from[i])]);
    } else {
      out->takes.push_back(std::move(*fresh[i]));
    }
  }
  return out;
}

}  // namespace sorvane
