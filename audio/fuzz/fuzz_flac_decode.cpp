// Arbitrary bytes through the FLAC master decoder (metadata pre-parser, libFLAC, frame checks):
// every input must end in samples or an AudioError, never in a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/flac.hpp"
#include "util/audio_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto audio = sorvane::decode_flac_bytes(std::span<const std::uint8_t>(data, size));
    (void)audio;
  } catch (const sorvane::AudioError&) {
  }
  return 0;
}
