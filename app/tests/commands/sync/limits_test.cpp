// The plain client's limits against a server that misbehaves: a stalled exchange ends with a
// clear error (the stall window is shortened here), a reply too long to hold is refused, an
// upload keeps to the limit its size gives, every download of a take's audio keeps to its
// budget, its average rate and its size cap, and none of them leaves a file behind.
#include <gmock/gmock.h>

#include <optional>
#include <regex>

#include "rogue_server.hpp"
#include "transfer_fixture.hpp"

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using Kind = RogueServer::Reply::Kind;

class Limits : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    auto t = quick_timings();
    t.stall_window = std::chrono::seconds(3);  // ample for the replies that do come
    transfer::set_transfer_timings_for_tests(t);
  }
  // The arguments of a command that reaches `rogue` instead of the stand-in.
  json rogue_args(const RogueServer& rogue, json extra) const {
    extra["apiUrl"] = rogue.url();
    extra["authToken"] = "tok";
    return extra;
  }
  json export_args(const RogueServer& rogue) const {
    return rogue_args(rogue, {{"projectId", "p"},
                              {"takeId", "11111111-0000-4000-8000-000000000001"},
                              {"trackName", "Bass"},
                              {"trackNumber", 1},
                              {"projectName", "Song"},
                              {"bpm", 120},
                              {"beatsPerBar", 4},
                              {"sampleRate", 48000},
                              {"startFrame", 0},
                              {"compPass", 1},
                              {"useFlac", true}});
  }
  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      out.push_back(platform::path_to_utf8(e.path().filename()));
    return out;
  }
};

constexpr const char* kStalled = "transfer stalled: less than 1 byte/s for 3 s";

TEST_F(Limits, AServerThatNeverAnswersEndsEveryPlainCommand) {
  RogueServer rogue([](const std::string&, const std::string&) {
    return RogueServer::Reply{Kind::Stall, 200, "", ""};
  });
  EXPECT_EQ(call("download_single_take",
                 rogue_args(rogue, {{"projectId", "p"},
                                    {"takeId", "99999999-0000-4000-8000-000000000009"},
                                    {"trackId", "tr"}}))
                .body,
            std::string("fetch takes list: ") + kStalled);
  EXPECT_EQ(
      call("sync_project_takes", rogue_args(rogue, {{"projectId", "p"}, {"trackIds", {"tr"}}}))
          .body,
      std::string("fetch takes: ") + kStalled);
  EXPECT_EQ(call("export_take", export_args(rogue)).body,
            std::string("fetch download url: ") + kStalled);

  const fs::path chosen = root() / "out" / "take.flac";
  write_file(chosen, "keep me");
  dialogs_.answer = chosen.string();
  EXPECT_EQ(call("save_file_from_url",
                 rogue_args(rogue, {{"takeId", "t"}, {"format", "flac"}, {"defaultName", "x"}}))
                .body,
            std::string("fetch download url: ") + kStalled);
  EXPECT_EQ(read_file(chosen), "keep me");
}

// A storage that takes the master's upload head and then neither reads on nor answers. A
// presigned upload may take its fixed limit plus its size at the least average rate; the stall
// window ends it long before that once nothing moves, and the size's limit ends it when the
// stall window is longer. Either way the command fails with the cut, the master's status is not
// set, and nothing but the take's WAV is left.
TEST_F(Limits, AnUploadToAStorageThatStopsReadingIsCutAndMarksNothing) {
  const fs::path wav = root() / "rec" / "take.wav";
  write_sine_wav(wav, 24000);
  const std::string wav_bytes = read_file(wav);
  const std::uint64_t flac_size = flac_bytes_of(wav).size();
  RogueServer storage([](const std::string&, const std::string&) {
    return RogueServer::Reply{Kind::Deaf, 200, "", ""};
  });
  struct Case {
    const char* what;
    std::chrono::milliseconds stall_window, upload_limit;
    std::uint64_t upload_min_rate;
  };
  const Case cases[] = {
      {"the stall window", std::chrono::seconds(1), std::chrono::seconds(600), 32 * 1024},
      {"the size's limit", std::chrono::seconds(600), std::chrono::milliseconds(200),
       flac_size / 2},  // 200 ms and about 2 s for the size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = quick_timings();
    t.stall_window = c.stall_window;
    t.upload_limit = c.upload_limit;
    t.upload_min_rate = c.upload_min_rate;
    transfer::set_transfer_timings_for_tests(t);
    server().reset();
    const json reg = {{"take_id", "t1"},
                      {"opus_upload_url", storage.url() + "/proxy"},
                      {"flac_upload_url", storage.url() + "/master"}};
    server().script("register", json::array({{{"status", 200}, {"body", reg.dump()}}}));
    events_.clear();
    const int before = storage.requests();
    const Reply r = call("upload_take_flac", server_args({{"takeId", "t1"},
                                                          {"trackId", "tr"},
                                                          {"projectId", "p"},
                                                          {"wavPath", wav.string()},
                                                          {"sampleRate", 48000}}));
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.body, StartsWith("upload failed: "));
    if (c.stall_window < c.upload_limit) {
      EXPECT_THAT(r.body, HasSubstr("Less than 1 bytes/sec transferred the last 1 seconds"));
    } else {
      // Cut by the limit its size gives, not by the fixed 200 ms alone.
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.body, m, std::regex("timed out after ([0-9]+) milli")))
          << r.body;
      EXPECT_GE(std::stoll(m[1].str()), transfer::upload_limit_for(flac_size).count()) << r.body;
    }
    EXPECT_EQ(storage.requests() - before, 1);
    EXPECT_TRUE(server().requests("status").empty());
    std::vector<std::string> statuses;
    for (const auto& [name, payload] : events_.events())
      statuses.push_back(json::parse(payload).value("status", ""));
    EXPECT_THAT(statuses, ::testing::ElementsAre("encoding-flac", "uploading-flac"));
    EXPECT_THAT(names_in(wav.parent_path()), ::testing::ElementsAre("take.wav"));
    EXPECT_EQ(read_file(wav), wav_bytes);
  }
}

TEST_F(Limits, ABodyThatStopsMidwayLeavesNoFile) {
  std::string base;
  RogueServer rogue([&base](const std::string&, const std::string& target) {
    if (target.find("/download-url") != std::string::npos)
      return RogueServer::Reply{Kind::Respond, 200, json{{"download_url", base + "/blob"}}.dump(),
                                "application/json"};
    return RogueServer::Reply{Kind::HeadThenStall, 200, "fLaC", "audio/flac"};
  });
  base = rogue.url();

  Reply r = call("export_take", export_args(rogue));
  EXPECT_EQ(r.body, std::string("read chunk: ") + kStalled);
  const fs::path track_dir = recordings("p") / "Bass";
  EXPECT_TRUE(names_in(track_dir).empty());

  const fs::path chosen = root() / "out" / "take.flac";
  write_file(chosen, "keep me");
  dialogs_.answer = chosen.string();
  r = call("save_file_from_url",
           rogue_args(rogue, {{"takeId", "t"}, {"format", "flac"}, {"defaultName", "x"}}));
  EXPECT_EQ(r.body, std::string("read chunk: ") + kStalled);
  EXPECT_EQ(read_file(chosen), "keep me");
  EXPECT_THAT(names_in(chosen.parent_path()), ::testing::ElementsAre("take.flac"));
}

TEST_F(Limits, AReplyTooLongToHoldIsRefused) {
  RogueServer rogue([](const std::string& method, const std::string&) {
    if (method == "POST") return RogueServer::Reply{Kind::Endless, 500, "", "text/plain"};
    return RogueServer::Reply{Kind::Endless, 200, "", "application/json"};
  });
  EXPECT_EQ(
      call("sync_project_takes", rogue_args(rogue, {{"projectId", "p"}, {"trackIds", {"tr"}}}))
          .body,
      "parse takes: reply body larger than 8 MiB");

  // A failing reply's body is shown only when it can be held; the upload goes on no further.
  const fs::path wav = root() / "take.wav";
  write_sine_wav(wav, 4800);
  const Reply r = call("upload_take_opus", rogue_args(rogue, {{"takeId", "t1"},
                                                              {"trackId", "tr"},
                                                              {"projectId", "p"},
                                                              {"wavPath", wav.string()},
                                                              {"sampleRate", 48000}}));
  EXPECT_EQ(r.body, "take registration failed (500 Internal Server Error): ");
  EXPECT_THAT(names_in(root()), ::testing::Not(::testing::Contains("take.opus")));
}

// A server whose take list, download URLs and metadata answer well and whose audio misbehaves
// as `audio` says. The listed take is one second long.
class Downloads : public Limits {
 protected:
  void SetUp() override {
    Limits::SetUp();
    timings_ = quick_timings();
    timings_.stall_window = std::chrono::seconds(30);
    timings_.unknown_file_cap = std::uint64_t{1} << 20;
    timings_.unknown_proxy_cap = std::uint64_t{2} << 20;
    transfer::set_transfer_timings_for_tests(timings_);
  }
  void serve_audio(Kind audio, std::string body = "") {
    rogue_ = std::make_unique<RogueServer>(
        [this, audio, body](const std::string&, const std::string& target) {
          using R = RogueServer::Reply;
          if (target.find("/tracks/") != std::string::npos) {
            const json take = {{"id", "11111111-0000-4000-8000-000000000001"},
                               {"track_id", "tr"},
                               {"wav_key", "k"},
                               {"opus_key", nullptr},
                               {"duration_ms", 1000},
                               {"sample_rate", 48000},
                               {"start_frame", 0},
                               {"upload_status", "ready"},
                               {"recorded_at", "now"}};
            return R{Kind::Respond, 200, json::array({take}).dump(), "application/json"};
          }
          if (target.find("/download-url") != std::string::npos) {
            // What comes after the URL is the audio: its limits apply from here on.
            if (audio_timings_) transfer::set_transfer_timings_for_tests(*audio_timings_);
            return R{Kind::Respond, 200, json{{"download_url", rogue_->url() + "/blob"}}.dump(),
                     "application/json"};
          }
          return R{audio, 200, body, "application/octet-stream"};
        });
  }
  // Limits meant for the audio alone. The take list and the URL ahead of it answer at once but
  // may come late on a loaded machine, so they run under the fixture's own limits and the audio's
  // take effect when the URL is answered (before the audio's request is made).
  void limit_audio_to(const transfer::TransferTimings& t) { audio_timings_ = t; }
  Reply call_download(const std::string& command, const json& args) {
    transfer::set_transfer_timings_for_tests(timings_);
    return call(command, args);
  }
  json single_args() const {
    return rogue_args(*rogue_, {{"projectId", "p"},
                                {"takeId", "11111111-0000-4000-8000-000000000001"},
                                {"trackId", "tr"}});
  }
  json export_as(bool flac) const {
    json a = export_args(*rogue_);
    a["useFlac"] = flac;
    return a;
  }
  json save_args() {
    fs::create_directories(root() / "out");
    dialogs_.answer = (root() / "out" / "take.flac").string();
    return rogue_args(*rogue_, {{"takeId", "11111111-0000-4000-8000-000000000001"},
                                {"format", "flac"},
                                {"defaultName", "x"}});
  }
  // Every command that downloads audio, with the prefix its failure text carries.
  struct Download {
    const char* command;
    json args;
    std::string prefix;
  };
  std::vector<Download> every_download() {
    return {{"download_single_take", single_args(), "read Opus bytes: "},
            {"export_take", export_as(true), "read chunk: "},
            {"export_take", export_as(false), "read chunk: "},
            {"save_file_from_url", save_args(), "read chunk: "}};
  }
  // Nothing of a failed download stays: no proxy, no WAV, no part file, no chosen file.
  void expect_nothing_left() {
    for (const fs::path& dir : {recordings("p"), recordings("p") / "Bass", root() / "out"}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir))
        if (!e.is_directory()) ADD_FAILURE() << "left behind: " << e.path();
    }
  }
  // The sync logs its take's failure and goes on; the reply counts no download.
  void expect_sync_fails_with(const std::string& why) {
    std::string log;
    transfer::set_transfer_timings_for_tests(timings_);
    const Reply r = call_logged(
        "sync_project_takes", rogue_args(*rogue_, {{"projectId", "p"}, {"trackIds", {"tr"}}}), log);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(json::parse(r.body)["downloaded"], 0);
    EXPECT_THAT(log,
                ::testing::HasSubstr("[sync] failed to download take "
                                     "11111111-0000-4000-8000-000000000001: read Opus bytes: " +
                                     why));
  }
  transfer::TransferTimings timings_;
  std::optional<transfer::TransferTimings> audio_timings_;
  std::unique_ptr<RogueServer> rogue_;
};

TEST_F(Downloads, AServerSendingTwoBytesASecondFallsBelowTheAverageRate) {
  auto slow = timings_;
  slow.download_min_rate = 1024;
  slow.download_rate_grace = std::chrono::milliseconds(200);
  limit_audio_to(slow);
  serve_audio(Kind::Trickle);
  const std::string why = "transfer slower than 1024 bytes/s on average";
  for (const auto& d : every_download()) {
    SCOPED_TRACE(d.command + std::string(" ") + d.args.dump());
    EXPECT_EQ(call_download(d.command, d.args).body, d.prefix + why);
    expect_nothing_left();
  }
  expect_sync_fails_with(why);
  expect_nothing_left();

  // The take list and the download URL ahead of the audio keep the same rate.
  transfer::set_transfer_timings_for_tests(slow);
  RogueServer lists([](const std::string&, const std::string&) {
    return RogueServer::Reply{Kind::Trickle, 200, "", "application/json"};
  });
  EXPECT_EQ(
      call("sync_project_takes", rogue_args(lists, {{"projectId", "p"}, {"trackIds", {"tr"}}}))
          .body,
      "parse takes: " + why);
  EXPECT_EQ(call("export_take", export_args(lists)).body, "parse download url: " + why);
}

TEST_F(Downloads, TheBudgetEndsADownloadThatKeepsItsRate) {
  auto brief = timings_;
  brief.download_min_rate = 0;
  brief.download_budget = std::chrono::milliseconds(300);
  limit_audio_to(brief);
  serve_audio(Kind::Trickle);
  EXPECT_EQ(call_download("download_single_take", single_args()).body,
            "read Opus bytes: transfer took longer than 300 ms");
  expect_nothing_left();

  // The budget also holds before the storage answers at all.
  serve_audio(Kind::Stall);
  EXPECT_EQ(call_download("save_file_from_url", save_args()).body,
            "download file: transfer took longer than 300 ms");
  expect_nothing_left();
}

TEST_F(Downloads, AnEndlessBodyStopsAtWhatTheTakeCanBe) {
  serve_audio(Kind::Endless);
  // A second of Opus at the largest packets and margins; the fixed caps where nothing is known.
  const std::vector<std::pair<Download, std::string>> cases = {
      {{"download_single_take", single_args(), "read Opus bytes: "}, "565536 bytes"},
      {{"export_take", export_as(true), "read chunk: "}, "1 MiB"},
      {{"export_take", export_as(false), "read chunk: "}, "2 MiB"}};
  for (const auto& [d, cap] : cases) {
    SCOPED_TRACE(d.command + std::string(" ") + d.args.dump());
    EXPECT_EQ(call(d.command, d.args).body, d.prefix + "reply body larger than " + cap);
    expect_nothing_left();
  }
  // A file saved where the user chose stops sooner: blanks are no FLAC from the first bytes.
  EXPECT_EQ(call("save_file_from_url", save_args()).body,
            "downloaded file is not a FLAC file: the saved file is left as it was");
  expect_nothing_left();
  expect_sync_fails_with("reply body larger than 565536 bytes");

  // A take the manifest knows, whose file is gone: its master can be no longer than its 48000
  // stereo frames at 32 bits, an eighth and a MiB.
  LocalTake gone;
  gone.take_id = "11111111-0000-4000-8000-000000000001";
  gone.track_id = "tr";
  gone.wav_path = (root() / "gone.wav").string();
  gone.duration_frames = 48000;
  gone.duration_ms = 1000;
  gone.channels = 2;
  upsert_local_take("p", gone);
  EXPECT_EQ(call("export_take", export_as(true)).body,
            "read chunk: reply body larger than 1480576 bytes");
  expect_nothing_left();
}

// A server that declares less than the file (a proxy or storage that cut it) sends a body that
// begins right and ends early, as a whole reply: it never replaces the chosen file.
TEST_F(Downloads, AFileCutShortNeverReplacesTheChosenFile) {
  const fs::path wav = root() / "source.wav";
  write_sine_wav(wav, 48000);
  const std::string flac = flac_bytes_of(wav);
  const std::string opus = opus_bytes_of(wav);
  const fs::path chosen = root() / "out" / "take.flac";
  const std::pair<std::string, std::string> cut[] = {
      {flac.substr(0, flac.size() / 2), "flac"},
      {flac.substr(0, flac.size() - 1), "flac"},
      {opus.substr(0, opus.size() / 2), "opus"},
      {opus.substr(0, opus.size() - 1), "opus"},
  };
  for (const auto& [body, format] : cut) {
    SCOPED_TRACE(format + " of " + std::to_string(body.size()) + " bytes");
    serve_audio(Kind::Respond, body);
    json args = save_args();
    args["format"] = format;
    write_file(chosen, "keep me");
    const Reply r = call("save_file_from_url", args);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.body, StartsWith("downloaded file is not whole ("));
    EXPECT_THAT(r.body, HasSubstr("the saved file is left as it was"));
    EXPECT_EQ(read_file(chosen), "keep me");
    EXPECT_THAT(names_in(chosen.parent_path()), ::testing::ElementsAre("take.flac"));
  }
}

TEST_F(Downloads, OnlyTheAudioAskedForReplacesTheChosenFile) {
  const fs::path wav = root() / "source.wav";
  write_sine_wav(wav, 4800);
  const std::string flac = flac_bytes_of(wav);
  const std::string opus = opus_bytes_of(wav);
  std::string garbage(100000, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 7919 % 251);
  std::string broken_flac = flac;
  std::fill(broken_flac.begin() + 8, broken_flac.begin() + 42, '\0');  // no STREAMINFO left
  const fs::path chosen = root() / "out" / "take.flac";
  struct Case {
    const char* what;
    std::string body;
    std::string format;
    bool saved;
  };
  const Case cases[] = {
      {"an error page", "<!DOCTYPE html><html><body>Access denied</body></html>", "flac", false},
      {"garbage", garbage, "flac", false},
      {"a proxy when the master was asked for", opus, "flac", false},
      {"a FLAC signature without a readable header", broken_flac, "flac", false},
      {"a master when the proxy was asked for", flac, "opus", false},
      {"the master", flac, "flac", true},
      {"the proxy", opus, "opus", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve_audio(Kind::Respond, c.body);
    json args = save_args();
    args["format"] = c.format;
    write_file(chosen, "keep me");
    const Reply r = call("save_file_from_url", args);
    if (c.saved) {
      EXPECT_TRUE(r.ok) << r.body;
      EXPECT_EQ(read_file(chosen), c.body);
    } else {
      EXPECT_EQ(r.body, std::string("downloaded file is not ") +
                            (c.format == "flac" ? "a FLAC file" : "an Ogg Opus file") +
                            ": the saved file is left as it was");
      EXPECT_EQ(read_file(chosen), "keep me");
    }
    EXPECT_THAT(names_in(chosen.parent_path()), ::testing::ElementsAre("take.flac"));
  }
  // A body that is not the audio is refused from its first bytes: the server announces far more
  // and then sends nothing, which is never waited for.
  serve_audio(Kind::HeadThenStall, garbage.substr(0, 8192));
  write_file(chosen, "keep me");
  EXPECT_EQ(call("save_file_from_url", save_args()).body,
            "downloaded file is not a FLAC file: the saved file is left as it was");
  EXPECT_EQ(read_file(chosen), "keep me");
  EXPECT_THAT(names_in(chosen.parent_path()), ::testing::ElementsAre("take.flac"));
}

TEST_F(Downloads, AProxyCutShortLeavesNoTakeFile) {
  const fs::path wav = root() / "source.wav";
  write_sine_wav(wav, 48000);
  const std::string opus = opus_bytes_of(wav);
  serve_audio(Kind::Respond, opus.substr(0, opus.size() / 3));
  const Reply r = call("download_single_take", single_args());
  EXPECT_FALSE(r.ok) << r.body;
  expect_nothing_left();
}

TEST_F(Downloads, ATakeIdThatIsNotAUuidNamesNoFile) {
  serve_audio(Kind::Respond, "");
  for (const std::string& id :
       std::vector<std::string>{"../../x", "a/b", std::string("a\0b", 3), "take-1", ""}) {
    SCOPED_TRACE(id);
    json single = single_args();
    single["takeId"] = id;
    // The whole id, a NUL written as its escape (an error text would end at it).
    std::string shown = id;
    if (const std::size_t nul = shown.find('\0'); nul != std::string::npos)
      shown.replace(nul, 1, "\\u0000");
    const std::string text = "invalid take id: " + shown;
    EXPECT_EQ(call("download_single_take", single).body, text);
    json exp = export_as(true);
    exp["takeId"] = id;
    EXPECT_EQ(call("export_take", exp).body, text);
  }
  EXPECT_FALSE(fs::exists(recordings("p")));
}

}  // namespace
}  // namespace sorvane::test
