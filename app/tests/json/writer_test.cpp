/*
 * Checks the text the JSON writer produces: number spelling, layout and string escaping. Two
 * helpers turn a single number into a string, so a table can pin the exact spelling for both
 * widths. A seeded random run then checks that parsing a float's text gives back the same bits.
 * The layout test passes one build routine to both styles, so the two expected texts differ in
 * whitespace alone.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "json/writer.hpp"

using sorvane::json::Writer;

namespace {
std::string f32(float v) {
  std::string s;
  sorvane::json::append_f32(s, v);
  return s;
}
std::string f64(double v) {
  std::string s;
  sorvane::json::append_f64(s, v);
  return s;
}
}  // namespace

TEST(JsonWriter, FloatForms) {
  struct Case {
    double v;
    const char* f64;
    const char* f32;
  };
  const Case cases[] = {
      {0.1, "0.1", "0.1"},
      {1.0, "1.0", "1.0"},
      {0.707, "0.707", "0.707"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0.0", "0.0"},
      {1e16, "1e16", "1e16"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {123456.0, "123456.0", "123456.0"},
      {0.00001, "0.00001", "0.00001"},
      {1e13, "10000000000000.0", "1e13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f64(c.v), c.f64) << c.v;
    // The cast comes first, so 0.1 must be printed at float precision and not as the widened
    // 0.10000000149011612. The two widths also switch to exponents at different sizes, as 1e13
    // shows.
    EXPECT_EQ(f32(static_cast<float>(c.v)), c.f32) << c.v;
  }
  EXPECT_EQ(f32(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(f64(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, EveryFiniteF32ReadsBack) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(v)) continue;
    std::string s = f32(v);
    float back = std::strtof(s.c_str(), nullptr);
    // Bits are compared because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << s;
  }
}

TEST(JsonWriter, CompactAndPrettyLayout) {
  auto build = [](Writer& w) {
    w.begin_object().field("a", 1u).field("b", std::optional<std::string>{});
    w.key("list").value(std::vector<float>{0.5f, 1.0f});
    w.key("empty").begin_object().end_object();
    w.end_object();
  };
  Writer c;
  build(c);
  EXPECT_EQ(c.str(), R"({"a":1,"b":null,"list":[0.5,1.0],"empty":{}})");
  Writer p(Writer::Style::Pretty);
  build(p);
  EXPECT_EQ(p.str(),
            "{\n  \"a\": 1,\n  \"b\": null,\n  \"list\": [\n    0.5,\n    1.0\n  ],\n"
            "  \"empty\": {}\n}");
}

TEST(JsonWriter, StringEscapesAndInvalidUtf8) {
  std::string out;
  // The 14 counts bytes. ED A0 80 would encode a surrogate, so its three bytes and the lone FF
  // become four separate EF BF BD marks, while C3 A9 passes through.
  sorvane::json::append_string(out, std::string("a\"b\\c\n\x01\xC3\xA9\xFF\xED\xA0\x80z", 14));
  EXPECT_EQ(out,
            "\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\"");
}
