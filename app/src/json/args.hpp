#pragma once
// Typed decoding of command arguments and the JSON reader's error texts.
//
// A command body gets the parsed argument object (nlohmann::json; a payload that was not JSON
// arrives as a discarded value) and decodes its arguments one by one, in the order its command
// lists them, before it does anything else:
//
//   auto track = json::req_string(args, "trackId");
//   auto volume = json::req_f32(args, "volume");
//   auto id = json::parse_track_id(track);   // only after every argument is decoded
//
// A decoder that fails throws ArgError; the dispatcher turns it into the page's text
// "invalid args `{key}` for command `{command}`: {reason}". An optional argument is absent
// (nullopt) when its key is missing or its value is null; the body applies its default.
//
// The value readers (read_u64, ...) and the message builders are shared with the record readers
// (view state, input assignment) and the store's manifest reader; they throw ReadError carrying
// the bare reason.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/uuid.hpp"

namespace sorvane::json {

// ---- errors --------------------------------------------------------------------------------

// A value that does not read as the expected type; what() is the reason alone, e.g.
// "invalid type: floating point `2.5`, expected u64".
class ReadError : public std::runtime_error {
 public:
  explicit ReadError(const std::string& reason) : std::runtime_error(reason) {}
};

// One argument that failed to decode. what() is the reason without the command name; wrapped()
// is the text the page receives.
class ArgError : public std::runtime_error {
 public:
  enum class Kind {
    Missing,       // required key absent: "command {} missing required key {}"
    Invalid,       // the value does not decode: the reader's reason
    BytesPayload,  // the call carried raw bytes instead of JSON
  };
  ArgError(Kind kind, std::string key, std::string reason);

  Kind kind() const noexcept { return kind_; }
  const std::string& key() const noexcept { return key_; }
  // "invalid args `{key}` for command `{command}`: {reason}", the reason for Missing being
  // "command {command} missing required key {key}".
  std::string wrapped(std::string_view command) const;

 private:
  Kind kind_;
  std::string key_;
};

// What the JSON reader says it found: "null", "boolean `true`", "integer `300`",
// "floating point `2.5`" (shortest round-trip form, 1 as "1.0"), "string \"abc\"" (escaped),
// "sequence", "map".
std::string describe_found(const nlohmann::json& v);

// The reader's message templates.
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string unknown_variant(std::string_view variant, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);

// ---- value readers (throw ReadError) ---------------------------------------------------------
// Integers accept only JSON numbers written without fraction or exponent; a negative or too
// large integer is an invalid value, anything else an invalid type. Floats accept any number;
// an f64 that overflows f32 becomes +/-inf.

std::uint8_t read_u8(const nlohmann::json& v);
std::uint16_t read_u16(const nlohmann::json& v);
std::uint32_t read_u32(const nlohmann::json& v);
std::uint64_t read_u64(const nlohmann::json& v);
// 64-bit count ("usize"); above max it is refused as an invalid value naming the limit.
std::uint64_t read_usize(const nlohmann::json& v, std::uint64_t max = UINT64_MAX);
std::int64_t read_i64(const nlohmann::json& v);
float read_f32(const nlohmann::json& v);
double read_f64(const nlohmann::json& v);
bool read_bool(const nlohmann::json& v);
std::string read_string(const nlohmann::json& v);
std::vector<float> read_f32_list(const nlohmann::json& v);
std::vector<std::string> read_string_list(const nlohmann::json& v);
std::vector<std::uint8_t> read_bytes(const nlohmann::json& v);

// ---- argument decoders (throw ArgError) ------------------------------------------------------

// The largest peak-bin count a caller may ask for: more than any screen shows, and a file is read
// on the main thread for them (each bin is three floats in the reply).
inline constexpr std::uint64_t kMaxPeakBins = 100'000;
// The largest device buffer init_audio_engine accepts, in frames.
inline constexpr std::uint64_t kMaxBufferFrames = 65'536;

std::string req_string(const nlohmann::json& args, std::string_view key);
std::optional<std::string> opt_string(const nlohmann::json& args, std::string_view key);
bool req_bool(const nlohmann::json& args, std::string_view key);
std::optional<bool> opt_bool(const nlohmann::json& args, std::string_view key);
std::uint8_t req_u8(const nlohmann::json& args, std::string_view key);
std::optional<std::uint8_t> opt_u8(const nlohmann::json& args, std::string_view key);
std::uint16_t req_u16(const nlohmann::json& args, std::string_view key);
std::optional<std::uint16_t> opt_u16(const nlohmann::json& args, std::string_view key);
std::uint32_t req_u32(const nlohmann::json& args, std::string_view key);
std::optional<std::uint32_t> opt_u32(const nlohmann::json& args, std::string_view key);
std::uint64_t req_u64(const nlohmann::json& args, std::string_view key);
std::optional<std::uint64_t> opt_u64(const nlohmann::json& args, std::string_view key);
std::uint64_t req_usize(const nlohmann::json& args, std::string_view key,
                        std::uint64_t max = UINT64_MAX);
std::optional<std::uint64_t> opt_usize(const nlohmann::json& args, std::string_view key,
                                       std::uint64_t max = UINT64_MAX);
std::int64_t req_i64(const nlohmann::json& args, std::string_view key);
std::optional<std::int64_t> opt_i64(const nlohmann::json& args, std::string_view key);
float req_f32(const nlohmann::json& args, std::string_view key);
std::optional<float> opt_f32(const nlohmann::json& args, std::string_view key);
double req_f64(const nlohmann::json& args, std::string_view key);
std::optional<double> opt_f64(const nlohmann::json& args, std::string_view key);
std::vector<float> req_f32_list(const nlohmann::json& args, std::string_view key);
std::optional<std::vector<float>> opt_f32_list(const nlohmann::json& args, std::string_view key);
std::vector<std::string> req_string_list(const nlohmann::json& args, std::string_view key);
std::optional<std::vector<std::string>> opt_string_list(const nlohmann::json& args,
                                                        std::string_view key);
std::vector<std::uint8_t> req_bytes(const nlohmann::json& args, std::string_view key);
std::optional<std::vector<std::uint8_t>> opt_bytes(const nlohmann::json& args,
                                                   std::string_view key);

// The same for a reader of one's own (a function of const nlohmann::json& that throws ReadError):
//   auto a = json::req(args, "assignment", input_assignment_from_value);
// Looks the key up (missing -> ArgError::Missing; for opt, missing or null -> nullopt) and
// wraps a ReadError as ArgError::Invalid.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key);  // throws
                                                                                   // BytesPayload
template <class Read>
auto req(const nlohmann::json& args, std::string_view key, Read&& read) {
  const nlohmann::json* v = find_arg(args, key);
  if (!v) throw ArgError(ArgError::Kind::Missing, std::string(key), {});
  try {
    return read(*v);
  } catch (const ReadError& e) {
    throw ArgError(ArgError::Kind::Invalid, std::string(key), e.what());
  }
}
template <class Read>
auto opt(const nlohmann::json& args, std::string_view key, Read&& read)
    -> std::optional<decltype(read(args))> {
  const nlohmann::json* v = find_arg(args, key);
  if (!v || v->is_null()) return std::nullopt;
  try {
    return read(*v);
  } catch (const ReadError& e) {
    throw ArgError(ArgError::Kind::Invalid, std::string(key), e.what());
  }
}

// ---- track ids -------------------------------------------------------------------------------

// Parses a track id (any form parse_uuid accepts); throws std::runtime_error with
// "invalid track_id: {}" holding the parser's message.
Uuid parse_track_id(std::string_view text);

// ---- reading with repeated keys --------------------------------------------------------------

// nlohmann keeps the last of repeated keys. Records stored in files must refuse a repeated
// field instead ("duplicate field `{}`"), so the file reader parses with parse_keeping_repeats
// and hands the RepeatedKeys to the record readers, which check their own fields against it.
class RepeatedKeys {
 public:
  // True when `key` occurred more than once in the object `object` (a node of the parsed tree).
  bool repeated(const nlohmann::json& object, std::string_view key) const;
  void add(const nlohmann::json::object_t* object, std::string key);

 private:
  std::unordered_map<const nlohmann::json::object_t*, std::unordered_set<std::string>> map_;
};

// Parses `text` as one JSON value (last of repeated keys kept, as nlohmann does) and records
// every repeated key in `repeats`. Throws ReadError on a syntax error.
nlohmann::json parse_keeping_repeats(std::string_view text, RepeatedKeys& repeats);

}  // namespace sorvane::json
