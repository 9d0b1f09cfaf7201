#pragma once
// import_audio_file: a WAV file (by path, or as base64 text from the page) becomes a new take at
// the project's sample rate in the engine's recordings folder, loaded onto its track at frame 0.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records.hpp"
#include "codecs/blocking_pool.hpp"
#include "codecs/wav.hpp"

namespace sorvane {

struct AudioState;

// Strict RFC 4648 base64 (standard alphabet, "=" padding required, unused bits zero). Throws
// std::invalid_argument with the decoder's description ("Invalid byte 33, offset 4.").
std::vector<std::uint8_t> decode_base64(std::string_view text);

// Resamples interleaved audio to `target_rate` (the last partial converter chunk padded with
// silence, so the tail is kept) and writes it as a 32-bit float WAV. Throws
// "failed to create WAV: {}", "failed to write sample: {}", "failed to finalize WAV: {}"; a
// converter that cannot be made for the two rates throws ImportTaskFailed.
void resample_and_write_wav(const WavData& data, const std::filesystem::path& dest,
                            std::uint32_t target_rate);
// The conversion of resample_and_write_wav for a file, streamed from file to file (texts: "failed
// to read WAV: {}" with read_wav_samples' text, then those above); a failure leaves no file.
void resample_wav_file(const std::filesystem::path& src, const std::filesystem::path& dest,
                       std::uint32_t target_rate);

// A conversion task that ended without a result of its own (it comes back from the blocking
// pool as a BlockingTaskFailed with this text).
class ImportTaskFailed : public BlockingTaskFailed {
 public:
  using BlockingTaskFailed::BlockingTaskFailed;
};

struct ImportArgs {
  std::string track_id;
  std::optional<std::string> file_path;
  std::optional<std::string> file_bytes;
  std::uint32_t project_sample_rate = 0;
  std::optional<std::uint64_t> peak_bins;
};

ImportedTake import_audio_file(AudioState& state, const ImportArgs& args);

}  // namespace sorvane
