// Arbitrary bytes through the Ogg Opus proxy decoder: every input must end in decoded audio or an
// AudioError, never in a crash, a hang or an unbounded allocation. The pages are given valid
// checksums first, so the packet and Opus layers see the mutations.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/ogg_opus.hpp"
#include "ogg_reseal.hpp"
#include "util/audio_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  sorvane::fuzz::reseal_ogg_pages(bytes);
  try {
    auto audio = sorvane::decode_ogg_opus_bytes(bytes);
    (void)audio;
  } catch (const sorvane::AudioError&) {
  }
  return 0;
}
