// How requests are formed and how every caller reports what the server answers, checked against
// the stand-in's log of raw requests.
#include <gmock/gmock.h>

#include "transfer_fixture.hpp"

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

// Runs the transfer commands against a local test server and checks both ends of an exchange: the
// reply text a caller gets and the request the server logged. A test builds arguments with
// server_args, changes single keys and sets dialogs_.answer for commands that save a file. Answers
// are queued per route with script, before the call that uses them up. The log grows over a test,
// so checks on its size depend on the earlier calls and on reset. The upload limit is tested
// apart, as arithmetic without a server.
class Requests : public TransferTest {};

// The base ends in a slash and the path begins with one, so the expected targets start with two:
// nothing is trimmed when they are joined. The ids hold a separator, a query mark and the two dot
// segments, which would change the shape of the path if they went in raw.
TEST_F(Requests, IdsStayInsideTheirSegmentAndTheBaseIsUsedAsGiven) {
  auto args = server_args({{"projectId", "p"}, {"trackIds", {"a/b", "c?d", "..", "."}}});
  args["apiUrl"] = server().url() + "/";
  Reply r = call("sync_project_takes", args);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["total_remote"], 0);

  auto lists = server().requests("list");
  ASSERT_EQ(lists.size(), 4u);
  const char* targets[] = {"//projects/p/tracks/a%2Fb/takes", "//projects/p/tracks/c%3Fd/takes",
                           "//projects/p/tracks/%2E%2E/takes", "//projects/p/tracks/%2E/takes"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lists[i]["method"], "GET");
    EXPECT_EQ(lists[i]["target"], targets[i]);
    EXPECT_EQ(header_of(lists[i], "authorization"), "Bearer [redacted]");
    EXPECT_EQ(lists[i]["auth"], "valid");
    // Starts as true so that the check can pass only if header_of itself reports the header as
    // absent.
    bool has_type = true;
    header_of(lists[i], "content-type", &has_type);
    EXPECT_FALSE(has_type);
  }

  dialogs_.answer = (root() / "out.bin").string();
  r = call("save_file_from_url",
           server_args({{"takeId", "x/y?.."}, {"format", "fl ac&x"}, {"defaultName", "n"}}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "API returned 404 Not Found");
  r = call("save_file_from_url",
           server_args({{"takeId", ".."}, {"format", "opus"}, {"defaultName", "n"}}));
  auto dl = server().requests("download-url");
  ASSERT_EQ(dl.size(), 2u);
  // The dots stay because this segment holds more than dots: x/y?.. becomes x%2Fy%3F.., while a
  // bare .. becomes %2E%2E. In the query the ampersand turns into %26, since a raw one would start
  // a second parameter.
  EXPECT_EQ(dl[0]["target"], "/takes/x%2Fy%3F../download-url?format=fl%20ac%26x");
  EXPECT_EQ(dl[1]["target"], "/takes/%2E%2E/download-url?format=opus");
}

TEST_F(Requests, TokensAndSchemesThatCouldRetargetARequestAreRefused) {
  // An empty token still sends the header ("Bearer " arrives trimmed by the server's parser).
  auto args = server_args({{"projectId", "p"}, {"trackIds", {"t"}}});
  args["authToken"] = "";
  ASSERT_TRUE(call("sync_project_takes", args).ok);
  bool present = false;
  EXPECT_EQ(header_of(server().requests("list").at(0), "authorization", &present), "Bearer");
  EXPECT_TRUE(present);
  // Drops the list request logged above. The later check that the refused calls sent nothing looks
  // at the whole log and would fail on it.
  server().reset();

  // Each row overrides one argument and gives the full error text. The token with a NUL is built
  // with an explicit length of 6, because a plain literal would end at the NUL and leave an
  // ordinary "tok". The ftp row drops the four letters of http from the server's own URL, so host
  // and port are right and the scheme is the reason for the refusal.
  const std::pair<json, std::string> refused[] = {
      {{{"authToken", "tok\r\nX-Injected: 1"}},
       "fetch takes: the access token holds a line break or NUL"},
      {{{"authToken", std::string("tok\0en", 6)}},
       "fetch takes: the access token holds a line break or NUL"},
      {{{"trackIds", {std::string("t\nx")}}},
       "fetch takes: an id in the request path holds a line break or NUL"},
      {{{"apiUrl", "ftp" + server().url().substr(4)}},
       "fetch takes: URL scheme is not allowed: ftp"},
      {{{"apiUrl", "file:///etc"}}, "fetch takes: URL scheme is not allowed: file"},
  };
  for (const auto& [change, text] : refused) {
    auto a = server_args({{"projectId", "p"}, {"trackIds", {"t"}}});
    a.update(change);
    Reply r = call("sync_project_takes", a);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, text);
  }
  // No scheme guessing: a bare host and port is not a URL.
  auto a = server_args({{"projectId", "p"}, {"trackIds", {"t"}}});
  a["apiUrl"] = server().url().substr(7);
  Reply r = call("sync_project_takes", a);
  EXPECT_THAT(r.body, StartsWith("fetch takes: invalid URL: "));
  EXPECT_TRUE(server().requests().empty());

  // A download URL from the server is used only when it is http or https, and a redirect is not
  // followed anywhere.
  dialogs_.answer = (root() / "saved.bin").string();
  // The API answer itself is a 200. What is refused is the URL inside its body, so the error names
  // the download step and not an API status.
  server().script(
      "download-url",
      json::array({{{"status", 200}, {"body", R"({"download_url":"file:///etc/passwd"})"}}}));
  r = call("save_file_from_url",
           server_args({{"takeId", "t"}, {"format", "flac"}, {"defaultName", "n"}}));
  EXPECT_EQ(r.body, "download file: URL scheme is not allowed: file");
  const std::string storage = server().url() + "/storage/k?sig=1";
  server().script(
      "download-url",
      json::array({{{"status", 200}, {"body", json{{"download_url", storage}}.dump()}}}));
  // The redirect points to a scheme that the client refuses. Getting the 302 back as the reported
  // status, and not a scheme error, shows that the client stopped there and did not act on the
  // location.
  server().script(
      "storage-get",
      json::array({{{"status", 302}, {"headers", {{"location", "file:///etc/passwd"}}}}}));
  r = call("save_file_from_url",
           server_args({{"takeId", "t"}, {"format", "flac"}, {"defaultName", "n"}}));
  EXPECT_EQ(r.body, "S3 returned 302 Found");
  EXPECT_FALSE(fs::exists(root() / "saved.bin"));
}

TEST_F(Requests, FailingStatusesAreReportedByEachCaller) {
  write_sine_wav(root() / "take.wav", 4800);
  const json upload_opus = server_args({{"takeId", "t1"},
                                        {"trackId", "tr"},
                                        {"projectId", "p"},
                                        {"wavPath", (root() / "take.wav").string()},
                                        {"sampleRate", 48000}});
  json upload_flac = upload_opus;
  const json export_args = server_args({{"projectId", "p"},
                                        {"takeId", "11111111-0000-4000-8000-000000000001"},
                                        {"trackName", "Bass"},
                                        {"trackNumber", 2},
                                        {"projectName", "Song"},
                                        {"bpm", 120},
                                        {"beatsPerBar", 4},
                                        {"sampleRate", 48000},
                                        {"startFrame", 0},
                                        {"compPass", 1},
                                        {"useFlac", true}});
  const json save_args = server_args({{"takeId", "t1"}, {"format", "flac"}, {"defaultName", "n"}});
  const json single = server_args(
      {{"projectId", "p"}, {"takeId", "11111111-0000-4000-8000-000000000001"}, {"trackId", "tr"}});
  // The single take's download asks for its URL only for a take the track's list holds.
  server().put_take("p", "tr", "11111111-0000-4000-8000-000000000001", 48000,
                    opus_bytes_of(root() / "take.wav"));
  dialogs_.answer = (root() / "saved.flac").string();

  // 300 is the first status past the success range, and 599 has no standard phrase, so its text
  // takes the form for unknown codes.
  for (long status : {300L, 404L, 409L, 503L, 599L}) {
    const std::string st = transfer::status_text(status);
    const json reply = json::array({{{"status", status}, {"body", "nope \xC3\xA9"}}});
    struct Case {
      const char* command;
      json args;
      const char* route;
      std::string text;
    };
    // The route is where the failing answer is placed, which need not be the command's first
    // request: the single download lists the track's takes before it and gets a normal answer to
    // that. The uploads and the single download quote the body, while export and save report the
    // status alone.
    const Case cases[] = {
        {"upload_take_opus", upload_opus, "register",
         "take registration failed (" + st + "): nope \xC3\xA9"},
        {"upload_take_flac", upload_flac, "register",
         "re-register for FLAC URL failed (" + st + "): nope \xC3\xA9"},
        {"export_take", export_args, "download-url", "API returned " + st},
        {"save_file_from_url", save_args, "download-url", "API returned " + st},
        {"download_single_take", single, "download-url",
         "download URL request failed (" + st + "): nope \xC3\xA9"},
    };
    for (const auto& c : cases) {
      // Queued again for each case because a call uses its answer up; the next case on the same
      // route would otherwise get a normal reply.
      server().script(c.route, reply);
      Reply r = call(c.command, c.args);
      EXPECT_FALSE(r.ok) << c.command;
      EXPECT_EQ(r.body, c.text) << c.command;
    }
    // The storage itself answering with a failing status.
    const std::string storage = server().url() + "/storage/k";
    const json dl =
        json::array({{{"status", 200}, {"body", json{{"download_url", storage}}.dump()}}});
    // Here the API step succeeds and hands out a storage URL, so the failure comes from the second
    // request and the error names the storage.
    for (const char* command : {"export_take", "save_file_from_url"}) {
      server().script("download-url", dl);
      server().script("storage-get", reply);
      // The std::string makes this a comparison of text; two char pointers would be compared by
      // address.
      Reply r = call(command, command == std::string("export_take") ? export_args : save_args);
      EXPECT_EQ(r.body, "S3 returned " + st) << command;
    }
    // The sync logs the track and goes on with the next one.
    server().script("list", reply);
    std::string log;
    Reply r = call_logged("sync_project_takes",
                          server_args({{"projectId", "p"}, {"trackIds", {"t1", "t2"}}}), log);
    // The call succeeds although a track failed, and the failure shows in the log. One failing
    // answer was queued for two listings: t1 takes it and t2 gets a normal one, which is why the
    // log must not mention t2.
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_THAT(log, HasSubstr("[sync] failed to list takes for track t1: " + st + "\n"));
    EXPECT_THAT(log, Not(HasSubstr("track t2")));
  }
  EXPECT_FALSE(fs::exists(root() / "saved.flac"));

  // 299 counts as success: the registration is read and the upload goes on to the encode.
  server().script(
      "register",
      json::array(
          {{{"status", 299},
            {"body",
             R"({"take_id":"t1","opus_upload_url":"http://127.0.0.1:1/o","flac_upload_url":"x"})"}}}));
  // The missing WAV stops the upload after registration. Getting an encode error therefore proves
  // that the 299 was accepted and its body parsed.
  auto missing = upload_opus;
  missing["wavPath"] = (root() / "missing.wav").string();
  Reply r = call("upload_take_opus", missing);
  EXPECT_THAT(r.body, StartsWith("opus encode failed: "));
  EXPECT_TRUE(events_.events().empty());
}

// Separates the ways an exchange can break. No usable answer at all is a send error, a success
// status with an unreadable body is a parse error, and a failing status is still reported when its
// body is lost.
TEST_F(Requests, BrokenBodiesAndStalls) {
  write_sine_wav(root() / "take.wav", 4800);
  const json upload_opus = server_args({{"takeId", "t1"},
                                        {"trackId", "tr"},
                                        {"projectId", "p"},
                                        {"wavPath", (root() / "take.wav").string()},
                                        {"sampleRate", 48000}});
  // A successful registration whose body breaks off is a parse failure; a failing one whose body
  // cannot be read shows an empty body text.
  server().script(
      "register",
      json::array({{{"action", "truncate"}, {"status", 201}, {"body", R"({"take_id":)"}}}));
  EXPECT_THAT(call("upload_take_opus", upload_opus).body,
              StartsWith("failed to parse take response: "));
  server().script("register",
                  json::array({{{"action", "truncate"}, {"status", 409}, {"body", "conf"}}}));
  EXPECT_EQ(call("upload_take_opus", upload_opus).body,
            "take registration failed (409 Conflict): ");
  server().script(
      "register",
      json::array({{{"status", 201}, {"body", R"({"take_id":"t1","opus_upload_url":"o"})"}}}));
  EXPECT_EQ(call("upload_take_opus", upload_opus).body,
            "failed to parse take response: missing field `flac_upload_url`");
  // The connection closes without a status, so the text is the one for a failed send and not the
  // one for a refused registration.
  server().script("register", json::array({{{"action", "close"}}}));
  EXPECT_THAT(call("upload_take_opus", upload_opus).body, StartsWith("failed to register take: "));

  server().script("list", json::array({{{"action", "truncate"}, {"status", 200}, {"body", "[{"}}}));
  EXPECT_THAT(
      call("sync_project_takes", server_args({{"projectId", "p"}, {"trackIds", {"t"}}})).body,
      StartsWith("parse takes: "));
  // The first array alone would be a valid empty list, so the reader has to look past its end for
  // leftover text.
  server().script("list", json::array({{{"status", 200}, {"body", "[] []"}}}));
  EXPECT_THAT(
      call("sync_project_takes", server_args({{"projectId", "p"}, {"trackIds", {"t"}}})).body,
      StartsWith("parse takes: "));
  // The body arrives as an opening bracket and, after a pause, the closing one. It has to be
  // gathered in full before parsing, since the first piece alone is broken JSON.
  server().script(
      "list",
      json::array(
          {{{"action", "slow"}, {"status", 200}, {"chunks", {"[", " ]"}}, {"delay_ms", 20}}}));
  EXPECT_TRUE(
      call("sync_project_takes", server_args({{"projectId", "p"}, {"trackIds", {"t"}}})).ok);

  dialogs_.answer = (root() / "saved.bin").string();
  const json save_args = server_args({{"takeId", "t1"}, {"format", "opus"}, {"defaultName", "n"}});
  server().script("download-url",
                  json::array({{{"action", "truncate"}, {"status", 200}, {"body", "{"}}}));
  EXPECT_THAT(call("save_file_from_url", save_args).body, StartsWith("parse download url: "));

  // The upload client gives up on a stalled exchange at its limit.
  auto t = quick_timings();
  t.upload_limit = std::chrono::milliseconds(300);
  transfer::set_transfer_timings_for_tests(t);
  server().script("register", json::array({{{"action", "stall"}}}));
  Reply r = call("upload_take_opus", upload_opus);
  EXPECT_THAT(r.body, StartsWith("failed to register take: "));
  // A closed connection gives the same prefix, so the cause is checked as well.
  EXPECT_THAT(r.body, HasSubstr("timed out"));
}

// A presigned upload may take 300 s plus its size at the least average rate, so a long take's
// master still uploads on a slow uplink where the fixed 300 s cut it off.
TEST(UploadLimit, FollowsTheSize) {
  struct Case {
    const char* what;
    std::uint64_t bytes;
    double uplink_bytes_per_s;  // the link it must get through
  };
  // 20 minutes of 48 kHz stereo 24-bit: 345.6 MB of WAV, its FLAC at most that.
  const std::uint64_t master_20min = 20ull * 60 * 48000 * 2 * 3;
  // The links need 10 s, 1382.4 s and 5400 s: 100,000 bytes at 10,000 per second, then 345.6
  // million at 250,000 and at 64,000. The first fits into the fixed 300 s, the other two need the
  // share that grows with the size.
  for (const Case& c : {Case{"a small proxy", 100'000, 10'000},
                        Case{"a 20-minute master at 2 Mbit/s", master_20min, 250'000},
                        Case{"the same at 512 kbit/s", master_20min, 64'000}}) {
    const double needs_s = static_cast<double>(c.bytes) / c.uplink_bytes_per_s;
    const double limit_s =
        std::chrono::duration<double>(transfer::upload_limit_for(c.bytes)).count();
    EXPECT_GT(limit_s, needs_s) << c.what;
    EXPECT_GE(limit_s, 300.0) << c.what;
  }
  // Below the least rate it still ends: 32 KiB/s over the whole take plus 300 s.
  EXPECT_LT(std::chrono::duration<double>(transfer::upload_limit_for(master_20min)).count(),
            static_cast<double>(master_20min) / 30'000.0 + 300.0);
}

// Both halves make the connection itself fail, so the error text comes from the client and not
// from a server's answer. The first looks for the signature in a download URL, the second for the
// access token, in the log too.
TEST_F(Requests, SecretsStayOutOfErrorTexts) {
  dialogs_.answer = (root() / "saved.bin").string();
  const std::string secret_url = "http://127.0.0.1:1/storage/k?expires=1&signature=SECRETSIG";
  server().script(
      "download-url",
      json::array({{{"status", 200}, {"body", json{{"download_url", secret_url}}.dump()}}}));
  Reply r = call("save_file_from_url",
                 server_args({{"takeId", "t"}, {"format", "opus"}, {"defaultName", "n"}}));
  EXPECT_THAT(r.body, StartsWith("download file: "));
  EXPECT_THAT(r.body, Not(HasSubstr("SECRETSIG")));

  auto args = server_args({{"projectId", "p"}, {"trackIds", {"t"}}});
  args["apiUrl"] = "http://127.0.0.1:1";
  args["authToken"] = "TOKENVALUE";
  std::string log;
  r = call_logged("sync_project_takes", args, log);
  EXPECT_THAT(r.body, StartsWith("fetch takes: "));
  EXPECT_THAT(r.body + log, Not(HasSubstr("TOKENVALUE")));
}

TEST_F(Requests, ArgumentsAreDecodedBeforeAnythingIsSent) {
  json a = server_args({{"takeId", "t1"},
                        {"trackId", "tr"},
                        {"projectId", "p"},
                        {"wavPath", "w.wav"},
                        {"sampleRate", 48000},
                        {"durationMs", 1.5}});
  Reply r = call("upload_take_opus", a);
  EXPECT_THAT(r.body, StartsWith("invalid args `durationMs` for command `upload_take_opus`: "));
  // Taken out so that startFrame is the one bad value left and the error has to name it.
  a.erase("durationMs");
  a["startFrame"] = -1;
  EXPECT_THAT(call("upload_take_opus", a).body,
              StartsWith("invalid args `startFrame` for command "));
  EXPECT_THAT(call("sync_project_takes", server_args({{"projectId", "p"}})).body,
              HasSubstr("command sync_project_takes missing required key trackIds"));
  EXPECT_TRUE(server().requests().empty());
  // A project id that names no plain file fails before any request.
  EXPECT_EQ(
      call("sync_project_takes", server_args({{"projectId", ".."}, {"trackIds", {"t"}}})).body,
      "invalid project id: ..");
  // The id .. is a proper string and decodes without error. It is refused by a later check, which
  // still comes before the first request.
  EXPECT_TRUE(server().requests().empty());
}

}  // namespace
}  // namespace sorvane::test
