// How the dispatcher runs calls: synchronous answers beside asynchronous ones, ordered calls in
// their order off the main thread, the calls that wait behind them, and replies written apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "bridge_harness.hpp"
#include "json/args.hpp"
#include "platform/known_folders.hpp"
#include "platform/paths.hpp"
#include "test_platform.hpp"

using namespace bridge_test;
using sorvane::CommandKind;

namespace {

// What the dispatcher posts to the main thread, queued until the test runs it.
struct PostedTasks {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;

  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(f));
    };
  }
  void run() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(tasks);
    }
    for (auto& f : now) f();
  }
};

}  // namespace

TEST(Dispatcher, SynchronousAnswersDoNotWaitForAsynchronousOnes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> async_started{false};
  sorvane::CommandTable t;
  t.add("slow_async", CommandKind::Async,
        [&](sorvane::CommandContext&, const nlohmann::json& a) -> std::string {
          (void)sorvane::json::req_u32(a, "n");
          async_started = true;
          released.wait();
          return "\"slow\"";
        });
  t.add("quick_sync", CommandKind::Sync,
        [](sorvane::CommandContext&, const nlohmann::json&) -> std::string { return "1"; });
  sorvane::AudioState state;
  RecordingSink sink;
  sorvane::NoDialogs dialogs;
  PostedTasks posted;
  sorvane::Dispatcher d(std::move(t), {state, sink, dialogs}, posted.poster());
  auto drain = [&] { posted.run(); };

  std::vector<std::string> order;
  d.invoke("slow_async", R"({"n":1})",
           [&](sorvane::Reply r) { order.push_back("async " + r.body); });
  // A bad argument of an asynchronous command is answered after invoke returned, by the task.
  d.invoke("slow_async", R"({"n":-1})",
           [&](sorvane::Reply r) { order.push_back("bad " + r.body); });
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(eventually([&] { return async_started.load(); }));
  d.invoke("quick_sync", "{}", [&](sorvane::Reply r) { order.push_back("sync " + r.body); });
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], "sync 1");
  ASSERT_TRUE(eventually([&] {
    drain();
    return order.size() == 2;
  }));
  EXPECT_EQ(order[1],
            "bad invalid args `n` for command `slow_async`: invalid value: integer `-1`, expected "
            "u32");
  release.set_value();
  ASSERT_TRUE(eventually([&] {
    drain();
    return order.size() == 3;
  }));
  EXPECT_EQ(order[2], "async \"slow\"");
  d.shutdown();
  drain();
  EXPECT_EQ(order.size(), 3u);
}

// A call waits only for the ordered calls before it that touch what it touches: while a store
// write holds the ordered worker, engine commands and commands that touch nothing answer at once
// (a fader drag during a manifest rewrite), store commands see the write finished; behind an
// ordered call that touches both, an engine command waits too; behind one that touches the store
// and the tracks (a take load), an engine command answers at once and one that reads the tracks
// waits.
TEST(Dispatcher, ACallWaitsOnlyForOrderedCallsTouchingWhatItTouches) {
  namespace T = sorvane::touches;
  std::promise<void> release_save, release_load, release_tracks;
  std::shared_future<void> save_released = release_save.get_future().share();
  std::shared_future<void> load_released = release_load.get_future().share();
  std::shared_future<void> tracks_released = release_tracks.get_future().share();
  std::atomic<int> started{0}, finished{0};
  sorvane::CommandTable t;
  auto held = [&](std::shared_future<void> f) {
    return [&started, &finished, f](sorvane::CommandContext&, const nlohmann::json&) {
      ++started;
      f.wait();
      return std::to_string(++finished);
    };
  };
  // Answers how many of the ordered calls had finished when it ran.
  auto seen = [&](std::string what) {
    return [&finished, what](sorvane::CommandContext&, const nlohmann::json&) {
      return "\"" + what + " " + std::to_string(finished.load()) + "\"";
    };
  };
  t.add("save_store", CommandKind::Ordered, T::Store, held(save_released));
  t.add("load_both", CommandKind::Ordered, T::Everything, held(load_released));
  t.add("load_tracks", CommandKind::Ordered, T::Store | T::Tracks, held(tracks_released));
  t.add("tracks_async", CommandKind::Async, T::Engine | T::Tracks, seen("tracks async"));
  t.add("engine_sync", CommandKind::Sync, T::Engine, seen("engine"));
  t.add("nothing_sync", CommandKind::Sync, T::Nothing, seen("nothing"));
  t.add("store_sync", CommandKind::Sync, T::Store, seen("store"));
  t.add("engine_async", CommandKind::Async, T::Engine, seen("engine async"));
  t.add("store_async", CommandKind::Async, T::Store, seen("store async"));
  sorvane::AudioState state;
  RecordingSink sink;
  sorvane::NoDialogs dialogs;
  PostedTasks posted;
  sorvane::Dispatcher d(std::move(t), {state, sink, dialogs}, posted.poster());
  auto release = [](std::promise<void>& p) {
    try {
      p.set_value();
    } catch (const std::future_error&) {
    }
  };
  // A failed expectation ends the test with the held calls let go, so the dispatcher can shut down.
  struct LetGo {
    std::function<void()> f;
    ~LetGo() { f(); }
  } let_go{[&] {
    release(release_save);
    release(release_load);
    release(release_tracks);
  }};
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](sorvane::Reply r) {
    std::lock_guard lock(mu);
    order.push_back(r.body);
  };
  auto answered = [&](std::size_t n) {
    return eventually([&] {
      posted.run();
      std::lock_guard lock(mu);
      return order.size() >= n;
    });
  };
  auto has = [&](const std::string& body) {
    std::lock_guard lock(mu);
    return std::find(order.begin(), order.end(), body) != order.end();
  };

  d.invoke("save_store", "{}", note);
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  // Answered before invoke returns, though the save still holds the ordered worker.
  d.invoke("engine_sync", "{}", note);
  d.invoke("nothing_sync", "{}", note);
  d.invoke("engine_async", "{}", note);
  ASSERT_TRUE(answered(3));
  EXPECT_TRUE(has("\"engine 0\""));
  EXPECT_TRUE(has("\"nothing 0\""));
  EXPECT_TRUE(has("\"engine async 0\""));
  // Store commands, on a worker and on the main thread, run only after the save.
  d.invoke("store_async", "{}", note);
  std::thread releaser([&] { release(release_save); });
  d.invoke("store_sync", "{}", note);
  releaser.join();
  ASSERT_TRUE(answered(6));
  EXPECT_TRUE(has("\"store 1\""));
  EXPECT_TRUE(has("\"store async 1\""));
  EXPECT_TRUE(has("1"));
  // Behind a load that touches the engine too, an engine command waits and one that touches
  // nothing does not; behind a take load, which touches the store and the tracks only, an engine
  // command answers at once and one that touches the tracks waits.
  struct Behind {
    const char* held;
    std::promise<void>* release;
    const char* waits;
    const char* waiting_answer;
    const char* at_once;
    const char* at_once_answer;
  };
  for (const Behind& b : {Behind{"load_both", &release_load, "engine_async", "\"engine async 2\"",
                                 "nothing_sync", "\"nothing 1\""},
                          Behind{"load_tracks", &release_tracks, "tracks_async",
                                 "\"tracks async 3\"", "engine_sync", "\"engine 2\""}}) {
    std::size_t before = 0;
    {
      std::lock_guard lock(mu);
      before = order.size();
    }
    const int n = started.load() + 1;
    d.invoke(b.held, "{}", note);
    ASSERT_TRUE(eventually([&] { return started.load() == n; })) << b.held;
    d.invoke(b.waits, "{}", note);
    d.invoke(b.at_once, "{}", note);
    ASSERT_TRUE(answered(before + 1)) << b.held;
    EXPECT_TRUE(has(b.at_once_answer)) << b.held;
    release(*b.release);
    ASSERT_TRUE(answered(before + 3)) << b.held;
    EXPECT_TRUE(has(std::to_string(n))) << b.held;
    EXPECT_TRUE(has(b.waiting_answer)) << b.held;
  }
  d.shutdown();
}

// Ordered calls leave the main thread at once, run one at a time in call order, and every later
// call, synchronous or not, sees what they did.
TEST(Dispatcher, OrderedCallsKeepTheirOrderWithoutHoldingTheMainThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_started{false};
  std::mutex log_mu;
  std::vector<std::uint32_t> log;
  auto logged = [&] {
    std::lock_guard lock(log_mu);
    std::string s;
    for (auto n : log) s += std::to_string(n);
    return "\"" + s + "\"";
  };
  sorvane::CommandTable t;
  t.add("append", CommandKind::Ordered,
        [&](sorvane::CommandContext&, const nlohmann::json& a) -> std::string {
          const auto n = sorvane::json::req_u32(a, "n");
          if (n == 1) {
            first_started = true;
            released.wait();
          }
          std::lock_guard lock(log_mu);
          log.push_back(n);
          return std::to_string(n);
        });
  t.add("read_sync", CommandKind::Sync,
        [&](sorvane::CommandContext&, const nlohmann::json&) { return logged(); });
  t.add("read_async", CommandKind::Async,
        [&](sorvane::CommandContext&, const nlohmann::json&) { return logged(); });
  sorvane::AudioState state;
  RecordingSink sink;
  sorvane::NoDialogs dialogs;
  PostedTasks posted;
  sorvane::Dispatcher d(std::move(t), {state, sink, dialogs}, posted.poster());
  auto drain = [&] { posted.run(); };

  std::vector<std::string> order;
  auto note = [&](std::string what) {
    return [&order, what](sorvane::Reply r) { order.push_back(what + " " + r.body); };
  };
  d.invoke("append", R"({"n":1})", note("append"));
  d.invoke("append", R"({"n":-2})", note("bad"));
  d.invoke("append", R"({"n":2})", note("append"));
  d.invoke("read_async", "{}", note("async"));
  // The main thread was not held: the first call is still waiting for its release.
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  drain();
  EXPECT_TRUE(order.empty());
  // A synchronous call behind them does not wait here: it is queued after them.
  d.invoke("read_sync", "{}", note("sync"));
  drain();
  EXPECT_TRUE(order.empty());
  release.set_value();
  ASSERT_TRUE(eventually([&] {
    drain();
    return order.size() == 5;
  }));
  // Answers of the ordered calls come in call order; both reads saw both appends.
  EXPECT_EQ(order[0], "append 1");
  EXPECT_EQ(order[1],
            "bad invalid args `n` for command `append`: invalid value: integer `-2`, expected u32");
  EXPECT_EQ(order[2], "append 2");
  std::vector<std::string> reads(order.begin() + 3, order.end());
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, (std::vector<std::string>{"async \"12\"", "sync \"12\""}));
  // Shutdown runs what is still queued, then refuses.
  d.invoke("append", R"({"n":3})", note("append"));
  d.shutdown();
  drain();
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[5], "append 3");
  d.invoke("append", R"({"n":4})", note("late"));
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order[6], std::string("late ") + sorvane::kShuttingDownText);
}

// A synchronous call that must follow a running ordered one (a fader or the play key while a take
// is filed) leaves the main thread at once and takes effect right after it; every later call that
// touches what the queued one touches follows it (a stop never overtakes the play before it), one
// that touches nothing answers at once, and once the queue is empty synchronous calls answer
// before invoke returns again.
TEST(Dispatcher, SynchronousCallsBehindOrderedWorkQueueInsteadOfHoldingTheMainThread) {
  namespace T = sorvane::touches;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> filing{false};
  std::mutex log_mu;
  std::string log;
  auto step = [&](char c) {
    return [&, c](sorvane::CommandContext&, const nlohmann::json&) -> std::string {
      std::lock_guard lock(log_mu);
      log += c;
      return "\"" + log + "\"";
    };
  };
  sorvane::CommandTable t;
  t.add("file_take", CommandKind::Ordered, T::Store | T::Tracks,
        [&](sorvane::CommandContext& c, const nlohmann::json& a) {
          filing = true;
          // Bounded: a dispatcher that held the main thread for it would otherwise never return.
          released.wait_for(std::chrono::seconds(30));
          return step('f')(c, a);
        });
  t.add("play", CommandKind::Sync, T::Engine | T::Tracks, step('p'));
  t.add("stop", CommandKind::Sync, T::Engine, step('s'));
  t.add("query", CommandKind::Sync, T::Nothing, step('q'));
  t.add("engine_async", CommandKind::Async, T::Engine, step('a'));
  sorvane::AudioState state;
  RecordingSink sink;
  sorvane::NoDialogs dialogs;
  PostedTasks posted;
  sorvane::Dispatcher d(std::move(t), {state, sink, dialogs}, posted.poster());
  std::vector<std::string> order;
  auto note = [&](sorvane::Reply r) { order.push_back(r.body); };
  struct LetGo {
    std::promise<void>& p;
    ~LetGo() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } let_go{release};

  d.invoke("file_take", "{}", note);
  ASSERT_TRUE(eventually([&] { return filing.load(); }));
  d.invoke("play", "{}", note);
  d.invoke("stop", "{}", note);
  d.invoke("query", "{}", note);
  posted.run();
  ASSERT_EQ(order, (std::vector<std::string>{"\"q\""}));
  release.set_value();
  ASSERT_TRUE(eventually([&] {
    posted.run();
    return order.size() == 4;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"\"q\"", "\"qf\"", "\"qfp\"", "\"qfps\""}));
  // An asynchronous call answers only once the queue has run up to the stop before it; a stop
  // after that answers before invoke returns.
  d.invoke("engine_async", "{}", note);
  ASSERT_TRUE(eventually([&] {
    posted.run();
    return order.size() == 5;
  }));
  d.invoke("stop", "{}", note);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order.back(), "\"qfpsas\"");
  d.shutdown();
}

// A command added with a reply writer is finished, for the calls after it, once its body has
// done its work: while its reply is still being written (held here), an ordered call, a
// synchronous one and an asynchronous one that touch what it touched run in their order and
// answer; the reply is made from what the body kept, not from what those calls changed since.
// A body that fails answers at once, a writer that fails answers its text, and every reply is
// answered before shutdown returns.
TEST(Dispatcher, ALargeReplyIsWrittenApartFromTheCallsAfterIt) {
  namespace T = sorvane::touches;
  std::mutex mu;
  std::condition_variable cv;
  std::string log;
  bool writing = false, let_write = false;
  std::map<std::string, sorvane::Reply> answers;
  auto step = [&](char c) {
    return [&, c](sorvane::CommandContext&, const nlohmann::json&) -> std::string {
      std::lock_guard lock(mu);
      log += c;
      return "\"" + log + "\"";
    };
  };
  sorvane::CommandTable t;
  t.add_with_reply_writer("load", [&](sorvane::CommandContext&, const nlohmann::json& a) {
    if (a.value("fail", "") == "body") throw std::runtime_error("no such project");
    std::string kept;
    {
      std::lock_guard lock(mu);
      log += 'L';
      kept = log;
    }
    return sorvane::ReplyWriter([&, kept, fail = a.value("fail", "") == "text"] {
      std::unique_lock lock(mu);
      writing = true;
      cv.notify_all();
      // Failsafe only: calls kept behind this reply would never let it go.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return let_write; });
      if (fail) throw std::runtime_error("out of memory");
      return "\"big " + kept + "\"";
    });
  });
  t.add("save", CommandKind::Ordered, T::Store, step('s'));
  t.add("fader", CommandKind::Sync, T::Store | T::Tracks, step('v'));
  t.add("play", CommandKind::Async, T::Store | T::Tracks, step('a'));
  sorvane::AudioState state;
  RecordingSink sink;
  sorvane::NoDialogs dialogs;
  sorvane::Dispatcher d(std::move(t), {state, sink, dialogs}, {});
  auto keep = [&](std::string name) {
    return [&, name](sorvane::Reply r) {
      std::lock_guard lock(mu);
      answers.emplace(name, std::move(r));
      cv.notify_all();
    };
  };
  auto wait_for = [&](const std::function<bool()>& what) {
    std::unique_lock lock(mu);
    cv.wait(lock, what);
  };
  struct LetGo {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& go;
    ~LetGo() {
      std::lock_guard lock(mu);
      go = true;
      cv.notify_all();
    }
  } let_go{mu, cv, let_write};

  d.invoke("load", "{}", keep("load"));
  wait_for([&] { return writing; });
  d.invoke("save", "{}", keep("save"));
  d.invoke("fader", "{}", keep("fader"));
  d.invoke("play", "{}", keep("play"));
  wait_for([&] { return answers.size() == 3; });
  EXPECT_EQ(answers.at("save").body, "\"Ls\"");
  EXPECT_EQ(answers.at("fader").body, "\"Lsv\"");
  EXPECT_EQ(answers.at("play").body, "\"Lsva\"");
  EXPECT_EQ(answers.count("load"), 0u);
  {
    std::lock_guard lock(mu);
    let_write = true;
    cv.notify_all();
  }
  wait_for([&] { return answers.count("load") == 1; });
  EXPECT_TRUE(answers.at("load").ok);
  EXPECT_EQ(answers.at("load").body, "\"big L\"");

  answers.clear();
  d.invoke("load", R"({"fail":"body"})", keep("body fails"));
  d.invoke("load", R"({"fail":"text"})", keep("text fails"));
  d.shutdown();
  ASSERT_EQ(answers.size(), 2u);  // the writer's, too, before shutdown returned
  EXPECT_EQ(answers.at("body fails").body, "no such project");
  EXPECT_FALSE(answers.at("text fails").ok);
  EXPECT_EQ(answers.at("text fails").body, "out of memory");
}
