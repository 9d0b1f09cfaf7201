// The plain client's limits against a server that misbehaves: a stalled exchange ends with a
// clear error (the stall window is shortened here), a reply too long to hold is refused, and
// neither leaves a file behind.
#include <gmock/gmock.h>

#include "rogue_server.hpp"
#include "transfer_fixture.hpp"

namespace sorvane::test {
namespace {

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
                              {"takeId", "take-1"},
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
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
};

constexpr const char* kStalled = "transfer stalled: less than 1 byte/s for 3 s";

TEST_F(Limits, AServerThatNeverAnswersEndsEveryPlainCommand) {
  RogueServer rogue([](const std::string&, const std::string&) {
    return RogueServer::Reply{Kind::Stall, 200, "", ""};
  });
  EXPECT_EQ(call("download_single_take",
                 rogue_args(rogue, {{"projectId", "p"}, {"takeId", "t"}, {"trackId", "tr"}}))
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

}  // namespace
}  // namespace sorvane::test
