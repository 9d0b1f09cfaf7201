#pragma once
// The four streaming commands of the page. They keep at most one stream session in the stream
// slot of AudioState and tell the engine which buffer to feed or play through the engine paths.
// The stream slot is never held while an engine path runs; it is held while an old session is
// dropped (joining a sender takes at most one 5 ms pass) and for the whole decode of a received
// packet. Failures are thrown as std::runtime_error with the page's text.
#include <cstdint>
#include <span>

namespace sorvane {

struct AudioState;
class CommandTable;
class EventSink;

inline constexpr const char* kNotInReceiverModeText = "not in receiver mode";

void start_stream_sender(AudioState& state, EventSink& events, std::uint32_t sample_rate);
void start_stream_receiver(AudioState& state, std::uint32_t sample_rate);
void stream_audio_in(AudioState& state, std::uint32_t sequence, std::span<const std::uint8_t> data);
void stop_streaming(AudioState& state);
// Whether this participant sends live audio now (the stream slot holds a sender). A poisoned slot
// answers false.
bool sends_live(AudioState& state) noexcept;
// Whether this participant listens to a live stream now (the stream slot holds a receiver).
bool receives_live(AudioState& state) noexcept;

void register_streaming_commands(CommandTable& t);

}  // namespace sorvane
