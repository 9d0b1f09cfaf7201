#include "streaming/streaming_commands.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bridge/command_table.hpp"
#include "bridge/engine_access.hpp"
#include "codecs/opus.hpp"
#include "json/args.hpp"
#include "state.hpp"
#include "streaming/stream_receiver.hpp"
#include "streaming/stream_sender.hpp"
#include "streaming/stream_session.hpp"

namespace sorvane {

StreamSession::StreamSession(std::unique_ptr<StreamSender> sender) : session_(std::move(sender)) {}
StreamSession::StreamSession(std::unique_ptr<StreamReceiver> receiver)
    : session_(std::move(receiver)) {}
StreamSession::~StreamSession() = default;

StreamSender* StreamSession::sender() noexcept {
  auto* p = std::get_if<std::unique_ptr<StreamSender>>(&session_);
  return p ? p->get() : nullptr;
}
StreamReceiver* StreamSession::receiver() noexcept {
  auto* p = std::get_if<std::unique_ptr<StreamReceiver>>(&session_);
  return p ? p->get() : nullptr;
}

namespace {

// Takes the session out of the slot and ends it with the slot held.
void end_session(AudioState& state) {
  with_poison_lock(state.stream_lock, kPoisonedLockText, [&] {
    std::unique_ptr<StreamSession> old = std::move(state.stream);
    old.reset();
  });
}

void detach_after_failed_start(AudioState& state);

// Stores a new session; one stored in between is ended first. A poisoned slot ends the new one.
void store_session(AudioState& state, std::unique_ptr<StreamSession> session) {
  try {
    with_poison_lock(state.stream_lock, kPoisonedLockText, [&] {
      state.stream.reset();
      state.stream = std::move(session);
    });
  } catch (const std::runtime_error&) {
    // Only the poisoned slot refuses: moving and ending a session does not throw.
    session.reset();
    detach_after_failed_start(state);
    throw;
  }
}

// After a failed start no session feeds the engine: the engine's handle on an earlier session's
// tap or jitter buffer would otherwise stay attached (a tap then grows for ever).
void detach_after_failed_start(AudioState& state) {
  try {
    engine_stop_stream(state);
  } catch (const std::exception&) {
    // No engine, or its slot is poisoned: nothing is attached that we could reach.
  }
}

}  // namespace

void start_stream_sender(AudioState& state, EventSink& events, std::uint32_t sample_rate) {
  end_session(state);
  std::unique_ptr<StreamSender> sender;
  try {
    sender = StreamSender::start(events, sample_rate);
    engine_attach_stream_sender(state, sender->tap());
  } catch (const std::exception&) {
    sender.reset();  // stops and joins its thread
    detach_after_failed_start(state);
    throw;
  }
  store_session(state, std::make_unique<StreamSession>(std::move(sender)));
}

void start_stream_receiver(AudioState& state, std::uint32_t sample_rate) {
  end_session(state);
  std::unique_ptr<StreamReceiver> receiver;
  try {
    receiver = std::make_unique<StreamReceiver>(sample_rate);
    engine_attach_stream_receiver(state, receiver->jitter());
  } catch (const std::exception&) {
    receiver.reset();
    detach_after_failed_start(state);
    throw;
  }
  store_session(state, std::make_unique<StreamSession>(std::move(receiver)));
}

void stream_audio_in(AudioState& state, std::uint32_t sequence,
                     std::span<const std::uint8_t> data) {
  with_poison_lock(state.stream_lock, kPoisonedLockText, [&] {
    StreamReceiver* rx = state.stream ? state.stream->receiver() : nullptr;
    if (!rx) throw std::runtime_error(kNotInReceiverModeText);
    rx->push_packet(sequence, data);
  });
}

namespace {
// Whether the stream slot holds a session that `holds` says yes to; a poisoned slot answers false.
template <class Holds>
bool stream_slot_holds(AudioState& state, Holds holds) noexcept {
  try {
    return with_poison_lock(state.stream_lock, kPoisonedLockText,
                            [&] { return state.stream && holds(*state.stream); });
  } catch (...) {
    return false;
  }
}
}  // namespace

bool sends_live(AudioState& state) noexcept {
  return stream_slot_holds(state, [](StreamSession& s) { return s.sender() != nullptr; });
}

bool receives_live(AudioState& state) noexcept {
  return stream_slot_holds(state, [](StreamSession& s) { return s.receiver() != nullptr; });
}

void stop_streaming(AudioState& state) {
  try {
    engine_stop_stream(state);
  } catch (const std::exception&) {
    // Without an engine (or with its slot poisoned) there is nothing to detach.
  }
  end_session(state);
}

void register_streaming_commands(CommandTable& t) {
  t.add("start_stream_sender", CommandKind::Sync,
        [](CommandContext& ctx, const nlohmann::json& args) -> std::string {
          const auto rate = json::req_u32(args, "sampleRate");
          start_stream_sender(ctx.state, ctx.events, rate);
          return "null";
        });
  t.add("start_stream_receiver", CommandKind::Sync,
        [](CommandContext& ctx, const nlohmann::json& args) -> std::string {
          const auto rate = json::req_u32(args, "sampleRate");
          start_stream_receiver(ctx.state, rate);
          return "null";
        });
  t.add("stream_audio_in", CommandKind::Sync,
        [](CommandContext& ctx, const nlohmann::json& args) -> std::string {
          const auto sequence = json::req_u32(args, "sequence");
          // A packet is at most one Opus packet: anything longer is refused before it is read.
          if (const auto it = args.find("data");
              it != args.end() && it->is_array() && it->size() > kOpusMaxPacket)
            throw std::runtime_error(fmt::format(
                "a live-audio packet holds at most {} bytes, not {}", kOpusMaxPacket, it->size()));
          const std::vector<std::uint8_t> data = json::req_bytes(args, "data");
          stream_audio_in(ctx.state, sequence, data);
          return "null";
        });
  t.add("stop_streaming", CommandKind::Sync,
        [](CommandContext& ctx, const nlohmann::json&) -> std::string {
          stop_streaming(ctx.state);
          return "null";
        });
}

}  // namespace sorvane
