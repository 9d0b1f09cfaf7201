/*
 * Converts the session view record to and from JSON. Writing emits the keys one after another in a
 * fixed order; reading goes through a static table that pairs each key with a function storing its
 * value in the record. An object is matched to the table by key and an array by position, so the
 * table's order must stay equal to the writing order. The record starts with its defaults, and a
 * value that fails to read throws, so the caller gets a whole record or none.
 */
#include "bridge/view_state.hpp"

#include <array>
#include <functional>

#include "bridge/input_assignment_json.hpp"

namespace sorvane {

using Json = nlohmann::json;

// ---- writing ---------------------------------------------------------------------------------

namespace {

// Writes one map as a nested object, leaving the value's form to the callback, which must append
// exactly one value to the same writer. Entries come in the hash map's unspecified iteration
// order, so equal records can give texts that differ in order.
template <class V, class WriteValue>
void write_map(json::Writer& w, std::string_view key, const std::unordered_map<std::string, V>& map,
               WriteValue&& write_value) {
  w.key(key).begin_object();
  for (const auto& [k, v] : map) {
    w.key(k);
    write_value(v);
  }
  w.end_object();
}

template <class V>
void write_plain_map(json::Writer& w, std::string_view key,
                     const std::unordered_map<std::string, V>& map) {
  write_map(w, key, map, [&](const V& v) { w.value(v); });
}

}  // namespace

// A new key must be added both here and in fields(), at the same place, with the array size there
// raised to match.
void write_view_state(json::Writer& w, const SessionViewState& vs) {
  w.begin_object();
  w.field("positionFrames", vs.position_frames);
  w.field("clickOn", vs.click_on);
  w.field("clickVolume", vs.click_volume);
  w.field("masterVolume", vs.master_volume);
  w.field("talkbackReceiveVolume", vs.talkback_receive_volume);
  w.field("loopEnabled", vs.loop_enabled);
  w.field("loopStartFrame", vs.loop_start_frame);
  w.field("loopEndFrame", vs.loop_end_frame);
  w.field("viewStartFrame", vs.view_start_frame);
  w.field("viewEndFrame", vs.view_end_frame);
  w.field("waveformZoom", vs.waveform_zoom);
  write_plain_map(w, "mutedTracks", vs.muted_tracks);
  write_plain_map(w, "soloedTracks", vs.soloed_tracks);
  write_plain_map(w, "armedTracks", vs.armed_tracks);
  write_plain_map(w, "trackVolumes", vs.track_volumes);
  write_plain_map(w, "trackPans", vs.track_pans);
  w.field("inputDevice", vs.input_device);
  w.field("outputDevice", vs.output_device);
  write_map(w, "trackInputAssignment", vs.track_input_assignment,
            [&](const InputAssignment& a) { write_input_assignment(w, a); });
  write_plain_map(w, "trackInputTrim", vs.track_input_trim);
  write_plain_map(w, "trackInputMonitor", vs.track_input_monitor);
  w.field("punchEnabled", vs.punch_enabled);
  w.field("punchInFrame", vs.punch_in_frame);
  w.field("punchOutFrame", vs.punch_out_frame);
  w.field("countIn", vs.count_in);
  write_plain_map(w, "activeTakeIds", vs.active_take_ids);
  w.field("mixerOpen", vs.mixer_open);
  w.field("mixerHeight", vs.mixer_height);
  w.end_object();
}

std::string view_state_to_json(const SessionViewState& vs) {
  json::Writer w;
  write_view_state(w, vs);
  return std::move(w).str();
}

// ---- reading ---------------------------------------------------------------------------------

namespace {

using FieldReader = std::function<void(SessionViewState&, const Json&, const json::RepeatedKeys*)>;

// An exception from read drops the half-built map, so the record's member stays as it was.
template <class V, class Read>
std::unordered_map<std::string, V> read_map(const Json& v, Read&& read) {
  // Iterating a null would yield an empty map and pass for valid input, and key() on an array's
  // iterator would throw the library's own error instead of a ReadError.
  if (!v.is_object()) throw json::ReadError(json::invalid_type(v, "a map"));
  std::unordered_map<std::string, V> out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = read(it.value());
  return out;
}

// Null gives an empty optional, so a null value and a missing key end the same way; other values
// must satisfy read.
template <class V, class Read>
std::optional<V> read_optional(const Json& v, Read&& read) {
  if (v.is_null()) return std::nullopt;
  return read(v);
}

struct Field {
  const char* key;
  FieldReader read;
};

// The macros paste member and reader into the lambda's text, so it captures nothing and one row
// type serves members of different types. The repeats argument is left unnamed because these
// readers do not use it.
#define VS_FIELD(key, member, reader)                                        \
  Field {                                                                    \
    key, [](SessionViewState& s, const Json& v, const json::RepeatedKeys*) { \
      s.member = reader(v);                                                  \
    }                                                                        \
  }
#define VS_MAP(key, member, type, reader)                                    \
  Field {                                                                    \
    key, [](SessionViewState& s, const Json& v, const json::RepeatedKeys*) { \
      s.member = read_map<type>(v, reader);                                  \
    }                                                                        \
  }
#define VS_OPT(key, member, reader)                                          \
  Field {                                                                    \
    key, [](SessionViewState& s, const Json& v, const json::RepeatedKeys*) { \
      s.member = read_optional<decltype(reader(v))>(v, reader);              \
    }                                                                        \
  }

// Declaration order: the order written and the order of the array form.
const std::array<Field, 28>& fields() {
  static const std::array<Field, 28> kFields{{
      VS_FIELD("positionFrames", position_frames, json::read_u64),
      VS_FIELD("clickOn", click_on, json::read_bool),
      VS_FIELD("clickVolume", click_volume, json::read_f64),
      VS_FIELD("masterVolume", master_volume, json::read_f64),
      VS_FIELD("talkbackReceiveVolume", talkback_receive_volume, json::read_f64),
      VS_FIELD("loopEnabled", loop_enabled, json::read_bool),
      VS_FIELD("loopStartFrame", loop_start_frame, json::read_u64),
      VS_FIELD("loopEndFrame", loop_end_frame, json::read_u64),
      VS_FIELD("viewStartFrame", view_start_frame, json::read_u64),
      VS_FIELD("viewEndFrame", view_end_frame, json::read_u64),
      VS_FIELD("waveformZoom", waveform_zoom, json::read_f64),
      VS_MAP("mutedTracks", muted_tracks, bool, json::read_bool),
      VS_MAP("soloedTracks", soloed_tracks, bool, json::read_bool),
      VS_MAP("armedTracks", armed_tracks, bool, json::read_bool),
      VS_MAP("trackVolumes", track_volumes, double, json::read_f64),
      VS_MAP("trackPans", track_pans, double, json::read_f64),
      VS_OPT("inputDevice", input_device, json::read_string),
      VS_OPT("outputDevice", output_device, json::read_string),
      Field{"trackInputAssignment",
            [](SessionViewState& s, const Json& v, const json::RepeatedKeys* repeats) {
              // This row is written out because its reader needs repeats: it is captured and
              // passed on, so a doubled field inside an assignment fails as well.
              s.track_input_assignment = read_map<InputAssignment>(
                  v, [repeats](const Json& e) { return input_assignment_from_value(e, repeats); });
            }},
      VS_MAP("trackInputTrim", track_input_trim, double, json::read_f64),
      VS_MAP("trackInputMonitor", track_input_monitor, bool, json::read_bool),
      VS_FIELD("punchEnabled", punch_enabled, json::read_bool),
      VS_FIELD("punchInFrame", punch_in_frame, json::read_u64),
      VS_FIELD("punchOutFrame", punch_out_frame, json::read_u64),
      VS_FIELD("countIn", count_in, json::read_bool),
      VS_MAP("activeTakeIds", active_take_ids, std::string, json::read_string),
      VS_OPT("mixerOpen", mixer_open, json::read_bool),
      VS_OPT("mixerHeight", mixer_height, json::read_f64),
  }};
  return kFields;
}

#undef VS_FIELD
#undef VS_MAP
#undef VS_OPT

}  // namespace

SessionViewState view_state_from_value(const Json& v, const json::RepeatedKeys* repeats) {
  SessionViewState s;
  const auto& table = fields();
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      for (const auto& f : table) {
        if (k != f.key) continue;
        // The check comes after the key has matched a row, so a repeated unknown key is skipped
        // like other unknown ones. A null repeats turns it off.
        if (repeats && repeats->repeated(v, k)) throw json::ReadError(json::duplicate_field(k));
        f.read(s, it.value(), repeats);
        break;
      }
    }
    return s;
  }
  if (v.is_array()) {
    // A short array fills the leading fields and leaves the rest at their defaults: [480, true]
    // sets position_frames to 480 and click_on to true. With 30 elements n is 28, so the first 28
    // are read before the length error, and a bad value among them is reported first.
    const std::size_t n = std::min(v.size(), table.size());
    for (std::size_t i = 0; i < n; ++i) table[i].read(s, v[i], repeats);
    if (v.size() > table.size())
      throw json::ReadError(json::invalid_length(v.size(), "fewer elements in array"));
    return s;
  }
  throw json::ReadError(json::invalid_type(v, "struct SessionViewState"));
}

SessionViewState req_view_state(const Json& args, std::string_view key) {
  // No repeats are passed here, so a key given twice in the arguments is not reported as a
  // duplicate.
  return json::req(args, key, [](const Json& v) { return view_state_from_value(v); });
}

}  // namespace sorvane
