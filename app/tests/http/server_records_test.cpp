// Status texts, body text decoding, path-segment encoding, reply records and request bodies.
#include <gtest/gtest.h>

#include <string>

#include "http/http_client.hpp"
#include "http/server_records.hpp"

namespace sorvane::transfer {
namespace {

// Checks the helpers behind the transfer commands without a server: status and body texts, ids
// placed in URLs, JSON replies read as records, and request bodies. Literal input goes in, and the
// result or the error is compared. The record readers are stricter than a plain JSON parse: they
// refuse duplicate keys, text after the value and numbers of the wrong kind or range, but let
// unknown keys through. Request bodies are compared as whole strings, so key order counts.
TEST(StatusText, StandardPhraseOrUnknown) {
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {299, "299 <unknown status code>"},
      {300, "300 Multiple Choices"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
  EXPECT_TRUE(is_success(200));
  EXPECT_TRUE(is_success(299));
  EXPECT_FALSE(is_success(300));
  EXPECT_FALSE(is_success(199));
}

TEST(BodyText, DecodedByCharsetWithReplacement) {
  struct Case {
    std::string bytes, content_type, text;
  };
  // An empty content type or an unknown charset falls back to UTF-8, so the lone byte E9 is é as
  // ISO-8859-1 but a replacement character under klingon. Some literals are split because a hex
  // escape takes in each hex digit that follows: the b after FF would become part of the escape.
  const Case cases[] = {
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "text/plain",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated 3-byte sequence is one replacement; the byte after it stays.
      {"\xE2\x82"
       "x",
       "application/json",
       "\xEF\xBF\xBD"
       "x"},
      // Surrogates encoded in UTF-8 are ill-formed.
      {"\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"\x80", "text/plain;charset=\"windows-1252\"", "\xE2\x82\xAC"},
      {std::string("h\0i\0", 4), "text/plain; charset=utf-16le", std::string("hi")},
      {"caf\xE9", "text/plain; charset=klingon", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text) << c.content_type;
}

TEST(PathSegments, ReservedCharactersAndDotSegmentsAreEncoded) {
  EXPECT_EQ(encode_component("0b7f5c4e-3d1a-4b8e-9a7c-2f6e1d0c9b8a"),
            "0b7f5c4e-3d1a-4b8e-9a7c-2f6e1d0c9b8a");
  EXPECT_EQ(encode_component("opus"), "opus");
  EXPECT_EQ(encode_component("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  // A segment of one or two dots would be resolved as a step in the path, so its dots are encoded.
  // Inside a longer segment such as a..b they stay.
  EXPECT_EQ(encode_component(".."), "%2E%2E");
  EXPECT_EQ(encode_component("."), "%2E");
  EXPECT_EQ(encode_component("a..b"), "a..b");
  // Parts marked true are encoded, the others are copied as they are. The base is not trimmed, so
  // its slash and that of /takes/ both remain.
  EXPECT_EQ(api_url("http://h/", {{"/takes/"}, {"x/y", true}, {"/status"}}),
            "http://h//takes/x%2Fy/status");
  EXPECT_EQ(api_url("http://h", {{"/takes/"}, {"t", true}, {"/download-url"}},
                    std::pair{std::string_view("format"), std::string_view("a&b")}),
            "http://h/takes/t/download-url?format=a%26b");
  EXPECT_THROW(api_url("http://h", {{"/takes/"}, {"a\nb", true}}), SendError);
  EXPECT_EQ(loggable_url("http://user:secret@h:1/p"), "http://h:1/p");
  EXPECT_EQ(loggable_url("http://h:1//projects/p/tracks/t/takes"),
            "http://h:1//projects/p/tracks/t/takes");
}

// A complete record that the tests edit by text replacement, so its spelling and spacing must
// match the pieces they search for.
constexpr const char* kTake =
    R"({"id":"t1","track_id":"tr","wav_key":"k.wav","opus_key":null,"duration_ms":1000,)"
    R"("sample_rate":48000,"start_frame":null,"upload_status":"ready","recorded_at":"now"})";

TEST(Records, RemoteTakeList) {
  auto list = read_remote_take_list(std::string("[") + kTake + "]");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "t1");
  EXPECT_EQ(list[0].sample_rate, 48000);
  EXPECT_FALSE(list[0].opus_key);
  EXPECT_FALSE(list[0].start_frame);

  // Swaps the first occurrence of a piece and wraps the record as a list of one. If the piece does
  // not occur, find returns npos and replace throws std::out_of_range, so an outdated pattern
  // shows up as a failure.
  auto with = [](std::string_view from, std::string_view to) {
    std::string s = kTake;
    s.replace(s.find(from), from.size(), to);
    return "[" + s + "]";
  };
  // Readable: extra keys, keys in any order, white space around, optional fields absent.
  EXPECT_NO_THROW(read_remote_take_list(with("\"id\"", "\"extra\":[1,{}],\"also\":null,\"id\"")));
  EXPECT_NO_THROW(read_remote_take_list(" \n" + with("\"opus_key\":null,", "") + "\t"));
  EXPECT_EQ(read_remote_take_list(with("\"start_frame\":null", "\"start_frame\":-5"))[0]
                .start_frame.value(),
            -5);
  EXPECT_EQ(read_remote_take_list("[]").size(), 0u);

  // The second item is part of the expected message. An empty one is found in any text, so those
  // rows check just that the reader throws. 3000000000 is above the i32 maximum of 2147483647. One
  // bad element, such as the trailing {}, fails the whole list.
  const std::pair<std::string, std::string> bad[] = {
      {with("\"recorded_at\":\"now\"", "\"x\":1"), "missing field `recorded_at`"},
      {with("\"id\":\"t1\"", "\"id\":\"t1\",\"id\":\"t2\""), "duplicate field `id`"},
      {with("48000", "3000000000"), "i32"},
      {with("\"duration_ms\":1000", "\"duration_ms\":1000.5"), "floating point"},
      {with("\"upload_status\":\"ready\"", "\"upload_status\":null"), "null"},
      {with("\"wav_key\":\"k.wav\"", "\"wav_key\":7"), "integer"},
      {std::string("[") + kTake + "] x", ""},
      {std::string("[") + kTake + ",{}]", "missing field"},
      {"{}", ""},
      {"", ""},
  };
  for (const auto& [body, needle] : bad) {
    try {
      read_remote_take_list(body);
      ADD_FAILURE() << "read: " << body;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
  }
}

TEST(Records, DownloadUrlAndRegistrationReplies) {
  EXPECT_FALSE(read_download_url_response(R"({"download_url":"u"})").expires_in_secs);
  EXPECT_FALSE(
      read_download_url_response(R"({"download_url":"u","expires_in_secs":null})").expires_in_secs);
  EXPECT_EQ(
      read_download_url_response(R"({"expires_in_secs":3600,"download_url":"u"})").expires_in_secs,
      3600u);
  for (const char* bad : {R"({"download_url":"u","expires_in_secs":3600.5})",
                          R"({"download_url":"u","expires_in_secs":-1})",
                          R"({"download_url":null})", R"({"download_url":"u"}{})", R"([])"}) {
    EXPECT_THROW(read_download_url_response(bad), std::runtime_error) << bad;
  }
  EXPECT_EQ(read_dl_resp(R"({"download_url":"u","other":1})").download_url, "u");
  // A parser that keeps the last duplicate would return v here; this reader has to refuse the
  // reply.
  EXPECT_THROW(read_dl_resp(R"({"download_url":"u","download_url":"v"})"), std::runtime_error);

  auto reg = read_register_take_response(
      R"({"take_id":"a","opus_upload_url":"o","flac_upload_url":"f","x":true})");
  EXPECT_EQ(reg.flac_upload_url, "f");
  EXPECT_THROW(read_register_take_response(R"({"take_id":"a","opus_upload_url":"o"})"),
               std::runtime_error);
}

// A missing duration is written as null, not left out. The start frame comes in unsigned and goes
// out as the signed value of the same 64 bits: 2^63 is one above the signed maximum and becomes
// -9223372036854775808, while 88200 stays as it is.
TEST(RequestBodies, CompactWithKeysInByteOrder) {
  EXPECT_EQ(take_registration_body(std::nullopt, 48000, 0, "t"),
            R"({"duration_ms":null,"sample_rate":48000,"start_frame":0,"take_id":"t"})");
  EXPECT_EQ(take_registration_body(1500, 44100, 88200, "t\"x"),
            R"({"duration_ms":1500,"sample_rate":44100,"start_frame":88200,"take_id":"t\"x"})");
  // start_frame is a signed integer on the wire.
  EXPECT_EQ(
      take_registration_body(0, 48000, std::uint64_t{1} << 63, "t"),
      R"({"duration_ms":0,"sample_rate":48000,"start_frame":-9223372036854775808,"take_id":"t"})");
  EXPECT_EQ(flac_registration_body(48000, "t"), R"({"sample_rate":48000,"take_id":"t"})");
  EXPECT_EQ(status_update_body("proxy_ready"), R"({"status":"proxy_ready"})");
}

}  // namespace
}  // namespace sorvane::transfer
