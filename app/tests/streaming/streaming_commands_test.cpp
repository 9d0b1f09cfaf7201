#include "streaming/streaming_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "bridge/command_table.hpp"
#include "bridge/dialogs.hpp"
#include "bridge/dispatcher.hpp"
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "stream_test_util.hpp"
#include "streaming/stream_receiver.hpp"
#include "streaming/stream_sender.hpp"
#include "streaming/stream_session.hpp"

namespace sorvane {
namespace {

using test::EngineOnHost;
using test::RecordingSink;

// The page's view: commands by name through the registered bodies.
struct Page {
  RecordingSink sink;  // outlives the state, whose session may still emit while it ends
  AudioState state;
  NoDialogs dialogs;
  CommandContext ctx{state, sink, dialogs};
  CommandTable table;
  Page() { register_streaming_commands(table); }

  Reply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const Command* c = table.find(name);
    EXPECT_NE(c, nullptr) << name;
    return Dispatcher::run_body(*c, name, ctx, args);
  }
  bool has_session() {
    PoisonGuard g(state.stream_lock);
    return state.stream != nullptr;
  }
  StreamSession* session() {
    PoisonGuard g(state.stream_lock);
    return state.stream.get();
  }
  // What the engine holds (under its mix lock).
  std::pair<bool, bool> engine_streams() {
    PoisonGuard g(state.engine_lock);
    auto& mix = *state.engine->mix();
    PoisonGuard m(mix.mutex);
    return {mix.state.sender_tap != nullptr, mix.state.receiver != nullptr};
  }
};

void expect_ok(const Reply& r) {
  EXPECT_TRUE(r.ok) << r.body;
  if (r.ok) {
    EXPECT_EQ(r.body, "null");
  }
}
void expect_error(const Reply& r, const std::string& text) {
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, text);
}

nlohmann::json rate(std::uint32_t r) {
  return {{"sampleRate", r}};
}
nlohmann::json packet(std::uint32_t seq, std::vector<std::uint8_t> data) {
  return {{"sequence", seq}, {"data", data}};
}

TEST(StreamingCommands, WithoutAnEngine) {
  Page page;
  // Nothing to stop: still null.
  expect_ok(page.call("stop_streaming"));
  expect_error(page.call("stream_audio_in", packet(0, {1, 2, 3})), "not in receiver mode");

  ::testing::internal::CaptureStderr();
  expect_error(page.call("start_stream_sender", rate(48000)), "Audio engine not initialized");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The sender ran and was stopped again before the answer.
  EXPECT_NE(err.find("[stream-sender] thread started"), std::string::npos) << err;
  EXPECT_NE(err.find("[stream-sender] thread stopped, total packets=0"), std::string::npos) << err;
  EXPECT_FALSE(page.has_session());

  expect_error(page.call("start_stream_receiver", rate(48000)), "Audio engine not initialized");
  EXPECT_FALSE(page.has_session());
}

TEST(StreamingCommands, SessionsReplaceEachOther) {
  Page page;
  EngineOnHost eng;
  eng.install(page.state);

  expect_ok(page.call("start_stream_sender", rate(48000)));
  ASSERT_NE(page.session(), nullptr);
  ASSERT_NE(page.session()->sender(), nullptr);
  EXPECT_EQ(page.engine_streams(), std::make_pair(true, false));
  expect_error(page.call("stream_audio_in", packet(0, {1, 2, 3})), "not in receiver mode");

  // A second sender: the first one's thread has ended (and said so) before the command answers.
  ::testing::internal::CaptureStderr();
  expect_ok(page.call("start_stream_sender", rate(44100)));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[stream-sender] thread stopped, total packets=0"), std::string::npos) << err;

  // Sender to receiver: the engine plays the jitter buffer and feeds no tap.
  ::testing::internal::CaptureStderr();
  expect_ok(page.call("start_stream_receiver", rate(48000)));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[stream-sender] thread stopped"), std::string::npos) << err;
  ASSERT_NE(page.session()->receiver(), nullptr);
  EXPECT_EQ(page.engine_streams(), std::make_pair(false, true));
  {
    PoisonGuard g(page.state.engine_lock);
    auto& mix = *page.state.engine->mix();
    PoisonGuard m(mix.mutex);
    EXPECT_EQ(mix.state.receiver, page.session()->receiver()->jitter());
  }

  // Packets reach the receiver's jitter buffer; a bad one is only logged.
  OpusEncoder enc(48000, 2, 128000);
  std::vector<std::uint8_t> opus(kOpusMaxPacket);
  opus.resize(enc.encode(std::vector<float>(1920, 0.1f), opus));
  expect_ok(page.call("stream_audio_in", packet(7, opus)));
  ::testing::internal::CaptureStderr();
  expect_ok(page.call("stream_audio_in", packet(8, {})));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[stream-receiver] decode error: invalid Opus packet: Passed packet contained no "
            "elements\n");
  // A "packet" longer than any Opus packet is refused before it is read.
  expect_error(
      page.call("stream_audio_in", packet(9, std::vector<std::uint8_t>(2 * 1024 * 1024, 1))),
      "a live-audio packet holds at most 4000 bytes, not 2097152");
  {
    auto jb = page.session()->receiver()->jitter();
    PoisonGuard g(jb->mutex);
    EXPECT_TRUE(jb->buffer.contains(7));
    EXPECT_FALSE(jb->buffer.contains(8));
    EXPECT_FALSE(jb->buffer.contains(9));
  }

  // Stop: the engine lets go of both buffers, the slot is empty.
  page.state.engine->set_stream_only(true);
  expect_ok(page.call("stop_streaming"));
  EXPECT_FALSE(page.has_session());
  EXPECT_EQ(page.engine_streams(), std::make_pair(false, false));
  EXPECT_FALSE(page.state.engine->transport()->stream_only.load());
  expect_error(page.call("stream_audio_in", packet(9, opus)), "not in receiver mode");
}

TEST(StreamingCommands, FailedStartsLeaveNothingAttached) {
  for (const char* cmd : {"start_stream_sender", "start_stream_receiver"}) {
    SCOPED_TRACE(cmd);
    Page page;
    EngineOnHost eng;
    eng.install(page.state);
    expect_ok(page.call("start_stream_sender", rate(48000)));
    // A rate the converter cannot take: the old session is gone, and so is the engine's handle
    // on its tap (which would otherwise grow while the transport plays).
    expect_error(page.call(cmd, rate(0)), "failed to create resampler");
    EXPECT_FALSE(page.has_session());
    EXPECT_EQ(page.engine_streams(), std::make_pair(false, false));
  }
}

TEST(StreamingCommands, PoisonedStreamSlot) {
  Page page;
  EngineOnHost eng;
  eng.install(page.state);
  expect_ok(page.call("start_stream_receiver", rate(48000)));
  page.state.stream_lock.lock();
  page.state.stream_lock.set_poisoned();
  page.state.stream_lock.unlock();
  const std::string poisoned = "poisoned lock: another task failed inside";
  expect_error(page.call("stream_audio_in", packet(0, {1})), poisoned);
  expect_error(page.call("start_stream_sender", rate(48000)), poisoned);
  expect_error(page.call("start_stream_receiver", rate(48000)), poisoned);
  expect_error(page.call("stop_streaming"), poisoned);
  // stop_streaming detached the engine before it found the slot poisoned.
  EXPECT_EQ(page.engine_streams(), std::make_pair(false, false));
}

TEST(StreamingCommands, ArgumentsAreDecodedBeforeTheBody) {
  Page page;
  auto r = page.call("start_stream_sender", nlohmann::json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.body.find("sampleRate"), std::string::npos) << r.body;
  r = page.call("stream_audio_in", {{"sequence", 1}, {"data", {1, 300}}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.body.find("data"), std::string::npos) << r.body;
  EXPECT_FALSE(page.has_session());
}

}  // namespace
}  // namespace sorvane
