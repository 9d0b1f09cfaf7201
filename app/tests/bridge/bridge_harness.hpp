/*
 * Lets a test send named commands through the real dispatcher and inspect the replies, the emitted
 * events and the text on standard error. Harness installs a backend factory that hands out its
 * virtual host, then wires the state, sink and dialogs into one command context. Tasks posted for
 * the main thread wait in a queue until the test drains it. Teardown order matters: the dispatcher
 * shuts down and the engine stops while the members they use still exist.
 */
#pragma once
// A bridge over the virtual audio host: the real command table, an AudioState, an event sink that
// records what the poller emits, and dialogs that answer what the test says.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codecs/wav.hpp"
#include "command_table.hpp"
#include "commands/audio.hpp"
#include "dialogs.hpp"
#include "dispatcher.hpp"
#include "engine/engine.hpp"
#include "engine/take_finalise.hpp"
#include "engine/virtual_host.hpp"
#include "events.hpp"
#include "state.hpp"
#include "util/audio_error.hpp"

namespace bridge_test {

// Emits may come from other threads, so the mutex guards the list; it is mutable so that const
// readers can lock it.
class RecordingSink final : public sorvane::EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload)});
    cv_.notify_all();
  }
  // Returns a copy, which the test can examine while other threads go on emitting.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Waits (bounded) until at least n events arrived.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    // Nothing clears the list, so n counts from the sink's creation: to wait for two more events,
    // pass count() + 2.
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Only open_file follows the script and records its arguments; an unset answer comes back as an
// empty optional, just as the other two dialogs always reply.
class ScriptedDialogs final : public sorvane::Dialogs {
 public:
  std::optional<std::string> answer;
  std::string last_title = "(none)";
  std::vector<sorvane::FileFilter> last_filters;
  std::optional<std::string> open_file(const std::string& title,
                                       const std::vector<sorvane::FileFilter>& filters) override {
    last_title = title;
    last_filters = filters;
    return answer;
  }
  std::optional<std::string> choose_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> save_file(const std::string&, const std::string&,
                                       const std::vector<sorvane::FileFilter>&) override {
    return std::nullopt;
  }
};

// Captures standard error for its lifetime (also when an assertion leaves the test early).
class StderrCapture {
 public:
  // GoogleTest allows one capture of standard error at a time, so these objects must not overlap.
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }
  // Ends the capture, so call it once; later output goes to the real standard error.
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// Waits (bounded) until pred() holds.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before the clock, so it runs at least once even with a zero limit, and
  // once more after the last sleep.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Members are destroyed in reverse order: the dispatcher and context go before the state, and the
// state before the queue, dialogs and sink. Keep that order when adding members.
struct Harness {
  std::shared_ptr<sorvane::VirtualHost> host = std::make_shared<sorvane::VirtualHost>();
  RecordingSink sink;
  ScriptedDialogs dialogs;
  std::deque<std::function<void()>> main_queue;
  std::mutex main_mu;
  sorvane::AudioState state;  // after the sink: pollers are waited for before the sink goes
  sorvane::CommandContext ctx{state, sink, dialogs};
  sorvane::Dispatcher dispatcher{sorvane::build_command_table(), ctx,
                                 [this](std::function<void()> task) {
                                   std::lock_guard lock(main_mu);
                                   main_queue.push_back(std::move(task));
                                 }};
  std::filesystem::path dir;

  Harness() {
    // The factory captures its own shared handle instead of this, so the host lives as long as the
    // factory does.
    auto h = host;
    sorvane::set_device_backend_factory(
        [h] { return std::make_unique<sorvane::DeviceBackend>(h); });
    // The process id and test name keep parallel runs apart. current_test_info() is null outside a
    // running test, so build a Harness only inside one.
    dir = std::filesystem::temp_directory_path() /
          ("bridge_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Harness() {
    dispatcher.shutdown();
    {
      // The engine is only stopped here, and only if a test created one; it is destroyed later
      // with the state. The inner block releases the lock first.
      sorvane::PoisonGuard g(state.engine_lock);
      if (state.engine) state.engine->stop();
    }
    sorvane::set_device_backend_factory({});
    std::error_code ec;
    // The error_code form does not throw on a failed delete; an exception leaving a destructor
    // would end the process.
    std::filesystem::remove_all(dir, ec);
  }

  // A synchronous call: answered before invoke returns.
  sorvane::Reply call(std::string_view cmd, std::string_view args = "{}") {
    std::optional<sorvane::Reply> reply;
    int answers = 0;
    // The callback writes to locals of this call, so it must not run after invoke returns.
    dispatcher.invoke(cmd, args, [&](sorvane::Reply r) {
      reply = std::move(r);
      ++answers;
    });
    EXPECT_EQ(answers, 1) << cmd;
    return reply.value_or(sorvane::Reply{false, "(no answer)"});
  }
  // The error text of a call that must fail.
  std::string error(std::string_view cmd, std::string_view args = "{}") {
    auto r = call(cmd, args);
    EXPECT_FALSE(r.ok) << cmd << " answered " << r.body;
    return r.body;
  }
  void ok(std::string_view cmd, std::string_view args = "{}") {
    auto r = call(cmd, args);
    EXPECT_TRUE(r.ok) << cmd << ": " << r.body;
  }
  // Runs what the workers posted to the main thread.
  std::size_t drain_main() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(main_mu);
      // Swapping under the lock and running outside it lets a task post another without deadlock;
      // that one waits for the next drain and is not counted here.
      tasks.swap(main_queue);
    }
    for (auto& t : tasks) t();
    return tasks.size();
  }

  // A WAV file of `frames` frames of `value` on every channel.
  std::string write_wav(const std::string& name, std::uint16_t channels, std::uint32_t rate,
                        std::size_t frames, float value = 0.5f) {
    const std::string path = (dir / name).string();
    sorvane::WavSpec spec;
    spec.channels = channels;
    spec.sample_rate = rate;
    spec.bits_per_sample = 32;
    spec.sample_format = sorvane::WavSampleFormat::Float;
    auto w = sorvane::WavWriter::create(path, spec);
    // Samples are interleaved, so 480 frames on 2 channels need 960 values.
    std::vector<float> samples(frames * channels, value);
    w.write_f32(samples);
    w.finalize();
    return path;
  }
};

inline constexpr const char* kTrack = "67e55044-10b1-426f-9247-bb680e5fe0c8";

}  // namespace bridge_test
