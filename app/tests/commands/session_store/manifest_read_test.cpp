// The manifest's reader: numbers to the reference parser's bits, large texts, what is required,
// and the texts it refuses.
#include <gtest/gtest.h>

#include "manifest_fixture.hpp"

namespace sorvane::test {
namespace {

TEST_F(ManifestTest, NumbersReadToTheReferenceParsersBits) {
  std::mt19937_64 rng(11);
  std::vector<std::string> texts = {"0.0",
                                    "-0.0",
                                    "1e-45",
                                    "1.4e-45",
                                    "3.4028235e38",
                                    "3.4028236e38",
                                    "9007199254740993.0",
                                    "0.30000000000000004",
                                    "123456789012345678901234567890",
                                    "1e22",
                                    "1e23",
                                    "5e-324",
                                    "0.00000000000000000000000000001",
                                    "2.2250738585072014e-308",
                                    "18446744073709551615",
                                    "-9223372036854775808"};
  for (int i = 0; i < 3000; ++i) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f)) texts.push_back(fmt::format("{}", f));
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) texts.push_back(fmt::format("{}", d));
    texts.push_back(
        fmt::format("{}.{}e{}", rng() % 100000, rng() % 10000000000, int(rng() % 60) - 30));
    // Peaks as the writer puts them, fractions of 1 to 17 digits, and decimals a hair from the
    // midpoint between two floats (where a float read through a double is most easily off).
    const float peak = static_cast<float>(rng() % 1000000001) / 1e9f;
    texts.push_back(fmt::format("{}", peak));
    texts.push_back(fmt::format("{:.{}f}", peak * 3.0, 1 + static_cast<int>(rng() % 17)));
    const double mid = (static_cast<double>(peak) + std::nextafter(peak, 2.0f)) / 2;
    texts.push_back(fmt::format("{:.17g}", std::nextafter(mid, rng() % 2 ? 0.0 : 2.0)));
    texts.push_back(fmt::format("-{:.16f}", mid));
  }
  std::string list;
  // compact and pretty (a line break and indentation) separators
  for (std::size_t i = 0; i < texts.size(); ++i)
    list += (i == 0 ? "" : i % 2 ? "," : ",\n        ") + texts[i];
  const std::string text = R"({"takes":[["a","t","/w",1,2,3,4,[)" + list + "]]]}";
  auto a = parse_manifest(text);
  auto b = parse_manifest_reference(text);
  ASSERT_TRUE(a && b);
  const auto& pa = a->takes.at(0).peaks;
  const auto& pb = b->takes.at(0).peaks;
  ASSERT_EQ(pa.size(), texts.size());
  ASSERT_EQ(pb.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(pa[i]), std::bit_cast<std::uint32_t>(pb[i])) << texts[i];
}

// A session-sized text (its peak lists are read on several threads) reads as the reference
// reads it, and a fault inside any one list spoils the whole text, as it does when read in place.
TEST_F(ManifestTest, LargeManifestsReadAsTheReferenceDoes) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  ProjectManifest m = sample_manifest();
  m.takes.clear();
  for (int i = 0; i < 40; ++i) {
    LocalTake t = sample_take("take-" + std::to_string(i), "t" + std::to_string(i % 3));
    for (auto* list : {&t.peaks, &t.peaks_l, &t.peaks_r}) {
      list->resize(3000);
      for (auto& x : *list) x = d(rng);
    }
    m.takes.push_back(std::move(t));
  }
  const std::string text = manifest_file_text(m);
  ASSERT_GT(text.size(), 2u << 20);
  auto a = parse_manifest(text);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, m);

  // Takes as records with their keys in another order and as arrays, mixed.
  std::string mixed = R"({"takes":[)";
  for (int i = 0; i < 40; ++i) {
    const LocalTake& t = m.takes[static_cast<std::size_t>(i)];
    auto list = [](const std::vector<float>& v) {
      std::string s = "[";
      for (float x : v) s += fmt::format("{},", x);
      s.back() = ']';
      return s;
    };
    if (i % 2)
      mixed += fmt::format(R"({{"peaks_r":{},"take_id":"{}","track_id":"t","wav_path":"/w",)"
                           R"("peaks":{},"start_frame":1,"duration_frames":2,"duration_ms":3,)"
                           R"("sample_rate":4,"peaks_l":{}}},)",
                           list(t.peaks_r), t.take_id, list(t.peaks), list(t.peaks_l));
    else
      mixed += fmt::format(R"(["{}","t","/w",1,2,3,4,{},{},{},2],)", t.take_id, list(t.peaks),
                           list(t.peaks_l), list(t.peaks_r));
  }
  mixed.back() = ']';
  mixed += "}";
  auto b = parse_manifest(mixed);
  auto ref = parse_manifest_reference(mixed);
  ASSERT_TRUE(b && ref);
  EXPECT_EQ(*b, *ref);
  for (std::size_t i = 0; i < m.takes.size(); ++i) {
    EXPECT_EQ(b->takes[i].peaks, m.takes[i].peaks) << i;
    EXPECT_EQ(b->takes[i].peaks_l, m.takes[i].peaks_l) << i;
    EXPECT_EQ(b->takes[i].peaks_r, m.takes[i].peaks_r) << i;
  }

  // Faults in one list of the middle take, and a text that ends inside a list.
  const std::size_t at = text.find(fmt::format("{}", m.takes[20].peaks_l[1500]));
  ASSERT_NE(at, std::string::npos);
  const std::string broken[] = {
      std::string(text).insert(at, "x"),       std::string(text).insert(at, "[1],"),
      std::string(text).insert(at, "\"a]\","), std::string(text).insert(at, "1e999,"),
      std::string(text).insert(at, ",,"),      text.substr(0, at),
  };
  for (const auto& t : broken) {
    EXPECT_FALSE(parse_manifest(t)) << t.substr(at - 40, 80);
    EXPECT_FALSE(parse_manifest_reference(t)) << t.substr(at - 40, 80);
  }
}

TEST_F(ManifestTest, OnlyTakesIsRequired) {
  auto m = parse_manifest(R"({"takes": [], "extra": {"x": [1, 2, {"y": null}]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, ProjectManifest{});
  // Take records: the last three keys default; the array form needs the first eight values.
  m = parse_manifest(R"({"takes": [
      {"take_id": "a", "track_id": "t", "wav_path": "/w", "start_frame": 1, "duration_frames": 2,
       "duration_ms": 3, "sample_rate": 4, "peaks": [0.5, 1, null, -1], "other": [[]]},
      ["b", "t", "/w2", 5, 6, 7, 8, [], [0.25], [], 2]]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->takes.size(), 2u);
  EXPECT_EQ(m->takes[0].channels, 1u);
  EXPECT_TRUE(m->takes[0].peaks_l.empty());
  // null in a peak list (a non-finite peak when written) reads as 0 instead of spoiling the file
  EXPECT_EQ(m->takes[0].peaks, (std::vector<float>{0.5f, 1.0f, 0.0f, -1.0f}));
  EXPECT_EQ(m->takes[1].take_id, "b");
  EXPECT_EQ(m->takes[1].peaks_l, (std::vector<float>{0.25f}));
  EXPECT_EQ(m->takes[1].channels, 2u);
}

TEST_F(ManifestTest, NonFinitePeaksSurviveASaveAndLoad) {
  ProjectManifest m;
  LocalTake t = sample_take("a");
  t.peaks = {std::numeric_limits<float>::infinity(), std::nanf(""), 0.5f};
  // The largest floats are written as their shortest texts, which lie just beyond them.
  t.peaks_l = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
               std::numeric_limits<float>::denorm_min()};
  m.takes.push_back(t);
  save(m);
  std::string err;
  ProjectManifest back = load_capturing(err);
  EXPECT_EQ(err, "");  // the manifest itself, not a fallback
  ASSERT_EQ(back.takes.size(), 1u);
  EXPECT_EQ(back.takes[0].peaks, (std::vector<float>{0.0f, 0.0f, 0.5f}));
  EXPECT_EQ(back.takes[0].peaks_l, t.peaks_l);
  // Beyond the rounding boundary a number is too large for a float.
  auto big = parse_manifest(R"({"takes":[["a","t","/w",1,2,3,4,[3.4028236e38, -1e39]]]})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->takes[0].peaks[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(big->takes[0].peaks[1], -std::numeric_limits<float>::infinity());
}

TEST_F(ManifestTest, UnusableTexts) {
  const char* take = R"({"take_id":"a","track_id":"t","wav_path":"/w","start_frame":1,
    "duration_frames":2,"duration_ms":3,"sample_rate":4,"peaks":[]})";
  auto with_take = [&](std::string extra) {
    std::string s = take;
    s.insert(s.size() - 1, "," + extra);
    return R"({"takes":[)" + s + "]}";
  };
  const std::string cases[] = {
      R"({})",
      R"({"takes":"none"})",
      R"({"takes":[],"takes":[]})",
      R"({"takes":[],"bpm":120,"bpm":120})",
      R"({"takes":[],"bpm":-1})",
      R"({"takes":[],"bpm":1.5})",
      R"({"takes":[],"bpm":4294967296})",
      R"({"takes":[],"sample_rate":"44100"})",
      R"({"takes":[],"project_name":null})",
      R"({"takes":[],"project_dir":5})",
      R"({"takes":[]} x)",
      R"([{"takes":[]}])",
      R"({"takes":[],"pending_take_downloads":[{"take_id":"a"}]})",
      R"({"takes":[],"view_state":null})",
      R"({"takes":[],"view_state":{"clickOn":true,"clickOn":false}})",
      R"({"takes":[],"view_state":{"positionFrames":-1}})",
      R"({"takes":[],"view_state":{"trackInputAssignment":{"t":{"type":"mono","type":"mono","channel":1}}}})",
      R"({"takes":[],"view_state":{"trackInputAssignment":{"t":{"type":"mono","channel":65536}}}})",
      R"({"takes":[{"take_id":"a"}]})",
      R"({"takes":[["a","t","/w",1,2,3,4]]})",
      R"({"takes":[["a","t","/w",1,2,3,4,[],[],[],1,"extra"]]})",
      R"({"takes":[7]})",
      with_take(R"("take_id":"again")"),
      with_take(R"("channels":65536)"),
      with_take(R"("peaks_l":["x"])"),
      with_take(R"("peaks_r":null)"),
      "{\"takes\":[],\"project_name\":\"\xc3\"}",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_manifest(text)) << text;
  // Repeats that do not matter: unknown keys, and keys inside one map of the view state.
  EXPECT_TRUE(parse_manifest(R"({"takes":[],"x":1,"x":2,
      "view_state":{"mutedTracks":{"t":true,"t":false},"zzz":1,"zzz":2}})"));
  EXPECT_TRUE(parse_manifest(with_take(R"("unknown":1,"unknown":2)")));
}

// The manifest's own JSON reader agrees with nlohmann's parser on what is JSON at all.
TEST_F(ManifestTest, ReaderAgreesWithTheReferenceParser) {
  const std::string base = R"({"takes":[],"project_name":)";
  const std::string values[] = {
      R"("plain")",
      R"("esc \" \\ \/ \b \f \n \r \t")",
      R"("\u00e9\ud83c\udfb8")",
      R"("\ud83c")",
      R"("\udfb8")",
      R"("\ud83cx")",
      R"("\u12")",
      R"("\x")",
      "\"\x01\"",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe0\x80\xaf\"",
      R"("a")"
      " ",
      R"("a",)",
      R"("a"})",
      R"(tru)",
      R"(nul)",
  };
  for (const auto& v : values) {
    const std::string text = base + v + "}";
    EXPECT_EQ(parse_manifest(text).has_value(), parse_manifest_reference(text).has_value()) << text;
  }
  const std::string numbers[] = {"0",
                                 "-0",
                                 "01",
                                 "1.",
                                 ".5",
                                 "1e",
                                 "1e+",
                                 "-",
                                 "1e400",
                                 "1e-400",
                                 "-1e400",
                                 "1.5e3",
                                 "2E-2",
                                 "18446744073709551616",
                                 "-9223372036854775809",
                                 "+1",
                                 "0x1"};
  for (const auto& n : numbers) {
    const std::string text = R"({"takes":[],"extra":)" + n + "}";
    EXPECT_EQ(parse_manifest(text).has_value(), parse_manifest_reference(text).has_value()) << text;
    const std::string peaks = R"({"takes":[["a","t","/w",1,2,3,4,[)" + n + "]]]}";
    auto a = parse_manifest(peaks);
    auto b = parse_manifest_reference(peaks);
    ASSERT_EQ(a.has_value(), b.has_value()) << peaks;
    if (a) {
      EXPECT_EQ(*a, *b) << peaks;
    }
  }
  const std::string bom = "\xEF\xBB\xBF{\"takes\":[]}";
  EXPECT_TRUE(parse_manifest(bom));
  EXPECT_TRUE(parse_manifest_reference(bom));
}

}  // namespace
}  // namespace sorvane::test
