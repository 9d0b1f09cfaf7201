// The two upload phases against the stand-in: requests, events, retries and the files each
// failure leaves.
#include <gmock/gmock.h>

#include <chrono>
#include <memory>

#include "commands/recording/take_upload.hpp"
#include "http/api_requests.hpp"
#include "state.hpp"
#include "streaming/stream_sender.hpp"
#include "streaming/stream_session.hpp"
#include "transfer_fixture.hpp"

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

class Upload : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    wav_ = root() / "rec" / "take.wav";
    write_sine_wav(wav_, 24000);
  }
  json opus_args(const std::string& take = "t1") const {
    return server_args({{"takeId", take},
                        {"trackId", "tr"},
                        {"projectId", "p"},
                        {"wavPath", wav_.string()},
                        {"sampleRate", 48000}});
  }
  json flac_args(const std::string& take = "t1") const { return opus_args(take); }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_.events()) {
      EXPECT_EQ(name, "upload-progress");
      auto p = json::parse(payload);
      const std::string take = p.at("take_id"), status = p.at("status");
      EXPECT_EQ(payload, R"({"take_id":")" + take + R"(","status":")" + status + "\"}");
      out.push_back(take + ":" + status);
    }
    return out;
  }
  fs::path proxy() const { return root() / "rec" / "take.opus"; }
  fs::path master() const { return root() / "rec" / "take.flac"; }
  std::vector<std::string> names_beside_wav() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(wav_.parent_path()))
      out.push_back(platform::path_to_utf8(e.path().filename()));
    return out;
  }
  fs::path wav_;
};

TEST(UploadPaths, ProxyAndMasterSitBesideTheWav) {
  EXPECT_EQ(sibling_with_extension("/r/take.wav", "opus"), "/r/take.opus");
  EXPECT_EQ(sibling_with_extension("/r/a.b.wav", "opus"), "/r/a.b.opus");
  EXPECT_EQ(sibling_with_extension("/r/take", "flac"), "/r/take.flac");
}

TEST_F(Upload, BothPhasesRegisterUploadAndMarkTheTake) {
  std::string log;
  Reply r = call_logged("upload_take_opus", opus_args(), log);
  ASSERT_TRUE(r.ok) << r.body << log;
  EXPECT_EQ(r.body, "null");
  EXPECT_THAT(statuses(), ::testing::ElementsAre("t1:uploading-opus"));
  EXPECT_FALSE(fs::exists(proxy()));
  EXPECT_TRUE(fs::exists(wav_));

  auto reg = server().requests("register").at(0);
  EXPECT_EQ(reg["body"],
            R"({"duration_ms":null,"sample_rate":48000,"start_frame":0,"take_id":"t1"})");
  EXPECT_EQ(header_of(reg, "content-type"), "application/json");
  // The stand-in's log never holds the token itself; it tells whether a valid one came.
  EXPECT_EQ(header_of(reg, "authorization"), "Bearer [redacted]");
  EXPECT_EQ(reg["auth"], "valid");
  auto put = server().requests("storage-put").at(0);
  EXPECT_EQ(header_of(put, "content-type"), "audio/ogg");
  bool auth = true;
  header_of(put, "authorization", &auth);
  EXPECT_FALSE(auth);
  EXPECT_EQ(put["body"].get<std::string>().substr(0, 4), "OggS");
  auto status = server().requests("status").at(0);
  EXPECT_EQ(status["method"], "PATCH");
  EXPECT_EQ(status["target"], "/takes/t1/status");
  EXPECT_EQ(status["body"], R"({"status":"proxy_ready"})");
  EXPECT_THAT(log, HasSubstr("[upload] registering take at " + server().url() +
                             "/projects/p/tracks/tr/takes with take_id=t1\n"));
  EXPECT_THAT(log,
              HasSubstr("[upload] registered take_id=t1, encoding Opus from " + wav_.string()));
  EXPECT_THAT(log, HasSubstr("[upload] uploading " + proxy().string() + " ("));
  EXPECT_THAT(log, HasSubstr("[upload] Opus uploaded, marking proxy_ready\n"));
  EXPECT_THAT(log, HasSubstr("[upload] Opus phase complete for take t1\n"));
  EXPECT_THAT(log, Not(HasSubstr("signature")));
  EXPECT_THAT(log, Not(HasSubstr(server().token())));

  server().reset();
  r = call_logged("upload_take_flac", flac_args(), log);
  ASSERT_TRUE(r.ok) << r.body << log;
  EXPECT_THAT(statuses(), ::testing::ElementsAre("t1:uploading-opus", "t1:encoding-flac",
                                                 "t1:uploading-flac", "t1:ready"));
  EXPECT_FALSE(fs::exists(master()));
  EXPECT_EQ(server().requests("register").at(0)["body"], R"({"sample_rate":48000,"take_id":"t1"})");
  EXPECT_EQ(header_of(server().requests("storage-put").at(0), "content-type"), "audio/flac");
  EXPECT_EQ(server().requests("status").at(0)["body"], R"({"status":"ready"})");
  EXPECT_THAT(log, HasSubstr("[upload] FLAC uploaded to S3, marking ready\n"));
  EXPECT_THAT(log, HasSubstr("[upload] FLAC phase complete for take t1\n"));

  // The server now lists the take as ready with its proxy.
  auto list = call("sync_project_takes",
                   server_args({{"projectId", "other"}, {"trackIds", json::array()}}));
  ASSERT_TRUE(list.ok);
  transfer::HttpClient c;
  transfer::Request q;
  q.url = server().url() + "/projects/p/tracks/tr/takes";
  transfer::add_bearer(q, server().token());
  auto takes = json::parse(c.fetch(q).body);
  EXPECT_EQ(takes.at(0)["upload_status"], "ready");
  EXPECT_EQ(takes.at(0)["opus_key"], "projects/p/tracks/tr/takes/t1.opus");
}

TEST_F(Upload, StatusUpdatesAreTriedThreeTimes) {
  // Fails once, then passes: one log line, success, proxy gone.
  server().script("status", json::array({{{"status", 503}}, {{"action", "pass"}}}));
  std::string log;
  Reply r = call_logged("upload_take_opus", opus_args(), log);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_THAT(log, HasSubstr("[upload] proxy_ready status update failed (attempt 1): proxy_ready "
                             "status update returned 503 Service Unavailable\n"));
  EXPECT_THAT(log, Not(HasSubstr("(attempt 2)")));
  EXPECT_EQ(server().requests("status").size(), 2u);
  EXPECT_FALSE(fs::exists(proxy()));

  // Three refusals: two log lines, the third attempt's text; the proxy is gone all the same.
  server().reset();
  const json refuse = {{"status", 503}};
  server().script("status", json::array({refuse, refuse, refuse, refuse}));
  r = call_logged("upload_take_opus", opus_args(), log);
  EXPECT_EQ(r.body,
            "proxy_ready status update failed after 3 attempts: proxy_ready status update returned "
            "503 Service Unavailable");
  EXPECT_THAT(log, HasSubstr("(attempt 1)"));
  EXPECT_THAT(log, HasSubstr("(attempt 2)"));
  EXPECT_THAT(log, Not(HasSubstr("(attempt 3)")));
  EXPECT_EQ(server().requests("status").size(), 3u);
  EXPECT_FALSE(fs::exists(proxy()));

  // The FLAC phase: the master is already gone, "ready" is never sent.
  server().reset();
  server().script("status", json::array({refuse, refuse, {{"status", 500}}}));
  const auto before = events_.events().size();
  r = call_logged("upload_take_flac", flac_args(), log);
  EXPECT_EQ(r.body,
            "ready status update failed after 3 attempts: ready status update returned "
            "500 Internal Server Error");
  EXPECT_THAT(log, HasSubstr("[upload] ready status update failed (attempt 2): ready status "
                             "update returned 503 Service Unavailable\n"));
  EXPECT_FALSE(fs::exists(master()));
  auto all = statuses();
  EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              ::testing::ElementsAre("t1:encoding-flac", "t1:uploading-flac"));
}

TEST_F(Upload, TheServersTakeIdGetsTheStatusTheCallersGetsTheEvents) {
  const json reply = {{"take_id", "srv-7"},
                      {"opus_upload_url", server().url() + "/storage/anything"},
                      {"flac_upload_url", server().url() + "/storage/other"}};
  server().script("register", json::array({{{"status", 201}, {"body", reply.dump()}}}));
  server().script("storage-put", json::array({{{"status", 200}}}));
  server().script("status", json::array({{{"status", 204}}}));
  std::string log;
  Reply r = call_logged("upload_take_opus", opus_args(), log);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(server().requests("status").at(0)["target"], "/takes/srv-7/status");
  EXPECT_THAT(statuses(), ::testing::ElementsAre("t1:uploading-opus"));
  EXPECT_THAT(log, HasSubstr("[upload] registered take_id=srv-7, encoding"));
  EXPECT_THAT(log, HasSubstr("Opus phase complete for take t1\n"));
}

TEST_F(Upload, WhatEachFailureLeavesBehind) {
  // Storage refuses the proxy: after the one event, no encoded file is left beside the WAV.
  server().script("storage-put", json::array({{{"status", 403}}}));
  EXPECT_EQ(call("upload_take_opus", opus_args()).body, "S3 upload returned 403 Forbidden");
  EXPECT_FALSE(fs::exists(proxy()));
  EXPECT_THAT(statuses(), ::testing::ElementsAre("t1:uploading-opus"));

  // Storage refuses the master: nothing left either.
  server().script("storage-put", json::array({{{"status", 500}}}));
  EXPECT_EQ(call("upload_take_flac", flac_args()).body,
            "S3 upload returned 500 Internal Server Error");
  EXPECT_FALSE(fs::exists(master()));
  EXPECT_THAT(names_beside_wav(), ::testing::ElementsAre(wav_.filename().string()));

  // The re-registration reply must hold all three fields.
  server().script(
      "register",
      json::array({{{"status", 200}, {"body", R"({"take_id":"t1","flac_upload_url":"u"})"}}}));
  EXPECT_EQ(call("upload_take_flac", flac_args()).body,
            "failed to parse re-register response: missing field `opus_upload_url`");

  // A missing WAV: the Opus phase refuses it before registering and sends no event, the FLAC
  // phase (registered, then the encode fails) only "encoding-flac".
  events_.clear();
  fs::remove(wav_);
  fs::remove(proxy());
  fs::remove(master());
  EXPECT_THAT(call("upload_take_opus", opus_args()).body, StartsWith("opus encode failed: "));
  EXPECT_TRUE(statuses().empty());
  EXPECT_THAT(call("upload_take_flac", flac_args()).body, StartsWith("flac encode failed: "));
  EXPECT_THAT(statuses(), ::testing::ElementsAre("t1:encoding-flac"));
  EXPECT_FALSE(fs::exists(master()));
  EXPECT_TRUE(names_beside_wav().empty());  // no part file of either encode

  // A take the engine cannot play, or one of no frames, is refused by the encoders in the words
  // of every other road in, before anything is written (a 1 Hz header once made a 5.5-hour
  // proxy out of 80 KB), and before the server is told of a take it would hold no proxy of.
  const std::size_t registered = server().requests("register").size();
  write_sine_wav(wav_, 40000, 1, 1);
  const std::string odd = "invalid WAV file: sample rate 1 Hz is outside 8000 to 384000 Hz";
  EXPECT_EQ(call("upload_take_opus", opus_args()).body, "opus encode failed: " + odd);
  EXPECT_EQ(call("upload_take_flac", flac_args()).body, "flac encode failed: " + odd);
  write_sine_wav(wav_, 0);
  EXPECT_EQ(call("upload_take_opus", opus_args()).body,
            "opus encode failed: the take holds no audio: a WAV of 0 frames gets no proxy");
  EXPECT_THAT(names_beside_wav(), ::testing::ElementsAre(wav_.filename().string()));
  // Only the master's phase of the 1 Hz take registered (it re-registers an existing take).
  EXPECT_EQ(server().requests("register").size(), registered + 1);
}

// While this participant sends live audio a take goes up whole at the live pace: the kernel
// spaces the paced connection's packets, so the master cannot go up faster than its size at that
// rate, less the ten segments the kernel sends before it paces (640 KiB on loopback, whose
// segments are 64 KiB); both phases end as they do without a stream.
TEST_F(Upload, WhileThisParticipantSendsLiveATakeGoesUpWholeAtTheLivePace) {
  auto t = quick_timings();
  t.upload_min_rate = 1024;
  t.live_upload_rate = 256 * 1024;
  transfer::set_transfer_timings_for_tests(t);
  write_sine_wav(wav_, 16 * 48000);
  {
    PoisonGuard g(state_.stream_lock);
    state_.stream = std::make_unique<StreamSession>(StreamSender::start(events_, 48000));
  }
  Reply r = call("upload_take_opus", opus_args());
  ASSERT_TRUE(r.ok) << r.body;
  const auto start = std::chrono::steady_clock::now();
  r = call("upload_take_flac", flac_args());
  ASSERT_TRUE(r.ok) << r.body;
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(call("stop_streaming", json::object()).ok);

  const auto puts = server().requests("storage-put");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["body"].get<std::string>().substr(0, 4), "OggS");
  const std::size_t master = flac_bytes_of(wav_).size();
  EXPECT_EQ(puts[1]["body_length"], master);
  EXPECT_THAT(statuses(), ::testing::ElementsAre("t1:uploading-opus", "t1:encoding-flac",
                                                 "t1:uploading-flac", "t1:ready"));
  // Half the paced part's time: the least it can take, whatever the machine.
  const double paced = static_cast<double>(master) - 10 * 65536.0;
  ASSERT_GT(paced, 2.0 * static_cast<double>(t.live_upload_rate)) << master << " bytes";
  EXPECT_GE(took, paced / static_cast<double>(t.live_upload_rate) / 2) << master << " bytes";
}

// A pace is asked again as the exchange goes: one that ends midway leaves the rest of the body
// unpaced (at its first 1 KiB/s the body could not go up within the request's limit).
TEST_F(Upload, APaceThatEndsMidwayLeavesTheRestOfTheBodyUnpaced) {
  transfer::HttpClient client;
  const auto reg = transfer::read_register_take_response(
      transfer::send_registration(client, transfer::takes_url(server().url(), "p", "tr"),
                                  server().token(),
                                  transfer::take_registration_body(std::nullopt, 48000, 0, "t1"))
          .body);
  transfer::Request put;
  put.method = "PUT";
  put.url = reg.opus_upload_url;
  put.headers.push_back({"content-type", "audio/ogg"});
  put.body = "OggS" + std::string(std::size_t{1} << 20, 'x');
  put.timeout = std::chrono::seconds(60);
  int asked = 0;
  put.pace = [&asked]() -> std::uint64_t { return ++asked <= 2 ? 1024 : 0; };
  const auto resp = client.fetch(put);
  EXPECT_TRUE(transfer::is_success(resp.status)) << resp.status << " " << resp.body;
  EXPECT_GT(asked, 2);
  EXPECT_EQ(server().requests("storage-put").at(0)["body_length"], put.body->size());
}

}  // namespace
}  // namespace sorvane::test
