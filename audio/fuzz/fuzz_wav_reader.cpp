// Arbitrary bytes through the WAV reader: every input must end in samples or a reader error, never
// in a crash, a hang or an allocation the bytes cannot justify. The streaming paths the engine
// uses (seeking, integer reads, partial reads) and the peak reduction run over the same input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/wav.hpp"
#include "util/audio_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const sorvane::WavData d = sorvane::decode_wav_bytes(bytes);
    const std::size_t n = size ? data[0] % 64 : 0;
    (void)sorvane::compute_peaks(d, n);
    (void)sorvane::compute_channel_peaks(d, n);
  } catch (const sorvane::AudioError&) {
  }
  try {
    sorvane::WavReader r = sorvane::WavReader::from_bytes(bytes);
    std::vector<float> f(257);
    std::string err;
    r.read_f32_some(f, err);
    r.seek_frame(r.header().num_frames() / 2);
    std::vector<std::int32_t> i(129);
    if (r.spec().sample_format == sorvane::WavSampleFormat::Int) r.read_i32(i);
    float x;
    while (r.next_f32(x)) {
    }
  } catch (const sorvane::WavError&) {
  }
  return 0;
}
