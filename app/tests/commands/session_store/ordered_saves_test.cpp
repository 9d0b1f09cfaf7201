// The manifest commands that run off the main thread (save_view_state, save_local_take and the
// reads) through the real dispatcher: they are written in the order called, a later command reads
// what they wrote, and the manifest file is whole at every moment a reader looks.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

namespace sorvane::test {
namespace {

using nlohmann::json;

class OrderedSavesTest : public StoreTest {
 protected:
  // Answers posted to the main thread, run when the test drains them.
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  Dispatcher dispatcher_{build_command_table(), ctx_, [this](std::function<void()> f) {
                           std::lock_guard lock(mu_);
                           posted_.push_back(std::move(f));
                         }};
  void drain() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(posted_);
    }
    for (auto& f : tasks) f();
  }
  // Runs what is posted until `answered` holds (the reads are ordered commands too).
  void drain_until(const std::function<bool()>& answered) {
    while (!answered()) {
      drain();
      std::this_thread::yield();
    }
  }
  void TearDown() override {
    dispatcher_.shutdown();
    StoreTest::TearDown();
  }
};

TEST_F(OrderedSavesTest, SavesLandInCallOrderAndTheFileIsAlwaysWhole) {
  // A manifest large enough that a save takes a while next to the reader.
  ProjectManifest m;
  m.project_name = "Song";
  for (int i = 0; i < 6; ++i) {
    LocalTake t;
    t.take_id = "take-" + std::to_string(i);
    t.track_id = "t" + std::to_string(i % 2);
    t.wav_path = "/rec/" + t.take_id + ".wav";
    t.sample_rate = 48000;
    t.peaks.assign(4000, 0.123456f);
    m.takes.push_back(std::move(t));
  }
  with_manifest_lock([&] { save_manifest("proj", m); });
  const fs::path file = manifest_path("proj");

  // A reader of the file itself, as another process would read it, while the saves run.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::uint64_t> seen;
  std::atomic<int> refused{0};
  std::thread reader([&] {
    while (!stop) {
      bool busy = false;
      const std::optional<std::string> text = read_as_another_program(file, busy);
      // Windows refuses an open for an instant while the name is being changed (a sharing
      // violation): the reader tries again, as readers there do. A missing name is torn.
      if (busy) {
        ++refused;
        continue;
      }
      auto read = parse_manifest(text.value_or(""));
      if (!read || read->takes.size() < m.takes.size()) {
        ++torn;
      } else if (seen.empty() || seen.back() != read->view_state.position_frames) {
        seen.push_back(read->view_state.position_frames);
      }
    }
  });

  std::vector<std::string> answers;
  constexpr int kSaves = 12;
  for (int i = 1; i <= kSaves; ++i) {
    json vs = json::object();
    vs["positionFrames"] = i;
    dispatcher_.invoke("save_view_state", json{{"projectId", "proj"}, {"viewState", vs}}.dump(),
                       [&answers, i](Reply r) { answers.push_back(std::to_string(i) + r.body); });
  }
  // A take saved after them, and a read after that: each waits for the saves before it.
  const fs::path take_file = root() / "there.wav";
  write_test_wav(take_file, 48000);
  dispatcher_.invoke("save_local_take",
                     json{{"projectId", "proj"},
                          {"takeId", "6f1d2c3b-4a59-4e68-9d7c-8b9aa0b1c2d3"},
                          {"trackId", "t0"},
                          {"wavPath", take_file.string()},
                          {"startFrame", 0},
                          {"durationFrames", 48000},
                          {"sampleRate", 48000},
                          {"projectName", "Song"},
                          {"trackName", "Bass"},
                          {"trackNumber", 1},
                          {"bpm", 120},
                          {"beatsPerBar", 4},
                          {"channels", 1},
                          {"peaks", {0.5}}}
                         .dump(),
                     [&answers](Reply r) { answers.push_back(r.ok ? "take" : r.body); });
  std::optional<Reply> view;
  dispatcher_.invoke("load_view_state", json{{"projectId", "proj"}}.dump(),
                     [&](Reply r) { view = std::move(r); });
  drain_until([&] { return view.has_value(); });
  ASSERT_TRUE(view->ok);
  EXPECT_EQ(json::parse(view->body).at("positionFrames"), kSaves);
  stop = true;
  reader.join();

  std::vector<std::string> expected;
  for (int i = 1; i <= kSaves; ++i) expected.push_back(std::to_string(i) + "null");
  expected.push_back("take");
  EXPECT_EQ(answers, expected);
  EXPECT_EQ(torn.load(), 0) << refused.load() << " opens refused while busy";
  // Whatever the reader caught, it caught in the order written.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  const ProjectManifest last = load_manifest("proj");
  EXPECT_EQ(last.view_state.position_frames, static_cast<std::uint64_t>(kSaves));
  ASSERT_EQ(last.takes.size(), m.takes.size() + 1);
  EXPECT_EQ(last.takes.back().take_id, "6f1d2c3b-4a59-4e68-9d7c-8b9aa0b1c2d3");
}

// A failing ordered save answers its error text, and the calls after it still run.
TEST_F(OrderedSavesTest, AFailedSaveAnswersItsTextAndTheNextOnesRun) {
  std::vector<Reply> answers;
  auto keep = [&answers](Reply r) { answers.push_back(std::move(r)); };
  dispatcher_.invoke("save_view_state", R"({"projectId":"..","viewState":{}})", keep);
  dispatcher_.invoke("save_view_state", R"({"projectId":"proj","viewState":{"positionFrames":-1}})",
                     keep);
  dispatcher_.invoke("save_view_state", R"({"projectId":"proj","viewState":{"positionFrames":7}})",
                     keep);
  std::optional<Reply> view;
  dispatcher_.invoke("load_view_state", R"({"projectId":"proj"})",
                     [&](Reply r) { view = std::move(r); });
  drain_until([&] { return view.has_value(); });
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].body, "invalid project id: ..");
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].body.rfind("invalid args `viewState` for command `save_view_state`", 0), 0u)
      << answers[1].body;
  EXPECT_TRUE(answers[2].ok);
  ASSERT_TRUE(view && view->ok);
  EXPECT_EQ(json::parse(view->body).at("positionFrames"), 7);
}

}  // namespace
}  // namespace sorvane::test
