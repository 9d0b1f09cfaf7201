// The page bridge's message forms and the ordering of commands across nested main loops.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "shell/command_gate.hpp"
#include "shell/page_bridge.hpp"

using namespace sorvane;
using namespace sorvane::shell;

TEST(PageBridge, OnlyTheAppOriginCounts) {
  struct Case {
    const char* uri;
    bool ours;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"sorvane://localhost/", true},
           {"sorvane://localhost/projects/1/session", true},
           {"sorvane://localhost", false},
           {"sorvane://localhost.example.com/", false},
           {"sorvane://localhost@evil/", false},
           {"sorvane://localhost:8080/", false},
           {"http://localhost/", false},
           {"about:blank", false},
           {"", false},
       }) {
    EXPECT_EQ(is_app_uri(c.uri), c.ours) << c.uri;
  }
}

TEST(PageBridge, ParsesThePageMessage) {
  auto call =
      parse_bridge_call(R"({"id":3,"cmd":"set_track_volume","args":{"trackId":"x","volume":0.5}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->cmd, "set_track_volume");
  EXPECT_EQ(nlohmann::json::parse(call->args_json),
            nlohmann::json::parse(R"({"trackId":"x","volume":0.5})"));

  auto no_args = parse_bridge_call(R"({"id":1,"cmd":"get_api_url"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args_json, "{}");
  EXPECT_EQ(parse_bridge_call(R"({"id":1,"cmd":"transport_play","args":null})")->args_json, "{}");

  for (const char* bad :
       {"", "[]", "not json", R"({"id":1})", R"({"cmd":7})", R"("get_api_url")"}) {
    EXPECT_FALSE(parse_bridge_call(bad)) << bad;
  }
}

TEST(PageBridge, ReplyEnvelopeCarriesValueOrPlainErrorText) {
  EXPECT_EQ(reply_envelope({true, R"({"a":1})"}), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_envelope({true, "null"}), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope({true, ""}), R"({"ok":true,"value":null})");
  const std::string err = reply_envelope({false, "invalid WAV file: \"x\"\n"});
  EXPECT_EQ(nlohmann::json::parse(err)["error"], "invalid WAV file: \"x\"\n");
  EXPECT_EQ(nlohmann::json::parse(err)["ok"], false);
}

TEST(PageBridge, EventScriptQuotesTheName) {
  EXPECT_EQ(
      event_script("transport-position", R"({"playing":true})"),
      R"(window.__SORVANE_BRIDGE__&&window.__SORVANE_BRIDGE__.__deliver("transport-position",{"playing":true});)");
  // A name is data, never code.
  const std::string s = event_script("x\");alert(1);//", "null");
  EXPECT_NE(s.find(R"("x\");alert(1);//")"), std::string::npos) << s;
}

namespace {

// A piece script's string literal read back: its escapes are a backslash, a single quote and
// \uXXXX (control characters and the two line separators).
std::string literal_text(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out.push_back(body[i]);
      continue;
    }
    const char e = body.at(++i);
    if (e == 'u') {
      const unsigned cp = std::stoul(std::string(body.substr(i + 1, 4)), nullptr, 16);
      i += 4;
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else {
        out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
      }
    } else {
      EXPECT_TRUE(e == '\\' || e == '\'') << body;
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace

// A large reply's pieces carry the envelope's text unchanged, in order, each a script string of
// whole characters (so every piece is valid text on its own) with only the last one marked last;
// and only for an id the page makes: any other id, which a page could write into its own message,
// and any envelope that is not an object, are left to the ordinary reply.
TEST(PageBridge, ReplyPiecesCarryTheEnvelopeWholeForAWholeNumberIdOnly) {
  const std::string envelope = reply_envelope(
      {true,
       "{\"takes\":[\"\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\\u0000\\\"'\\\\\xf0\x9f\x8e\xb8\","
       "[0.5,1]],\"__proto__\":[1]}"});
  for (const std::size_t size : {4u, 5u, 7u, 64u, 1u << 20}) {
    const auto scripts = reply_piece_scripts(nlohmann::json(42), envelope, size);
    ASSERT_TRUE(scripts) << size;
    std::string joined;
    for (std::size_t i = 0; i < scripts->size(); ++i) {
      const std::string& s = (*scripts)[i];
      const std::string head = "window.__SORVANE_BRIDGE__.__piece(42,'";
      const std::string tail = i + 1 == scripts->size() ? "',1);" : "',0);";
      ASSERT_EQ(s.substr(0, head.size()), head) << s;
      ASSERT_EQ(s.substr(s.size() - tail.size()), tail) << s;
      const std::string body = s.substr(head.size(), s.size() - head.size() - tail.size());
      // No raw line separator a script grammar could end a line at, no quote that ends it early.
      EXPECT_EQ(body.find("\xe2\x80\xa8"), std::string::npos) << body;
      for (std::size_t q = body.find('\''); q != std::string::npos; q = body.find('\'', q + 1))
        EXPECT_EQ(body[q - 1], '\\') << body;
      const std::string piece = literal_text(body);
      EXPECT_TRUE(json::is_valid_utf8(piece)) << size << " " << body;
      EXPECT_LE(piece.size(), std::max<std::size_t>(size, 4)) << size;
      joined += piece;
    }
    EXPECT_EQ(joined, envelope) << size;
  }
  EXPECT_EQ(reply_piece_scripts(nlohmann::json(kMaxScriptReplyId), R"({"ok":true})")->front(),
            R"(window.__SORVANE_BRIDGE__.__piece(9007199254740991,'{"ok":true}',1);)");
  for (const nlohmann::json& id :
       {nlohmann::json("1);alert(1);//"), nlohmann::json(-1), nlohmann::json(1.5),
        nlohmann::json(kMaxScriptReplyId + 1), nlohmann::json(), nlohmann::json::array({1}),
        nlohmann::json(true)}) {
    EXPECT_FALSE(reply_piece_scripts(id, envelope)) << id.dump();
  }
  for (const char* not_a_filled_object : {"", "{", "{}", "[1]", "null", "{\"ok\":true} "}) {
    EXPECT_FALSE(reply_piece_scripts(nlohmann::json(1), not_a_filled_object))
        << not_a_filled_object;
  }
  EXPECT_EQ(nlohmann::json::parse(reply_marker()), nlohmann::json({{"delivered", true}}));
}

TEST(CommandGate, CommandsArrivingDuringARunningCommandWaitAndKeepTheirOrder) {
  std::vector<std::string> log;
  CommandGate* gate_ptr = nullptr;
  CommandGate gate([&](const std::string& cmd, const std::string&, Responder respond) {
    log.push_back("begin " + cmd);
    if (cmd == "pick_audio_file") {
      // As if a dialog's nested loop delivered two more page messages.
      gate_ptr->submit("transport_play", "{}",
                       [&](Reply) { log.push_back("reply transport_play"); });
      gate_ptr->submit("transport_stop", "{}",
                       [&](Reply) { log.push_back("reply transport_stop"); });
    }
    log.push_back("end " + cmd);
    respond({true, "null"});
  });
  gate_ptr = &gate;
  gate.submit("pick_audio_file", "{}", [&](Reply) { log.push_back("reply pick_audio_file"); });
  gate.submit("get_api_url", "{}", [&](Reply) { log.push_back("reply get_api_url"); });
  const std::vector<std::string> want = {
      "begin pick_audio_file", "end pick_audio_file", "reply pick_audio_file",
      "begin transport_play",  "end transport_play",  "reply transport_play",
      "begin transport_stop",  "end transport_stop",  "reply transport_stop",
      "begin get_api_url",     "end get_api_url",     "reply get_api_url",
  };
  EXPECT_EQ(log, want);
}
