// The manifest's streaming reader: a SAX handler that fills the record as the strict reader (or,
// for reference, nlohmann's own parser) walks the text.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/session_store/project_store.hpp"
#include "json/args.hpp"
#include "json/float_lists.hpp"
#include "json/strict_reader.hpp"

namespace sorvane {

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

}  // namespace sorvane
