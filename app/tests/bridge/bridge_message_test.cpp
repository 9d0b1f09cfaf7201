// The page message reader: nesting is refused while parsing, lone surrogates read as U+FFFD, and
// the bridge host answers such messages with their id and goes on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "bridge/bridge_message.hpp"
#include "host_process.hpp"
#include "test_platform.hpp"

using namespace sorvane;

namespace {

std::string nested_args(int levels) {
  // {"id":7,"cmd":"x","args": + levels-1 arrays: the message object is the first level.
  std::string s = R"({"id":7,"cmd":"set_click","args":)";
  s.append(static_cast<std::size_t>(levels - 1), '[');
  s.append(static_cast<std::size_t>(levels - 1), ']');
  s += "}";
  return s;
}

}  // namespace

TEST(BridgeMessage, NestingBeyondTheLimitIsRefusedAndKeepsTheId) {
  struct Case {
    int levels;
    bool refused;
  };
  for (const Case c :
       {Case{kMaxMessageDepth, false}, Case{kMaxMessageDepth + 1, true}, Case{100'000, true}}) {
    const std::string text = nested_args(c.levels);
    const BridgeMessage m = read_bridge_message(text);
    EXPECT_EQ(m.too_deep, c.refused) << c.levels;
    ASSERT_TRUE(m.value.is_object()) << c.levels;
    EXPECT_EQ(m.value.at("id"), 7) << c.levels;
    std::string refusal;
    const auto call = bridge_call_of(m, &refusal);
    EXPECT_EQ(!call, c.refused) << c.levels;
    EXPECT_EQ(refusal, c.refused ? too_deep_text() : "") << c.levels;
  }
  // Objects count like arrays, and brackets inside strings do not count at all.
  std::string objects = R"({"cmd":"x","args":)";
  for (int i = 1; i < kMaxMessageDepth + 1; ++i) objects += R"({"a":)";
  objects += "1";
  for (int i = 1; i < kMaxMessageDepth + 1; ++i) objects += "}";
  objects += "}";
  EXPECT_TRUE(read_bridge_message(objects).too_deep);
  const std::string brackets(1000, '[');
  EXPECT_TRUE(parse_bridge_call(R"({"cmd":"x","args":{"name":")" + brackets + R"("}})"));
}

TEST(BridgeMessage, LoneSurrogatesReadAsReplacementCharacters) {
  struct Case {
    const char* name_json;  // the escaped text as the page's JSON.stringify writes it
    const char* read_as;    // UTF-8
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"(\ud800)", "\xEF\xBF\xBD"},
           {R"(a\uDFFFb)",
            "a\xEF\xBF\xBD"
            "b"},
           {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a pair stays itself
           {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
           {R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
           {R"(\\ud800)", "\\ud800"},  // an escaped backslash, no escape
           {R"(\"\ud800\")", "\"\xEF\xBF\xBD\""},
       }) {
    const std::string text =
        std::string(R"({"id":"k","cmd":"save","args":{"name":")") + c.name_json + R"("}})";
    const BridgeMessage m = read_bridge_message(text);
    ASSERT_TRUE(m.value.is_object()) << c.name_json;
    EXPECT_EQ(m.value.at("id"), "k");
    const auto call = bridge_call_of(m);
    ASSERT_TRUE(call) << c.name_json;
    EXPECT_EQ(nlohmann::json::parse(call->args_json).at("name"), c.read_as) << c.name_json;
  }
  // The key of an object and an escape cut off at the end of the text.
  EXPECT_TRUE(parse_bridge_call(R"({"cmd":"x","args":{"\udc00":1}})"));
  EXPECT_FALSE(read_bridge_message(R"({"cmd":"x\ud8)").value.is_object());
}

// The bench's host process, spoken to over its standard input and output.
class HostLines {
 public:
  HostLines()
      : process_({sorvane::test::HostProcess::executable()}, {{"SORVANE_AUDIO_HOST", "virtual"}}) {}
  void send(const std::string& line) { ASSERT_TRUE(process_.write(line + "\n")); }
  // The next line that is not an event; empty at end of output.
  std::string next_answer() {
    std::string line;
    for (;;) {
      // Failsafe only: a host that says nothing for this long is hung.
      const auto r = process_.read_line(line, std::chrono::minutes(2));
      if (r != sorvane::test::PipedProcess::Read::line) return {};
      if (line.rfind("{\"event\"", 0) != 0) return line;
    }
  }

 private:
  sorvane::test::PipedProcess process_;
};

TEST(BridgeMessage, TheHostAnswersRefusedMessagesWithTheirIdAndGoesOn) {
  HostLines host;
  ASSERT_EQ(host.next_answer(), R"({"ready":true})");
  std::string deep = R"({"id":41,"cmd":"get_app_settings","args":)";
  deep.append(200'000, '[');
  deep.append(200'000, ']');
  deep += "}";
  host.send(deep);
  host.send(R"({"id":42,"cmd":"no_such_command","args":{"x":"\ud800"}})");
  host.send(R"({"id":43,"host":"ping"})");

  const nlohmann::json a = nlohmann::json::parse(host.next_answer());
  EXPECT_EQ(a.at("id"), 41);
  EXPECT_EQ(a.at("ok"), false);
  EXPECT_EQ(a.at("error"), too_deep_text());
  const nlohmann::json b = nlohmann::json::parse(host.next_answer());
  EXPECT_EQ(b.at("id"), 42);
  EXPECT_EQ(b.at("error"), "Command no_such_command not found");
  const nlohmann::json c = nlohmann::json::parse(host.next_answer());
  EXPECT_EQ(c.at("id"), 43);
  EXPECT_EQ(c.at("ok"), true);

  // A line past the size limit is answered with its id without being parsed or held.
  std::string huge = R"({"id":44,"cmd":"save_view_state","args":{"viewState":{"x":[)";
  while (huge.size() <= kMaxMessageBytes * 2) huge += "1,";
  huge += "1]}}}";
  host.send(huge);
  host.send(R"({"id":45,"host":"ping"})");
  const nlohmann::json d = nlohmann::json::parse(host.next_answer());
  EXPECT_EQ(d.at("id"), 44);
  EXPECT_EQ(d.at("ok"), false);
  EXPECT_EQ(d.at("error"), too_large_text());
  EXPECT_EQ(nlohmann::json::parse(host.next_answer()).at("id"), 45);
}

TEST(BridgeMessage, AMessagePastTheSizeLimitIsRefusedBeforeParsing) {
  struct Case {
    std::string begins;
    nlohmann::json id;
  };
  for (const Case& c : {Case{R"({"id":9,)", 9}, Case{R"( { "id" : "call-3", )", "call-3"},
                        Case{R"({"cmd":"x","id":9,)", nullptr}}) {
    std::string text = c.begins + R"("cmd":"get_app_settings","args":{"pad":")";
    text.append(kMaxMessageBytes, 'a');
    text += R"("}})";
    const BridgeMessage m = read_bridge_message(text);
    EXPECT_TRUE(m.too_large);
    EXPECT_EQ(m.value.value("id", nlohmann::json()), c.id) << c.begins;
    std::string refusal;
    EXPECT_FALSE(bridge_call_of(m, &refusal));
    EXPECT_EQ(refusal, too_large_text());
  }
  // One byte under the limit still parses.
  std::string fits = R"({"id":1,"cmd":"get_app_settings","args":{"pad":")";
  fits.append(kMaxMessageBytes - fits.size() - 3, 'a');
  fits += R"("}})";
  ASSERT_EQ(fits.size(), kMaxMessageBytes);
  EXPECT_TRUE(parse_bridge_call(fits));
}
