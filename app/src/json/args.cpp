/*
 * Turns JSON values into C++ values and words the errors when they do not fit. Each reader takes
 * one value and either answers it converted or throws ReadError with a text built by the error
 * helpers. The req_ and opt_ functions pair such a reader with a named argument of a call, and
 * find_arg does the lookup in the argument object. Parsing from text goes through
 * parse_keeping_repeats, which also notes the keys an object gave more than once; the caller keeps
 * that note beside the tree and asks it through repeated() before trusting a looked-up value.
 */
#include "json/args.hpp"

#include <fmt/format.h>

#include <limits>

#include "json/writer.hpp"
#include "util/sat_cast.hpp"

namespace sorvane::json {

using nlohmann::json;

// ---- errors --------------------------------------------------------------------------------

namespace {

// Only Invalid uses the reason; the other kinds build their text from the key, so find_arg can
// pass an empty one.
std::string arg_error_what(ArgError::Kind kind, const std::string& key, std::string reason) {
  switch (kind) {
    case ArgError::Kind::Missing:
      return fmt::format("missing required key {}", key);
    case ArgError::Kind::BytesPayload:
      return fmt::format("expected a value for key {} but the IPC call used a bytes payload", key);
    case ArgError::Kind::Invalid:
      break;
  }
  return reason;
}

}  // namespace

// The base is initialized before the members, so the text is built from key before key is moved
// into key_.
ArgError::ArgError(Kind kind, std::string key, std::string reason)
    : std::runtime_error(arg_error_what(kind, key, std::move(reason))),
      kind_(kind),
      key_(std::move(key)) {}

// Builds the text anew to name the command. A missing "gain" for "mix" gives "invalid args `gain`
// for command `mix`: command mix missing required key gain".
std::string ArgError::wrapped(std::string_view command) const {
  std::string reason;
  switch (kind_) {
    case Kind::Missing:
      reason = fmt::format("command {} missing required key {}", command, key_);
      break;
    case Kind::BytesPayload:
      reason = fmt::format(
          "command {} expected a value for key {} but the IPC call used a bytes payload", command,
          key_);
      break;
    case Kind::Invalid:
      // For this kind what() is the reason given to the constructor, unchanged.
      reason = what();
      break;
  }
  return fmt::format("invalid args `{}` for command `{}`: {}", key_, command, reason);
}

std::string describe_found(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    // The parser stores negative integers as signed and the others as unsigned; a value built in
    // code from an int is signed even when positive. Both kinds read the same in the text.
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: {
      std::string s = "floating point `";
      append_f64(s, v.get<double>());
      s += '`';
      return s;
    }
    case json::value_t::string: {
      std::string s = "string ";
      append_string(s, v.get_ref<const std::string&>());
      return s;
    }
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    // Neither kind comes from parsed JSON text as a value; both are described as bytes.
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return "bytes";
}

// For a value of the wrong JSON kind; invalid_value is for the right kind outside the range. For a
// u8, "x" is an invalid type and 256 an invalid value.
std::string invalid_type(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}
std::string invalid_value(const json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_found(found), expected);
}
std::string invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}
// The expected part goes in as it is, so the caller brings any quotes and list wording.
std::string unknown_variant(std::string_view variant, std::string_view expected) {
  return fmt::format("unknown variant `{}`, expected {}", variant, expected);
}
std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}
std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

// ---- value readers -------------------------------------------------------------------------

namespace {

// An unsigned integer of at most `max`; `word` names the type in errors.
std::uint64_t read_unsigned(const json& v, std::uint64_t max, std::string_view word) {
  // This test must come first, because is_number_integer() is true for unsigned values too. The
  // branch after it then sees signed values only.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) throw ReadError(invalid_value(v, word));
    return u;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become 2^64-1 and pass when max is the whole
    // u64 range.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) throw ReadError(invalid_value(v, word));
    return static_cast<std::uint64_t>(i);
  }
  // Floats end here as well, so 1.0 is refused as a wrong type even though it is whole.
  throw ReadError(invalid_type(v, word));
}

// Integers are accepted as numbers; beyond 2^53 they may be rounded. The unsigned test precedes
// the signed one so that values from 2^63 up are not read as negative.
double read_number(const json& v, std::string_view word) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  throw ReadError(invalid_type(v, word));
}

// The first element that the reader refuses ends the whole list with that element's error, which
// does not tell its position.
template <class T, class Read>
std::vector<T> read_list(const json& v, Read&& read) {
  if (!v.is_array()) throw ReadError(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read(e));
  return out;
}

}  // namespace

// The bound passed to read_unsigned makes the narrowing cast lossless, here and in the two readers
// below.
std::uint8_t read_u8(const json& v) {
  return static_cast<std::uint8_t>(read_unsigned(v, 0xFF, "u8"));
}
std::uint16_t read_u16(const json& v) {
  return static_cast<std::uint16_t>(read_unsigned(v, 0xFFFF, "u16"));
}
std::uint32_t read_u32(const json& v) {
  return static_cast<std::uint32_t>(read_unsigned(v, 0xFFFFFFFFu, "u32"));
}
// With the full range as the bound, a negative number is the only integer that can be refused.
std::uint64_t read_u64(const json& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
// Two steps give two texts. With max 1024, -1 fails with "expected usize" and 2000 with "expected
// usize of at most 1024". The bound itself is allowed.
std::uint64_t read_usize(const json& v, std::uint64_t max) {
  std::uint64_t n = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize");
  if (n > max) throw ReadError(invalid_value(v, fmt::format("usize of at most {}", max)));
  return n;
}
std::int64_t read_i64(const json& v) {
  // Unsigned values also count as integers in this library, so they are excluded here and left to
  // the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 passes; one more is refused instead of wrapping to a negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ReadError(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(u);
  }
  throw ReadError(invalid_type(v, "i64"));
}
// An example of rounding twice: 2^60+2^36+1 lies just above the middle of two floats and goes up
// to 2^60+2^37. An f64 would drop the 1, leaving a tie that goes down to 2^60.
float read_f32(const json& v) {
  // An f64 beyond the f32 range becomes +/-inf explicitly (a plain cast would be undefined).
  if (v.is_number_float()) return narrow_to_f32(v.get<double>());
  // An integer straight to the nearest f32: through f64 first it could round twice.
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  throw ReadError(invalid_type(v, "f32"));
}
double read_f64(const json& v) {
  return read_number(v, "f64");
}
// Takes true and false only; 0, 1 and the string "true" are wrong types.
bool read_bool(const json& v) {
  if (!v.is_boolean()) throw ReadError(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
std::string read_string(const json& v) {
  if (!v.is_string()) throw ReadError(invalid_type(v, "a string"));
  return v.get<std::string>();
}
std::vector<float> read_f32_list(const json& v) {
  return read_list<float>(v, read_f32);
}
std::vector<std::string> read_string_list(const json& v) {
  return read_list<std::string>(v, read_string);
}
// Expects an array of integers from 0 to 255. A string or a binary value is refused as not being a
// sequence.
std::vector<std::uint8_t> read_bytes(const json& v) {
  return read_list<std::uint8_t>(v, read_u8);
}

// ---- argument decoders ---------------------------------------------------------------------

const json* find_arg(const json& args, std::string_view key) {
  // Arguments that are no JSON tree at all throw for whichever key is asked first, and are not
  // treated as a missing key.
  if (args.is_discarded() || args.is_binary())
    throw ArgError(ArgError::Kind::BytesPayload, std::string(key), {});
  // Null or an array as the arguments counts as holding no keys. A key whose value is null does
  // give a pointer, so the caller can tell null from absent.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// This and the functions below only choose the reader; what a value may be is decided there. A new
// argument type needs a reader and such a pair.
std::string req_string(const json& a, std::string_view k) {
  return req(a, k, read_string);
}
std::optional<std::string> opt_string(const json& a, std::string_view k) {
  return opt(a, k, read_string);
}
bool req_bool(const json& a, std::string_view k) {
  return req(a, k, read_bool);
}
std::optional<bool> opt_bool(const json& a, std::string_view k) {
  return opt(a, k, read_bool);
}
std::uint8_t req_u8(const json& a, std::string_view k) {
  return req(a, k, read_u8);
}
std::optional<std::uint8_t> opt_u8(const json& a, std::string_view k) {
  return opt(a, k, read_u8);
}
std::uint16_t req_u16(const json& a, std::string_view k) {
  return req(a, k, read_u16);
}
std::optional<std::uint16_t> opt_u16(const json& a, std::string_view k) {
  return opt(a, k, read_u16);
}
std::uint32_t req_u32(const json& a, std::string_view k) {
  return req(a, k, read_u32);
}
std::optional<std::uint32_t> opt_u32(const json& a, std::string_view k) {
  return opt(a, k, read_u32);
}
std::uint64_t req_u64(const json& a, std::string_view k) {
  return req(a, k, read_u64);
}
std::optional<std::uint64_t> opt_u64(const json& a, std::string_view k) {
  return opt(a, k, read_u64);
}
std::uint64_t req_usize(const json& a, std::string_view k, std::uint64_t max) {
  // Readers are called with the value alone, so the lambda carries the bound along.
  return req(a, k, [max](const json& v) { return read_usize(v, max); });
}
std::optional<std::uint64_t> opt_usize(const json& a, std::string_view k, std::uint64_t max) {
  return opt(a, k, [max](const json& v) { return read_usize(v, max); });
}
std::int64_t req_i64(const json& a, std::string_view k) {
  return req(a, k, read_i64);
}
std::optional<std::int64_t> opt_i64(const json& a, std::string_view k) {
  return opt(a, k, read_i64);
}
float req_f32(const json& a, std::string_view k) {
  return req(a, k, read_f32);
}
std::optional<float> opt_f32(const json& a, std::string_view k) {
  return opt(a, k, read_f32);
}
double req_f64(const json& a, std::string_view k) {
  return req(a, k, read_f64);
}
std::optional<double> opt_f64(const json& a, std::string_view k) {
  return opt(a, k, read_f64);
}
std::vector<float> req_f32_list(const json& a, std::string_view k) {
  return req(a, k, read_f32_list);
}
std::optional<std::vector<float>> opt_f32_list(const json& a, std::string_view k) {
  return opt(a, k, read_f32_list);
}
std::vector<std::string> req_string_list(const json& a, std::string_view k) {
  return req(a, k, read_string_list);
}
std::optional<std::vector<std::string>> opt_string_list(const json& a, std::string_view k) {
  return opt(a, k, read_string_list);
}
std::vector<std::uint8_t> req_bytes(const json& a, std::string_view k) {
  return req(a, k, read_bytes);
}
std::optional<std::vector<std::uint8_t>> opt_bytes(const json& a, std::string_view k) {
  return opt(a, k, read_bytes);
}

// ---- track ids -----------------------------------------------------------------------------

Uuid parse_track_id(std::string_view text) {
  // std::invalid_argument is a logic_error, which a handler for std::runtime_error would not
  // catch, so it is rethrown as one with the field named. Other exceptions pass through.
  try {
    return parse_uuid(text);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(fmt::format("invalid track_id: {}", e.what()));
  }
}

// ---- reading with repeated keys --------------------------------------------------------------

bool RepeatedKeys::repeated(const json& object, std::string_view key) const {
  // The type is tested before get_ref, which throws on a mismatch. An empty map, the case when no
  // key was repeated, needs no lookup.
  if (!object.is_object() || map_.empty()) return false;
  // Objects are told apart by address, so this answers only for the tree that was parsed with
  // these repeats, not for a copy of it.
  auto it = map_.find(&object.get_ref<const json::object_t&>());
  return it != map_.end() && it->second.count(std::string(key)) != 0;
}

// A key given three times arrives here twice; repeated() asks only whether it is there.
void RepeatedKeys::add(const json::object_t* object, std::string key) {
  map_[object].insert(std::move(key));
}

json parse_keeping_repeats(std::string_view text, RepeatedKeys& repeats) {
  // One set of keys seen per open object; on the object's end its repeats are filed under the
  // finished object, whose storage stays put for the life of the tree.
  std::vector<std::unordered_set<std::string>> seen;
  // Grows and shrinks in step with seen. The repeats wait here because a key event brings the key
  // and not the object it belongs to.
  std::vector<std::vector<std::string>> dups;
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      // Each object starts with its own empty set, so {"id":1,"x":{"id":2}} has no repeat while
      // {"id":1,"id":2} files "id" once.
      case json::parse_event_t::object_start:
        seen.emplace_back();
        dups.emplace_back();
        break;
      case json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        // insert reports false when the key was already seen in this object. Key events come only
        // inside an open object, so back() exists.
        if (!seen.back().insert(k).second) dups.back().push_back(k);
        break;
      }
      case json::parse_event_t::object_end:
        if (parsed.is_object())
          for (auto& k : dups.back()) repeats.add(&parsed.get_ref<json::object_t&>(), k);
        // Popped whether or not anything was filed, so that back() is the enclosing object's entry
        // again for its remaining keys.
        seen.pop_back();
        dups.pop_back();
        break;
      default:
        break;
    }
    // Keeps every value in the tree; answering false would drop the one just parsed.
    return true;
  };
  try {
    // Empty text, broken JSON and anything but white space after the value all throw here, and
    // leave as ReadError so that callers handle one type for parsing and reading. Repeats filed
    // before the failure stay in the caller's object.
    return json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    throw ReadError(e.what());
  }
}

}  // namespace sorvane::json
