#include "commands/session_store/project_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "commands/app_settings/app_settings.hpp"
#include "commands/session_store/unicode_alnum.hpp"
#include "json/args.hpp"
#include "json/float_lists.hpp"
#include "json/strict_reader.hpp"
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

void write_loaded_takes(json::Writer& w, const std::vector<LocalTake>& takes,
                        const std::vector<PendingTakeDownload>& missing,
                        const std::vector<std::string>& recovered) {
  w.begin_object();
  w.key("takes").begin_array();
  for (const auto& t : takes) write(w, t);
  w.end_array();
  w.key("missing").begin_array();
  for (const auto& m : missing) write(w, m);
  w.end_array();
  w.key("recovered").value(recovered);
  w.end_object();
}

void write(json::Writer& w, const LoadedLocalTakes& l) {
  write_loaded_takes(w, l.takes, l.missing, l.recovered);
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
  const std::string settings = settings_file_path().filename().string();
  const std::string reserved[] = {settings, settings + ".tmp"};
  const std::string manifest = std::string(id) + ".json";
  for (const std::string& own : {manifest, manifest + ".tmp", manifest + ".bak"})
    for (const std::string& r : reserved)
      if (same_name_ignoring_case(own, r)) return true;
  return false;
}

}  // namespace

void check_project_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || holds_separator_or_nul(id) ||
      names_a_data_folder_file(id))
    throw std::runtime_error(fmt::format("invalid project id: {}", id));
}

void check_take_id(std::string_view id) {
  if (!is_hyphenated_uuid(id)) throw std::runtime_error(fmt::format("invalid take id: {}", id));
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

// ---- manifest reader -------------------------------------------------------------------------

namespace {

using Json = nlohmann::json;

// Streams the manifest text into the record. Takes and their peak lists are filled directly; the
// small view-state value is built as a tree (noting repeated keys) and handed to its own reader.
// Any fault makes the whole text unusable.
class ManifestSax final : public nlohmann::json_sax<Json> {
 public:
  ProjectManifest out;

  bool null() override {
    if (view_active()) return view_value(Json(nullptr));
    if (stack_.empty()) return false;
    Frame& f = top();
    switch (f.kind) {
      case Kind::Root:
        if (f.field == kRootProjectDir) {
          out.project_dir.reset();
          return true;
        }
        return f.field < 0;  // an unknown key's null
      case Kind::FloatList:
        // A non-finite peak is written as null; read it back as silence rather than losing the
        // file.
        float_target_->push_back(0.0f);
        return true;
      case Kind::Skip:
        return true;
      default:
        return take_or_pending_scalar(Scalar{});
    }
  }
  bool boolean(bool b) override {
    if (view_active()) return view_value(Json(b));
    return generic_scalar(Scalar{});
  }
  bool number_integer(number_integer_t v) override {
    if (view_active()) return view_value(Json(v));
    // A negative integer: a number for a peak list, never valid for an unsigned field.
    Scalar s;
    s.is_number = true;
    s.d = static_cast<double>(v);
    return generic_scalar(s);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (view_active()) return view_value(Json(v));
    Scalar s;
    s.is_unsigned = true;
    s.u = v;
    s.is_number = true;
    s.d = static_cast<double>(v);
    return generic_scalar(s);
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (view_active()) return view_value(Json(v));
    Scalar s;
    s.is_number = true;
    s.d = v;
    return generic_scalar(s);
  }
  bool string(string_t& v) override {
    if (view_active()) return view_value(Json(std::move(v)));
    Scalar s;
    s.str = &v;
    return generic_scalar(s);
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (view_active()) return view_open(Json::value_t::object);
    if (stack_.empty()) {
      stack_.push_back({Kind::Root});
      return true;
    }
    Frame& f = top();
    switch (f.kind) {
      case Kind::Skip:
        ++f.depth;
        return true;
      case Kind::Root:
        if (f.field == kRootViewState) return view_begin(Json::value_t::object);
        if (f.field >= 0) return false;
        return push_skip();
      case Kind::TakesList:
        cur_take_ = LocalTake{};
        stack_.push_back({Kind::TakeObj});
        return true;
      case Kind::PendingList:
        cur_pending_ = PendingTakeDownload{};
        stack_.push_back({Kind::PendingObj});
        return true;
      case Kind::TakeObj:
      case Kind::PendingObj:
        if (f.field >= 0) return false;
        return push_skip();
      default:
        return false;
    }
  }

  bool start_array(std::size_t) override {
    if (view_active()) return view_open(Json::value_t::array);
    if (stack_.empty()) return false;  // the file is one object
    Frame& f = top();
    switch (f.kind) {
      case Kind::Skip:
        ++f.depth;
        return true;
      case Kind::Root:
        if (f.field == kRootTakes) {
          stack_.push_back({Kind::TakesList});
          return true;
        }
        if (f.field == kRootPending) {
          stack_.push_back({Kind::PendingList});
          return true;
        }
        if (f.field == kRootViewState) return view_begin(Json::value_t::array);
        if (f.field >= 0) return false;
        return push_skip();
      case Kind::TakesList:
        cur_take_ = LocalTake{};
        stack_.push_back({Kind::TakeArr});
        return true;
      case Kind::TakeObj:
        if (f.field >= kTakePeaks && f.field <= kTakePeaksR) return push_float_list(f.field);
        if (f.field >= 0) return false;
        return push_skip();
      case Kind::TakeArr: {
        int field = static_cast<int>(f.index++);
        if (field >= kTakePeaks && field <= kTakePeaksR) return push_float_list(field);
        return false;
      }
      default:
        return false;
    }
  }

  bool end_object() override {
    if (view_active()) return view_close();
    Frame f = top();
    if (f.kind == Kind::Skip) return end_skip();
    stack_.pop_back();
    switch (f.kind) {
      case Kind::Root:
        return (f.seen & (1u << kRootTakes)) != 0;
      case Kind::TakeObj:
        if ((f.seen & 0xFFu) != 0xFFu) return false;  // the first eight keys are required
        out.takes.push_back(std::move(cur_take_));
        after_value();
        return true;
      case Kind::PendingObj:
        if ((f.seen & 0x3u) != 0x3u) return false;
        out.pending_take_downloads.push_back(std::move(cur_pending_));
        after_value();
        return true;
      default:
        return false;
    }
  }

  bool end_array() override {
    if (view_active()) return view_close();
    Frame f = top();
    if (f.kind == Kind::Skip) return end_skip();
    stack_.pop_back();
    switch (f.kind) {
      case Kind::TakesList:
      case Kind::PendingList:
        after_value();
        return true;
      case Kind::FloatList:
        last_list_size_ = float_target_->size();
        after_value();
        return true;
      case Kind::TakeArr:
        if (f.index < 8) return false;
        out.takes.push_back(std::move(cur_take_));
        after_value();
        return true;
      default:
        return false;
    }
  }

  bool key(string_t& k) override {
    if (view_active()) {
      view_key_ = std::move(k);
      return true;
    }
    Frame& f = top();
    if (f.kind == Kind::Skip) return true;
    int field = -1;
    switch (f.kind) {
      case Kind::Root:
        field = lookup(k, kRootKeys);
        break;
      case Kind::TakeObj:
        field = lookup(k, kTakeKeys);
        break;
      case Kind::PendingObj:
        field = lookup(k, kPendingKeys);
        break;
      default:
        return false;
    }
    if (field >= 0) {
      if (f.seen & (1u << field)) return false;  // a key given twice
      f.seen |= 1u << field;
    }
    f.field = field;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // A large text's peak lists are read after the rest, on several threads: the reader hands each
  // one over as its text, noted here with the take and key it belongs to.
  struct DeferredList {
    std::size_t take;  // its index in out.takes once the take is complete
    int field;         // kTakePeaks, +1 (left), +2 (right)
    std::string_view text;
  };
  bool defer_lists = false;
  std::vector<DeferredList> deferred;
  bool defer_float_list(std::string_view text) {
    if (!defer_lists) return false;
    deferred.push_back({out.takes.size(), float_field_, text});
    return true;
  }
  // Reads the deferred lists into the takes, once out is complete.
  bool read_deferred_lists() {
    std::vector<json::strict::FloatListText> lists;
    lists.reserve(deferred.size());
    for (const auto& d : deferred) {
      if (d.take >= out.takes.size()) return false;
      LocalTake& t = out.takes[d.take];
      lists.push_back({d.text, d.field == kTakePeaks       ? &t.peaks
                               : d.field == kTakePeaks + 1 ? &t.peaks_l
                                                           : &t.peaks_r});
    }
    return json::strict::read_float_lists(lists);
  }

  // The list a peak list's numbers go to while one is open (the fast path of our JSON reader);
  // null reads as 0 there, as in null() below.
  std::vector<float>* float_list_sink() {
    return !view_building_ && !stack_.empty() && stack_.back().kind == Kind::FloatList
               ? float_target_
               : nullptr;
  }

 private:
  enum class Kind { Root, TakesList, TakeObj, TakeArr, FloatList, PendingList, PendingObj, Skip };
  struct Frame {
    Kind kind;
    int field = -1;         // the known key whose value comes next (objects), -1 for unknown
    unsigned seen = 0;      // known keys met so far (objects)
    std::size_t index = 0;  // elements met so far (record arrays)
    std::size_t depth = 0;  // nesting inside a skipped value
  };
  struct Scalar {
    std::string* str = nullptr;
    bool is_number = false;
    bool is_unsigned = false;
    std::uint64_t u = 0;
    double d = 0;
  };

  static constexpr int kRootProjectName = 0, kRootProjectDir = 1, kRootBpm = 2, kRootTimeSig = 3,
                       kRootSampleRate = 4, kRootTakes = 5, kRootViewState = 6, kRootPending = 7;
  static constexpr int kTakePeaks = 7, kTakePeaksR = 9, kTakeChannels = 10;
  static constexpr std::string_view kRootKeys[] = {"project_name", "project_dir",           "bpm",
                                                   "time_sig",     "sample_rate",           "takes",
                                                   "view_state",   "pending_take_downloads"};
  static constexpr std::string_view kTakeKeys[] = {
      "take_id",     "track_id", "wav_path", "start_frame", "duration_frames", "duration_ms",
      "sample_rate", "peaks",    "peaks_l",  "peaks_r",     "channels"};
  static constexpr std::string_view kPendingKeys[] = {"take_id", "track_id"};

  template <std::size_t N>
  static int lookup(std::string_view k, const std::string_view (&keys)[N]) {
    for (std::size_t i = 0; i < N; ++i)
      if (keys[i] == k) return static_cast<int>(i);
    return -1;
  }

  Frame& top() { return stack_.back(); }

  // After a value of the top frame's current key has been read completely.
  void after_value() {
    if (!stack_.empty()) stack_.back().field = -1;
  }

  bool push_skip() {
    stack_.push_back({Kind::Skip});
    return true;
  }
  bool end_skip() {
    Frame& f = top();
    if (f.depth > 0) {
      --f.depth;
      return true;
    }
    stack_.pop_back();
    after_value();
    return true;
  }
  bool push_float_list(int field) {
    float_field_ = field;
    float_target_ = field == kTakePeaks       ? &cur_take_.peaks
                    : field == kTakePeaks + 1 ? &cur_take_.peaks_l
                                              : &cur_take_.peaks_r;
    float_target_->clear();
    float_target_->reserve(last_list_size_);  // peak lists of one manifest are usually alike
    stack_.push_back({Kind::FloatList});
    return true;
  }

  static bool read_u64(const Scalar& s, std::uint64_t max, std::uint64_t& dst) {
    if (!s.is_unsigned || s.u > max) return false;
    dst = s.u;
    return true;
  }
  template <class T>
  static bool read_uint(const Scalar& s, T& dst) {
    std::uint64_t v = 0;
    if (!read_u64(s, std::numeric_limits<T>::max(), v)) return false;
    dst = static_cast<T>(v);
    return true;
  }
  static bool read_text(const Scalar& s, std::string& dst) {
    if (!s.str) return false;
    dst = std::move(*s.str);
    return true;
  }

  bool generic_scalar(const Scalar& s) {
    if (stack_.empty()) return false;
    Frame& f = top();
    switch (f.kind) {
      case Kind::Skip:
        return true;
      case Kind::FloatList:
        if (!s.is_number) return false;
        float_target_->push_back(json::strict::to_f32(s.d));
        return true;
      case Kind::Root: {
        bool ok = true;
        switch (f.field) {
          case -1:
            break;
          case kRootProjectName:
            ok = read_text(s, out.project_name);
            break;
          case kRootProjectDir: {
            std::string dir;
            ok = read_text(s, dir);
            if (ok) out.project_dir = std::move(dir);
            break;
          }
          case kRootBpm:
            ok = read_uint(s, out.bpm);
            break;
          case kRootTimeSig:
            ok = read_text(s, out.time_sig);
            break;
          case kRootSampleRate:
            ok = read_uint(s, out.sample_rate);
            break;
          case kRootViewState:
            return view_begin_scalar();
          default:
            ok = false;  // takes / pending_take_downloads need a list
        }
        f.field = -1;
        return ok;
      }
      default:
        return take_or_pending_scalar(s);
    }
  }

  bool take_field(int field, const Scalar& s) {
    switch (field) {
      case 0:
        return read_text(s, cur_take_.take_id);
      case 1:
        return read_text(s, cur_take_.track_id);
      case 2:
        return read_text(s, cur_take_.wav_path);
      case 3:
        return read_uint(s, cur_take_.start_frame);
      case 4:
        return read_uint(s, cur_take_.duration_frames);
      case 5:
        return read_uint(s, cur_take_.duration_ms);
      case 6:
        return read_uint(s, cur_take_.sample_rate);
      case kTakeChannels:
        return read_uint(s, cur_take_.channels);
      default:
        return false;  // the peak lists, or past the record's end
    }
  }

  bool take_or_pending_scalar(const Scalar& s) {
    Frame& f = top();
    switch (f.kind) {
      case Kind::TakeObj: {
        int field = f.field;
        f.field = -1;
        return field < 0 ? true : take_field(field, s);
      }
      case Kind::TakeArr:
        return take_field(static_cast<int>(f.index++), s);
      case Kind::PendingObj: {
        int field = f.field;
        f.field = -1;
        if (field < 0) return true;
        return read_text(s, field == 0 ? cur_pending_.take_id : cur_pending_.track_id);
      }
      default:
        return false;  // a scalar directly in the takes or pending list
    }
  }

  // ---- the view state, built as a small tree ----

  bool view_active() const { return view_building_; }

  bool view_begin(Json::value_t kind) {
    view_building_ = true;
    view_root_ = Json(kind);
    view_stack_.assign(1, &view_root_);
    return true;
  }
  bool view_begin_scalar() {
    // null or a scalar where the record is expected
    top().field = -1;
    return false;
  }
  Json* view_insert(Json&& v) {
    Json& parent = *view_stack_.back();
    if (parent.is_array()) {
      parent.get_ref<Json::array_t&>().push_back(std::move(v));
      return &parent.get_ref<Json::array_t&>().back();
    }
    auto& obj = parent.get_ref<Json::object_t&>();
    auto [it, inserted] = obj.insert_or_assign(view_key_, std::move(v));
    if (!inserted) view_repeats_.add(&obj, view_key_);
    return &it->second;
  }
  bool view_value(Json&& v) {
    view_insert(std::move(v));
    return true;
  }
  bool view_open(Json::value_t kind) {
    Json* child = view_insert(Json(kind));
    view_stack_.push_back(child);
    return true;
  }
  bool view_close() {
    view_stack_.pop_back();
    if (!view_stack_.empty()) return true;
    view_building_ = false;
    top().field = -1;
    try {
      out.view_state = view_state_from_value(view_root_, &view_repeats_);
    } catch (const std::exception&) {
      return false;
    }
    view_root_ = Json();
    return true;
  }

  std::vector<Frame> stack_;
  LocalTake cur_take_;
  PendingTakeDownload cur_pending_;
  std::vector<float>* float_target_ = nullptr;
  int float_field_ = kTakePeaks;
  std::size_t last_list_size_ = 0;

  bool view_building_ = false;
  Json view_root_;
  std::vector<Json*> view_stack_;
  std::string view_key_;
  json::RepeatedKeys view_repeats_;
};

std::optional<ProjectManifest> read_manifest_file(const fs::path& path) {
  std::string text;
  if (read_whole_file(path, text) != 0) return std::nullopt;
  return parse_manifest(text);
}

// The manifest most recently read or written, kept with its exact file bytes. Every command reads
// the whole manifest again, and every save writes it whole; with this copy a read whose bytes
// are the same is answered without parsing, and a save formats only the takes that changed
// (the peak lists are nearly all of a large manifest's text). A hit needs the file's bytes to be
// equal to the kept ones, so the kept copy can never answer for a file changed by anyone else.
struct ManifestSnapshot {
  std::string path;  // the manifest file the bytes were read from or written to
  std::string text;
  // What the reader makes of `text` (not always what was saved: a NaN peak reads back as 0).
  std::optional<ProjectManifest> manifest;
  // After a save: the takes as they were formatted, and where each one's object ("{" to "}")
  // lies in `text`. When they read back exactly as formatted (no NaN or the like), they are
  // `manifest`'s takes and no second copy of them is held.
  std::vector<LocalTake> formatted_own;
  bool formatted_is_read = false;
  std::vector<std::pair<std::size_t, std::size_t>> take_spans;

  const std::vector<LocalTake>& formatted() const {
    return formatted_is_read ? manifest->takes : formatted_own;
  }
  bool has_formatted() const { return formatted_is_read || !formatted_own.empty(); }
};

std::mutex& snapshot_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const ManifestSnapshot>& snapshot_slot() {
  static std::shared_ptr<const ManifestSnapshot> s;
  return s;
}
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == text.size();
  if (same) {
    constexpr std::size_t kBlock = 256 * 1024;
    const auto block = std::make_unique<char[]>(kBlock);
    std::size_t at = 0;
    for (;;) {
      const ssize_t n = ::read(fd, block.get(), kBlock);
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
  ::close(fd);
  return same;
}

// The primary manifest file: the kept copy when the bytes are the same, else parsed (and kept).
// The answer shares the kept copy, which is never changed.
std::shared_ptr<const ProjectManifest> read_primary_manifest(const fs::path& path) {
  const std::string key = path.string();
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

bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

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
                                std::vector<std::ptrdiff_t>* reused_from = nullptr) {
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
  for (std::size_t i = 0; i < m.takes.size(); ++i) {
    const std::size_t before = w.str().size();
    const std::ptrdiff_t j = reuse ? find_reusable(i) : -1;
    if (j >= 0) {
      const auto& old = reuse->take_spans[static_cast<std::size_t>(j)];
      w.raw(std::string_view(reuse->text).substr(old.first, old.second - old.first));
    } else {
      write(w, m.takes[i]);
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

bool exists_no_throw(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// A text this large is a session's worth of peak lists.
constexpr std::size_t kDeferredListsFrom = 1u << 20;

std::optional<ProjectManifest> parse_manifest(std::string_view text) {
  ManifestSax sax;
  // Peak lists are read on several threads once the rest is read, where there is enough of them.
  sax.defer_lists = text.size() >= kDeferredListsFrom;
  bool ok = false;
  try {
    ok = json::strict::parse(text, sax) && (sax.deferred.empty() || sax.read_deferred_lists());
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(sax.out);
}

std::optional<ProjectManifest> parse_manifest_reference(std::string_view text) {
  ManifestSax sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(sax.out);
}

namespace {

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
  out->takes.reserve(m.takes.size());
  for (std::size_t i = 0; i < m.takes.size(); ++i) {
    if (reused_from[i] >= 0) {
      out->takes.push_back(previous->manifest->takes[static_cast<std::size_t>(reused_from[i])]);
      continue;
    }
    std::string one = "{\"takes\": [";
    one.append(text, spans[i].first, spans[i].second - spans[i].first);
    one += "]}";
    auto t = parse_manifest(one);
    if (!t || t->takes.size() != 1) return parse_manifest(text);
    out->takes.push_back(std::move(t->takes[0]));
  }
  return out;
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
    log_line(fmt::format("[session] loading from backup manifest: {}", bak.string()));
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
  snap->path = path.string();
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
  // Kept for the next read only as the reader reads the text, and the takes as formatted for the
  // next save.
  snap->manifest = read_back(manifest, snap->text, previous.get(), snap->take_spans, reused_from);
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
  if (auto snap = current_snapshot(); snap && snap->manifest && snap->path == path.string() &&
                                      same_manifest(*snap->manifest, manifest)) {
    // The kept copy reads as `manifest`; the file still holds it only if its bytes are the kept
    // ones now (whoever wrote it since).
    if (file_holds(path, snap->text)) return false;
  }
  save_manifest(project_id, manifest);
  return true;
}

// ---- names and folders -----------------------------------------------------------------------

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
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

fs::path recording_dir_for_project(std::string_view project_id) {
  return recording_dir_for_manifest(load_manifest(project_id), project_id);
}

fs::path recording_dir_for_manifest(const ProjectManifest& m, std::string_view project_id) {
  if (m.project_dir) return fs::path(*m.project_dir);
  AppSettings s = load_app_settings();
  if (!s.project_root) return app_data_dir() / "recordings" / std::string(project_id);
  fs::path root(*s.project_root);
  std::string folder =
      m.project_name.empty() ? std::string(project_id) : sanitize_file_name(m.project_name);
  return folder.empty() ? root : root / folder;
}

std::optional<fs::path> recordings_root_for_manifest(const ProjectManifest& m) {
  if (m.project_dir) return fs::path(*m.project_dir).parent_path();
  AppSettings s = load_app_settings();
  if (!s.project_root) return std::nullopt;
  return fs::path(*s.project_root);
}

void make_dir_within_root(const fs::path& dir, const std::optional<fs::path>& root,
                          std::string_view step) {
  std::error_code ec;
  // An empty path is the current folder, which exists.
  if (dir.empty() || fs::is_directory(dir, ec)) return;
  if (root && !root->empty() && !fs::is_directory(*root, ec))
    throw std::runtime_error(fmt::format(
        "the folder {} is not available (a drive that is not attached, or a folder that was moved "
        "or renamed): attach it or choose another project folder",
        root->string()));
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error(fmt::format("{}: {}", step, os_error_text(ec)));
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
  return fmt::format("{}_{}_{:02}_B{}.{}_T{}.wav", sanitize_file_name(project_name),
                     sanitize_file_name(track_name), track_number, bar, beat, take_number);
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
