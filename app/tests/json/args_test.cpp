// Argument decoding: every type against every kind of JSON value, with the exact texts the page
// receives; track id parsing.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/args.hpp"
#include "json/writer.hpp"

using nlohmann::json;
namespace sj = sorvane::json;

namespace {

// Checks how command arguments are taken from a JSON payload and which text a wrong one produces.
// Results of different types become comparable as strings: dec wraps a decoder, decode runs it on
// key k, and show prints the value, while an error gets an exclamation mark in front. The expected
// texts come from small wrap functions, so the shared wording stands in one place. Tables pair
// JSON inputs with these strings. Separate tests cover the f32 round trip through the writer and
// the parsing of track ids.
std::string f32_text(float v) {
  std::string s;
  sj::append_f32(s, v);
  return s;
}

// Lets show recognise std::optional of whatever type: the general case says no, the specialisation
// below says yes.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The order of the branches matters: bool is an integral type too and would print as 1 if the
// integer branch came first. A u8 goes through std::to_string, which prints 5 and not the
// character with that code. A type that matches no branch is treated as a list.
template <class T>
std::string show(const T& v) {
  if constexpr (is_optional<T>::value) {
    return v ? show(*v) : "absent";
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, float>) {
    return f32_text(v);
  } else if constexpr (std::is_same_v<T, double>) {
    std::string s;
    sj::append_f64(s, v);
    return s;
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + show(v[i]);
    return s + "]";
  }
}

// Decodes `key` of `args` for command "cmd"; the shown value, or "!" and the page's text.
template <class F>
std::string decode(F&& f, const json& args) {
  try {
    return show(f(args, "k"));
  } catch (const sj::ArgError& e) {
    // The exclamation mark keeps an error apart from a string argument that happens to hold the
    // same text.
    return "!" + e.wrapped("cmd");
  }
}

std::string wrap(const std::string& reason) {
  return "!invalid args `k` for command `cmd`: " + reason;
}
// For a value of the wrong JSON kind, such as text where a number belongs.
std::string type_err(const std::string& found, const std::string& expected) {
  return wrap("invalid type: " + found + ", expected " + expected);
}
// For the right kind outside the allowed range, such as 300 for a u8.
std::string value_err(const std::string& found, const std::string& expected) {
  return wrap("invalid value: " + found + ", expected " + expected);
}
const std::string kMissing = wrap("command cmd missing required key k");

// The value column of the matrix.
const char* const kInputs[] = {"5",     "-1",   "1.0",  "1e3", "18446744073709551616",
                               "\"x\"", "null", "true", "[1]", "{}",
                               nullptr /* key missing */};
// Expected texts are matched to the inputs by position. A new input needs a text in each row: a
// shorter initialiser list still compiles and leaves empty strings at its end.
constexpr std::size_t kN = std::size(kInputs);

struct Row {
  const char* type;
  std::function<std::string(const json&)> run;
  std::array<std::string, kN> expect;
};

// Gives decoders with different result types one signature, so that they fit into one table. The
// decoder is copied into the lambda because the returned function outlives this call.
template <class F>
std::function<std::string(const json&)> dec(F f) {
  return [f](const json& a) { return decode(f, a); };
}

// The expected column for an integer type named `w`.
std::array<std::string, kN> integer_row(const std::string& w, bool signed_type) {
  // A floating point number is refused even when it is whole, and 1e3 counts as one because of its
  // exponent. The fifth input is 2^64, one above the u64 maximum, so the parser holds it as a
  // double; the error is therefore about the type, not the range.
  return {"5",
          signed_type ? "-1" : value_err("integer `-1`", w),
          type_err("floating point `1.0`", w),
          type_err("floating point `1000.0`", w),
          type_err("floating point `1.8446744073709552e19`", w),
          type_err("string \"x\"", w),
          type_err("null", w),
          type_err("boolean `true`", w),
          type_err("sequence", w),
          type_err("map", w),
          kMissing};
}

}  // namespace

TEST(ArgDecode, Matrix) {
  // req_usize needs a lambda because it has a further parameter with a default, and a function
  // pointer does not carry defaults. The float rows accept integers, so 5 comes out as 5.0. In the
  // list rows the error depends on the depth: {} is not a sequence, while [1] as a list of text is
  // one whose element fails, so that message expects a string.
  const std::vector<Row> rows = {
      {"u8", dec(sj::req_u8), integer_row("u8", false)},
      {"u16", dec(sj::req_u16), integer_row("u16", false)},
      {"u32", dec(sj::req_u32), integer_row("u32", false)},
      {"u64", dec(sj::req_u64), integer_row("u64", false)},
      {"usize", dec([](const json& a, std::string_view k) { return sj::req_usize(a, k); }),
       integer_row("usize", false)},
      {"i64", dec(sj::req_i64), integer_row("i64", true)},
      {"f32",
       dec(sj::req_f32),
       {"5.0", "-1.0", "1.0", "1000.0", "1.8446744e19", type_err("string \"x\"", "f32"),
        type_err("null", "f32"), type_err("boolean `true`", "f32"), type_err("sequence", "f32"),
        type_err("map", "f32"), kMissing}},
      {"f64",
       dec(sj::req_f64),
       {"5.0", "-1.0", "1.0", "1000.0", "1.8446744073709552e19", type_err("string \"x\"", "f64"),
        type_err("null", "f64"), type_err("boolean `true`", "f64"), type_err("sequence", "f64"),
        type_err("map", "f64"), kMissing}},
      {"bool",
       dec(sj::req_bool),
       {type_err("integer `5`", "a boolean"), type_err("integer `-1`", "a boolean"),
        type_err("floating point `1.0`", "a boolean"),
        type_err("floating point `1000.0`", "a boolean"),
        type_err("floating point `1.8446744073709552e19`", "a boolean"),
        type_err("string \"x\"", "a boolean"), type_err("null", "a boolean"), "true",
        type_err("sequence", "a boolean"), type_err("map", "a boolean"), kMissing}},
      {"text",
       dec(sj::req_string),
       {type_err("integer `5`", "a string"), type_err("integer `-1`", "a string"),
        type_err("floating point `1.0`", "a string"),
        type_err("floating point `1000.0`", "a string"),
        type_err("floating point `1.8446744073709552e19`", "a string"), "x",
        type_err("null", "a string"), type_err("boolean `true`", "a string"),
        type_err("sequence", "a string"), type_err("map", "a string"), kMissing}},
      {"list of f32",
       dec(sj::req_f32_list),
       {type_err("integer `5`", "a sequence"), type_err("integer `-1`", "a sequence"),
        type_err("floating point `1.0`", "a sequence"),
        type_err("floating point `1000.0`", "a sequence"),
        type_err("floating point `1.8446744073709552e19`", "a sequence"),
        type_err("string \"x\"", "a sequence"), type_err("null", "a sequence"),
        type_err("boolean `true`", "a sequence"), "[1.0]", type_err("map", "a sequence"),
        kMissing}},
      {"list of text",
       dec(sj::req_string_list),
       {type_err("integer `5`", "a sequence"), type_err("integer `-1`", "a sequence"),
        type_err("floating point `1.0`", "a sequence"),
        type_err("floating point `1000.0`", "a sequence"),
        type_err("floating point `1.8446744073709552e19`", "a sequence"),
        type_err("string \"x\"", "a sequence"), type_err("null", "a sequence"),
        type_err("boolean `true`", "a sequence"), type_err("integer `1`", "a string"),
        type_err("map", "a sequence"), kMissing}},
      {"list of bytes",
       dec(sj::req_bytes),
       {type_err("integer `5`", "a sequence"), type_err("integer `-1`", "a sequence"),
        type_err("floating point `1.0`", "a sequence"),
        type_err("floating point `1000.0`", "a sequence"),
        type_err("floating point `1.8446744073709552e19`", "a sequence"),
        type_err("string \"x\"", "a sequence"), type_err("null", "a sequence"),
        type_err("boolean `true`", "a sequence"), "[1]", type_err("map", "a sequence"), kMissing}},
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < kN; ++i) {
      json args = json::object();
      // A null pointer in kInputs leaves the key out, which is a different case from the JSON
      // value null.
      if (kInputs[i]) args["k"] = json::parse(kInputs[i]);
      args["other"] = 1;  // keys no argument names are ignored
      EXPECT_EQ(row.run(args), row.expect[i])
          << row.type << " with " << (kInputs[i] ? kInputs[i] : "missing");
    }
  }
}

// Takes the types to their limits. The writer prints infinity as null, so null in the expected
// column means an f32 that overflowed. 3.4028236e38 lies past the halfway point between the
// largest f32 and 2^128 and overflows, while 3.4028235e38 lies below it and rounds back.
TEST(ArgDecode, RangesAndEdges) {
  struct Case {
    std::function<std::string(const json&)> run;
    const char* value;
    std::string expect;
  };
  // The two long integers show why a single rounding matters. Just above 2^60 neighbouring f32
  // values are 2^37 apart, so 2^60 + 2^36 + 1 is just over halfway and rounds up to 1.1529216e18.
  // Going through a double first would lose the 1, as doubles there are 256 apart, and the exact
  // tie would then round to the even neighbour 2^60.
  const Case cases[] = {
      {dec(sj::req_u8), "255", "255"},
      {dec(sj::req_u8), "300", value_err("integer `300`", "u8")},
      {dec(sj::req_u8), "256", value_err("integer `256`", "u8")},
      {dec(sj::req_u16), "65536", value_err("integer `65536`", "u16")},
      {dec(sj::req_u32), "4294967295", "4294967295"},
      {dec(sj::req_u32), "4294967296", value_err("integer `4294967296`", "u32")},
      {dec(sj::req_u64), "18446744073709551615", "18446744073709551615"},
      {dec(sj::req_u64), "1024.0", type_err("floating point `1024.0`", "u64")},
      {dec(sj::req_u64), "2.5", type_err("floating point `2.5`", "u64")},
      {dec(sj::req_u64), "\"1024\"", type_err("string \"1024\"", "u64")},
      {dec(sj::req_u64), "-0", "0"},
      {dec(sj::req_i64), "-9223372036854775808", "-9223372036854775808"},
      {dec(sj::req_i64), "9223372036854775808", value_err("integer `9223372036854775808`", "i64")},
      {dec(sj::req_f32), "0.1", "0.1"},
      {dec(sj::req_f32), "1", "1.0"},
      // Beyond the f32 range: infinity, never an undefined cast; but the largest f32's own text
      // (a little above it as f64) still rounds to it.
      {dec(sj::req_f32), "1e39", "null"},
      {dec(sj::req_f32), "3.4028235e38", "3.4028235e38"},
      {dec(sj::req_f32), "-3.4028235e38", "-3.4028235e38"},
      {dec(sj::req_f32), "3.4028236e38", "null"},
      // An integer rounds once, to the nearest f32 (2^60 + 2^36 + 1 is above the halfway point).
      {dec(sj::req_f32), "1152921573326323713", "1.1529216e18"},
      {dec(sj::req_f32), "-1152921573326323713", "-1.1529216e18"},
      {dec(sj::req_bytes), "[0,255,256]", value_err("integer `256`", "u8")},
      {dec(sj::req_bytes), "[1,-1]", value_err("integer `-1`", "u8")},
      {dec(sj::req_f32_list), "[0.5,\"a\"]", type_err("string \"a\"", "f32")},
      {dec(sj::req_f32_list), "[]", "[]"},
      {dec([](const json& a, std::string_view k) { return sj::req_usize(a, k, sj::kMaxPeakBins); }),
       "100001", value_err("integer `100001`", "usize of at most 100000")},
      {dec([](const json& a, std::string_view k) { return sj::req_usize(a, k, sj::kMaxPeakBins); }),
       "100000", "100000"},
      {dec(sj::req_string), "\"a\\\"b\\n\"", "a\"b\n"},
      {dec(sj::req_u8), "\"q\\\"\\n\"", type_err("string \"q\\\"\\n\"", "u8")},
  };
  // Two more edges in the table: -0 is an integer zero and so passes as a u64, and the limit given
  // to req_usize is itself allowed, so 100000 passes and 100001 fails with the limit named in the
  // message.
  for (const auto& c : cases) {
    json args = {{"k", json::parse(c.value)}};
    EXPECT_EQ(c.run(args), c.expect) << c.value;
  }
}

TEST(ArgDecode, OptionalAbsentAndNonObjectPayloads) {
  EXPECT_EQ(sj::opt_u32(json::object(), "k"), std::nullopt);
  EXPECT_EQ(sj::opt_u32(json{{"k", nullptr}}, "k"), std::nullopt);
  EXPECT_EQ(sj::opt_u32(json{{"k", 7}}, "k"), 7u);
  // Optional covers absence and null, not bad values: a value that is present is held to the same
  // range as a required one.
  EXPECT_EQ(decode(sj::opt_u8, json{{"k", 300}}), value_err("integer `300`", "u8"));
  // Keys compare exactly: a snake_case or differently cased key is not the argument.
  EXPECT_EQ(decode(sj::req_u64, json{{"K", 1}, {"k_", 2}}), kMissing);
  // A value that is not an object has no keys.
  EXPECT_EQ(decode(sj::req_u64, json::array({1})), kMissing);
  // Where the required argument above is reported as missing, the optional one is simply absent.
  EXPECT_EQ(sj::opt_u64(json(5), "k"), std::nullopt);
  // A payload that was not JSON at all.
  const json raw = json::parse("\x01\x02", nullptr, false);
  // With exceptions turned off, a failed parse gives a discarded value instead of throwing, and
  // the decoders have to recognise that state.
  ASSERT_TRUE(raw.is_discarded());
  const std::string bytes_text =
      wrap("command cmd expected a value for key k but the IPC call used a bytes payload");
  EXPECT_EQ(decode(sj::req_u64, raw), bytes_text);
  // Unlike the bare number above, a payload that is no JSON at all is an error even for an
  // optional argument.
  EXPECT_EQ(decode(sj::opt_u64, raw), bytes_text);
}

// Every finite f32 the writer puts on the page comes back through the f32 decoder as the same
// bits (the reader rounds the 64-bit parse down to 32 bits).
TEST(ArgDecode, WrittenF32ReadsBackExactly) {
  std::mt19937 rng(11);
  for (int i = 0; i < 100000; ++i) {
    // Drawing the bits and not the value spreads the samples over all exponents and both signs.
    // The fixed seed repeats the same samples on each run.
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(v)) continue;
    const json args = json::parse("{\"k\":" + f32_text(v) + "}");
    const float back = sj::req_f32(args, "k");
    // Bits are compared because == would take -0.0 and 0.0 as equal.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << f32_text(v);
  }
}

TEST(TrackId, AcceptedFormsAndMessages) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* form :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(sj::parse_track_id(form).to_string(), canonical) << form;
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  // The positions that follow count from 1 over the whole input, prefix included: in the urn:uuid:
  // row, 9 prefix characters and 7 digits come before the x, which puts it at 17.
  const std::string chr =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
      "found ";
  // Groups are numbered from 0. Behind urn:uuid: or inside braces the hyphens are required, so 32
  // plain digits there count as one group and not as the simple form. The prefix has to be lower
  // case, and an opening brace without its partner is itself the bad character. The é is reported
  // as one character although it takes two bytes.
  const Bad bad[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "invalid length: expected length 32 for simple format, found 31"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cz", chr + "`z` at 36"},
      {"urn:uuid:67e5504x-10b1-426f-9247-bb680e5fe0c8", chr + "`x` at 17"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", chr + "`{` at 1"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", chr + "`U` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8\xC3\xA9", chr + "`\xC3\xA9` at 37"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f9-247-bb680e5fe0c8",
       "invalid group length in group 2: expected 4, found 5"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 4: expected 12, found 11"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8a}",
       "invalid group length in group 4: expected 12, found 13"},
  };
  for (const auto& b : bad) {
    try {
      sj::parse_track_id(b.text);
      // Reached if the bad text was accepted; it records the failure and lets the remaining rows
      // run.
      ADD_FAILURE() << "accepted " << b.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "invalid track_id: " + b.message) << b.text;
    }
  }
}
