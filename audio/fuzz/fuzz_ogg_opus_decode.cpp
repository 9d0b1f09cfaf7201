// Arbitrary bytes through the Ogg Opus proxy decoder: every input must end in decoded audio or an
// AudioError, never in a crash, a hang or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/ogg_opus.hpp"
#include "util/audio_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto audio = sorvane::decode_ogg_opus_bytes(std::span<const std::uint8_t>(data, size));
    (void)audio;
  } catch (const sorvane::AudioError&) {
  }
  return 0;
}
