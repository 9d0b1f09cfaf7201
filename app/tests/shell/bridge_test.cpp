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

// The slash after the host is part of what must match. Without it, longer hosts, user-info forms
// and ports that merely begin with the same text would pass too.
TEST(PageBridge, OnlyTheAppOriginCounts) {
  struct Case {
    const char* uri;
    bool ours;
  };
  // The list type is spelled out because a range-for cannot deduce it from nested braces.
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
  // Both sides are parsed, so key order and spacing in args_json are left open.
  EXPECT_EQ(nlohmann::json::parse(call->args_json),
            nlohmann::json::parse(R"({"trackId":"x","volume":0.5})"));

  auto no_args = parse_bridge_call(R"({"id":1,"cmd":"get_api_url"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args_json, "{}");
  // A null args is treated like a missing one: the command still receives an empty object.
  EXPECT_EQ(parse_bridge_call(R"({"id":1,"cmd":"transport_play","args":null})")->args_json, "{}");

  // Covers empty and unparsable text, valid JSON that is not an object, and objects whose cmd is
  // missing or not a string.
  for (const char* bad :
       {"", "[]", "not json", R"({"id":1})", R"({"cmd":7})", R"("get_api_url")"}) {
    EXPECT_FALSE(parse_bridge_call(bad)) << bad;
  }
}

TEST(PageBridge, ReplyEnvelopeCarriesValueOrPlainErrorText) {
  EXPECT_EQ(reply_envelope({true, R"({"a":1})"}), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_envelope({true, "null"}), R"({"ok":true,"value":null})");
  // A successful reply with no text must still form valid JSON, so its value becomes null.
  EXPECT_EQ(reply_envelope({true, ""}), R"({"ok":true,"value":null})");
  // Error text is plain, not JSON, so its quotes and newline must be escaped. Parsing the envelope
  // back proves that nothing was lost.
  const std::string err = reply_envelope({false, "invalid WAV file: \"x\"\n"});
  EXPECT_EQ(nlohmann::json::parse(err)["error"], "invalid WAV file: \"x\"\n");
  EXPECT_EQ(nlohmann::json::parse(err)["ok"], false);
}

TEST(PageBridge, EventScriptQuotesTheName) {
  // The payload goes in as JSON text without quotes, and the leading && makes the script do
  // nothing when the page has no bridge object.
  EXPECT_EQ(
      event_script("transport-position", R"({"playing":true})"),
      R"(window.__SORVANE_BRIDGE__&&window.__SORVANE_BRIDGE__.__deliver("transport-position",{"playing":true});)");
  // A name is data, never code.
  const std::string s = event_script("x\");alert(1);//", "null");
  // The quote inside the name comes out as \", so the string literal runs on to the real end of
  // the name.
  EXPECT_NE(s.find(R"("x\");alert(1);//")"), std::string::npos) << s;
}

// A large reply's pieces carry the envelope's text unchanged, in order, each of whole characters
// (so every piece is valid text on its own); and only for an id the page makes: any other id,
// which a page could write into its own message, and any envelope that is not an object, are left
// to the ordinary reply.
TEST(PageBridge, ReplyPiecesCarryTheEnvelopeWholeForAWholeNumberIdOnly) {
  const std::string envelope = reply_envelope(
      {true,
       "{\"takes\":[\"\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\\u0000\\\"'\\\\\xf0\x9f\x8e\xb8\","
       "[0.5,1]],\"__proto__\":[1]}"});
  // Four is the smallest limit that holds the longest UTF-8 character; at that size the four-byte
  // character fills a piece alone. The largest size exceeds the whole envelope.
  for (const std::size_t size : {4u, 5u, 7u, 64u, 1u << 20}) {
    const auto cut = reply_pieces(nlohmann::json(42), envelope, size);
    ASSERT_TRUE(cut) << size;
    EXPECT_EQ(cut->id, 42u);
    std::string joined;
    for (const std::string& piece : cut->pieces) {
      EXPECT_TRUE(json::is_valid_utf8(piece)) << size << " " << piece;
      EXPECT_FALSE(piece.empty());
      EXPECT_LE(piece.size(), std::max<std::size_t>(size, 4)) << size;
      joined += piece;
    }
    EXPECT_EQ(joined, envelope) << size;
  }
  // The limit itself is still a valid id, while one more is refused below. A short envelope yields
  // a single piece.
  EXPECT_EQ(reply_pieces(nlohmann::json(kMaxScriptReplyId), R"({"ok":true})")->pieces,
            std::vector<std::string>{R"({"ok":true})"});
  // 9007199254740991 is 2^53 - 1, up to which JavaScript represents integers exactly. The word
  // text is a variable name in the script, so the piece itself is not pasted into code.
  EXPECT_EQ(piece_call(9007199254740991u, false),
            "window.__SORVANE_BRIDGE__.__piece(9007199254740991,text,0);");
  EXPECT_EQ(piece_call(7, true), "window.__SORVANE_BRIDGE__.__piece(7,text,1);");
  for (const nlohmann::json& id :
       {nlohmann::json("1);alert(1);//"), nlohmann::json(-1), nlohmann::json(1.5),
        nlohmann::json(kMaxScriptReplyId + 1), nlohmann::json(), nlohmann::json::array({1}),
        nlohmann::json(true)}) {
    EXPECT_FALSE(reply_pieces(id, envelope)) << id.dump();
  }
  // An empty object is refused as well, and so is a trailing space after the closing brace.
  for (const char* not_a_filled_object : {"", "{", "{}", "[1]", "null", "{\"ok\":true} "}) {
    EXPECT_FALSE(reply_pieces(nlohmann::json(1), not_a_filled_object)) << not_a_filled_object;
  }
  EXPECT_EQ(nlohmann::json::parse(reply_marker()), nlohmann::json({{"delivered", true}}));
}

TEST(CommandGate, CommandsArrivingDuringARunningCommandWaitAndKeepTheirOrder) {
  std::vector<std::string> log;
  // The handler must submit to the gate that is still being constructed with it, so it goes
  // through this pointer, which is set before the first submit.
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
  // The two nested commands are queued while pick_audio_file runs, so they begin after its reply
  // and before get_api_url, which is submitted later. No main loop runs here, so the submit calls
  // themselves must finish all four.
  const std::vector<std::string> want = {
      "begin pick_audio_file", "end pick_audio_file", "reply pick_audio_file",
      "begin transport_play",  "end transport_play",  "reply transport_play",
      "begin transport_stop",  "end transport_stop",  "reply transport_stop",
      "begin get_api_url",     "end get_api_url",     "reply get_api_url",
  };
  EXPECT_EQ(log, want);
}
