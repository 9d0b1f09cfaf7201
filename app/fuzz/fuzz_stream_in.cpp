// Arbitrary bytes as received live-audio packets: each goes through stream_audio_in's decode path
// into the receiver's jitter buffer, and a stand-in for the output callback pops between packets.
// Input: one byte choosing the project rate, then records of a 4-byte sequence number, a 2-byte
// length and that many packet bytes. One receiver per rate lives across inputs (building a
// converter costs milliseconds), as a session does across packets.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "state.hpp"
#include "streaming/stream_receiver.hpp"
#include "streaming/stream_session.hpp"
#include "streaming/streaming_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  if (size < 1) return 0;
  static const std::uint32_t kRates[] = {48000, 44100, 96000, 22050};
  static AudioState states[4];
  AudioState& state = states[data[0] % 4];
  if (!state.stream) {
    state.stream =
        std::make_unique<StreamSession>(std::make_unique<StreamReceiver>(kRates[data[0] % 4]));
  }
  SharedJitterBuffer jitter = state.stream->receiver()->jitter();

  std::size_t pos = 1;
  while (pos + 6 <= size) {
    const std::uint32_t seq = std::uint32_t{data[pos]} << 24 | std::uint32_t{data[pos + 1]} << 16 |
                              std::uint32_t{data[pos + 2]} << 8 | data[pos + 3];
    std::size_t len = std::size_t{data[pos + 4]} << 8 | data[pos + 5];
    pos += 6;
    if (len > size - pos) len = size - pos;
    stream_audio_in(state, seq, std::span<const std::uint8_t>(data + pos, len));
    pos += len;
    PoisonGuard g(jitter->mutex);
    if (jitter->buffer.size() > jitter->buffer.capacity()) __builtin_trap();
    while (auto p = jitter->buffer.pop()) {
      if (p->size() % 2 != 0) __builtin_trap();  // always whole stereo frames
    }
  }
  return 0;
}
