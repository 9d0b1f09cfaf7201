#pragma once
// A WAV file converted to another sample rate and written as a 32-bit float WAV, streaming from
// file to file in blocks (the file preset of Resampler). The output lines up with the source and
// keeps its duration: the converter's delay is removed and the output has
// ceil(frames * target / source rate) frames (1 s at 44.1 kHz gives 48,000 frames at 48 kHz).
// The import of a file at another rate than the project's uses it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "codecs/wav.hpp"

namespace sorvane {

// No converter can be made for the two rates (a rate of 0): "failed to create resampler".
class ResamplerSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WavResampleResult {
  std::uint64_t frames_in = 0;
  std::uint64_t frames_out = 0;
};

// Failures, each a std::runtime_error with the step's text:
//   the source cannot be opened or read: "failed to read WAV: {}" with the AudioError text of
//   read_wav_samples ("invalid WAV file: {}", "invalid WAV file: cannot read file: {}");
//   the output cannot be created: "failed to create WAV: {}"; written: "failed to write sample:
//   {}"; finalized: "failed to finalize WAV: {}"; no converter: ResamplerSetupError.
// A failure after the output was created removes it, so a failed conversion leaves no file.
// `on_start` (when given) runs once the source's header is read, with the source's format and
// frame count.
WavResampleResult resample_wav_file_to_f32(
    const std::filesystem::path& src, const std::filesystem::path& dst, std::uint32_t target_rate,
    const std::function<void(const WavSpec&, std::uint64_t frames)>& on_start = {});

}  // namespace sorvane
