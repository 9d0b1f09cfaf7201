// A load that recovers takes, and the commands called while it runs or while its reply is written.
#include <gtest/gtest.h>

#include "recovery_fixture.hpp"

namespace sorvane::test {
namespace {

// A load that recovers leftovers holds back only what needs its tracks or its takes: while its
// recovery waits for the manifest lock (held here, as a change from another window holds it),
// get_transport_state answers at once and no track is loaded yet; a transport_play called then
// is queued behind the load (its caller goes on), and when it runs the recovered takes are
// loaded; a store command called meanwhile lists them.
TEST_F(RecoveryTest, ARecoveringLoadHoldsBackOnlyWhatNeedsItsTracksOrTakes) {
  const Uuid other = Uuid::new_v4();
  std::vector<std::string> ids = make_leftovers(rec_dir(), track_, 4, kRate / 10);
  for (auto& id : make_leftovers(rec_dir(), other, 3, kRate / 10)) ids.push_back(id);
  auto host = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
  {
    PoisonGuard g(state_.engine_lock);
    state_.engine =
        std::make_unique<AudioEngine>(std::make_unique<DeviceBackend>(host), EngineConfig{});
  }
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  std::atomic<int> answers_posted{0};
  Dispatcher d(build_command_table(), ctx_, [&](std::function<void()> f) {
    std::lock_guard lock(mu);
    posted.push_back(std::move(f));
    ++answers_posted;
  });
  auto drain = [&] {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(posted);
    }
    for (auto& f : now) f();
  };
  auto loaded_tracks = [&] {
    return with_engine(state_, [](AudioEngine& e) { return e.track_count(); });
  };

  std::promise<void> locked;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  std::thread holder([&] {
    with_manifest_lock([&] {
      locked.set_value();
      // Only a failure ever gets this far without go (a held-back command never answering).
      gone.wait_for(std::chrono::minutes(2));
    });
  });
  struct Join {
    std::promise<void>& go;
    std::thread& t;
    ~Join() {
      try {
        go.set_value();
      } catch (const std::future_error&) {
      }
      t.join();
    }
  } join{go, holder};
  locked.get_future().wait();

  std::optional<Reply> loaded, listed, state;
  d.invoke("load_local_takes", json{{"projectId", "proj"}}.dump(),
           [&](Reply r) { loaded = std::move(r); });
  d.invoke("list_local_take_ids", json{{"projectId", "proj"}}.dump(),
           [&](Reply r) { listed = std::move(r); });
  d.invoke("get_transport_state", "{}", [&](Reply r) { state = std::move(r); });
  ASSERT_TRUE(state.has_value());  // answered before invoke returned
  EXPECT_TRUE(state->ok) << state->body;
  EXPECT_EQ(answers_posted.load(), 0);
  EXPECT_EQ(loaded_tracks(), 0u);

  // The play is queued behind the load, so the caller goes on at once; when it has run, the
  // recovered takes are loaded and the transport plays.
  std::optional<Reply> played;
  std::size_t tracks_when_played = 0;
  bool playing = false;
  d.invoke("transport_play", "{}", [&](Reply r) {
    tracks_when_played = loaded_tracks();
    playing = with_engine(state_, [](AudioEngine& e) { return e.is_playing(); });
    played = std::move(r);
  });
  EXPECT_FALSE(played.has_value());
  go.set_value();
  while (!(loaded && listed && played)) {
    drain();
    std::this_thread::yield();
  }
  EXPECT_TRUE(played->ok) << played->body;
  EXPECT_EQ(tracks_when_played, 2u);
  EXPECT_TRUE(playing);

  ASSERT_TRUE(loaded->ok) << loaded->body;
  std::vector<std::string> recovered = json::parse(loaded->body)["recovered"];
  ASSERT_TRUE(listed->ok) << listed->body;
  std::vector<std::string> in_list = json::parse(listed->body);
  std::sort(ids.begin(), ids.end());
  std::sort(recovered.begin(), recovered.end());
  EXPECT_EQ(recovered, ids);
  for (const auto& id : ids)
    EXPECT_NE(std::find(in_list.begin(), in_list.end(), id), in_list.end()) << id;
  d.shutdown();
  release_native_state(state_);  // the playing transport's poller stops before the engine goes
}

// A load's reply (every take's peaks) is written after its work, apart from the commands that
// follow it: while the reply of a recovering load is still being handed to the page (its
// responder, held here until they have answered, as a slow page holds the writing), a play and a
// store command called after the load run and answer, in their order behind it (the play finds
// the recovered takes loaded, the listing lists them). The dispatcher answers on the threads that
// ran the calls, as the application's does.
TEST_F(RecoveryTest, ALoadsReplyIsWrittenWhileTheCommandsAfterItRun) {
  std::vector<std::string> ids = make_leftovers(rec_dir(), track_, 3, kRate / 10);
  auto host = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
  {
    PoisonGuard g(state_.engine_lock);
    state_.engine =
        std::make_unique<AudioEngine>(std::make_unique<DeviceBackend>(host), EngineConfig{});
  }
  Dispatcher d(build_command_table(), ctx_, {});
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;
  std::optional<Reply> loaded, listed, played;
  bool others_answered_while_writing = false;
  std::size_t tracks_when_played = 0;
  auto others_answered = [&] { return listed.has_value() && played.has_value(); };
  d.invoke("load_local_takes", json{{"projectId", "proj"}}.dump(), [&](Reply r) {
    std::unique_lock lock(mu);
    writing = true;
    cv.notify_all();
    // Failsafe only: a dispatcher that keeps the others behind this reply never gets them.
    others_answered_while_writing = cv.wait_for(lock, std::chrono::seconds(30), others_answered);
    loaded = std::move(r);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return writing; });
  }
  d.invoke("list_local_take_ids", json{{"projectId", "proj"}}.dump(), [&](Reply r) {
    std::lock_guard lock(mu);
    listed = std::move(r);
    cv.notify_all();
  });
  d.invoke("transport_play", "{}", [&](Reply r) {
    const std::size_t tracks = with_engine(state_, [](AudioEngine& e) { return e.track_count(); });
    std::lock_guard lock(mu);
    tracks_when_played = tracks;
    played = std::move(r);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return loaded.has_value(); });
  }
  EXPECT_TRUE(others_answered_while_writing);
  ASSERT_TRUE(played->ok) << played->body;
  EXPECT_EQ(tracks_when_played, 1u);
  ASSERT_TRUE(loaded->ok) << loaded->body;
  std::vector<std::string> recovered = json::parse(loaded->body)["recovered"];
  ASSERT_TRUE(listed->ok) << listed->body;
  std::vector<std::string> in_list = json::parse(listed->body);
  EXPECT_EQ(sorted(recovered), sorted(ids));
  for (const auto& id : ids)
    EXPECT_NE(std::find(in_list.begin(), in_list.end(), id), in_list.end()) << id;
  d.shutdown();
  release_native_state(state_);
}

// The spawned host goes on taking commands while a load's large reply is still on its way out: its
// reader here reads only the reply's first few KiB (the pipe is full behind them), and a store
// command sent then still runs (its change is seen in the manifest); both answers then arrive, the
// reply whole.
TEST_F(RecoveryTest, TheHostTakesCommandsWhileALargeReplyIsStillBeingWritten) {
  {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    ProjectManifest m = load_manifest("proj");
    for (int i = 0; i < 12; ++i) {
      LocalTake t = m.takes.front();
      t.take_id = Uuid::new_v4().to_string();
      for (auto* list : {&t.peaks, &t.peaks_l, &t.peaks_r}) {
        list->resize(20000);
        for (auto& x : *list) x = d(rng);
      }
      m.takes.push_back(std::move(t));
    }
    save_manifest("proj", m);
  }
  auto h = spawn();
  const int load = h->send("load_local_takes", {{"projectId", "proj"}});
  h->wait_answer_begun(load);
  const int rename = h->send("set_manifest_project_info", {{"projectId", "proj"},
                                                           {"projectName", "Renamed"},
                                                           {"bpm", 120},
                                                           {"timeSig", "4/4"},
                                                           {"sampleRate", kRate}});
  // Failsafe only: a host whose loop is held by the reply never gets to the rename.
  const auto failsafe = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (load_manifest("proj").project_name != "Renamed" &&
         std::chrono::steady_clock::now() < failsafe)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(load_manifest("proj").project_name, "Renamed");
  // Answers come by id, the rename's perhaps first.
  std::map<int, json> answers;
  while (answers.size() < 2) {
    json a = h->next_line([](const json& j) { return j.contains("id"); });
    const int id = a["id"];
    answers[id] = std::move(a);
  }
  ASSERT_EQ(answers[load]["ok"], true) << answers[load].dump().substr(0, 300);
  EXPECT_EQ(answers[load]["value"]["takes"].size(), 13u);
  EXPECT_EQ(answers[rename]["ok"], true);
  h->close_input();
  EXPECT_EQ(h->wait_exit(), 0);
}

}  // namespace
}  // namespace sorvane::test
