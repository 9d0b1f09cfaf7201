// Conversion tasks for FLAC masters and WAV probes. (The Ogg Opus ones live in
// blocking_opus_tasks.cpp so that each links only what it runs.)
#include <fmt/format.h>

#include "codecs/blocking_pool.hpp"
#include "codecs/flac.hpp"
#include "util/audio_error.hpp"

namespace sorvane {

// An AudioError from the encoder reaches the waiting caller with its kind and detail, as no
// handler here rewrites it.
TaskFuture<void> blocking_encode_flac(std::filesystem::path wav_path,
                                      std::filesystem::path flac_path) {
  return BlockingPool::shared().spawn(
      [wav = std::move(wav_path), flac = std::move(flac_path)] { encode_wav_to_flac(wav, flac); });
}

TaskFuture<void> blocking_decode_flac(std::filesystem::path flac_path,
                                      std::filesystem::path wav_path) {
  // The paths are moved into the closure, which keeps them alive until a worker runs it.
  return BlockingPool::shared().spawn([flac = std::move(flac_path), wav = std::move(wav_path)] {
    try {
      decode_flac_to_wav(flac, wav);
    } catch (const AudioError& e) {
      // Only the text survives this change of type; code that needs the AudioError's kind cannot
      // get it from this task.
      throw std::runtime_error(fmt::format("FLAC decode: {}", e.what()));
    }
  });
}

// Success carries no value: get() simply returns. A failure bears the same prefix as
// blocking_decode_flac, so the text alone does not tell the two apart.
TaskFuture<void> blocking_check_flac(std::filesystem::path flac_path) {
  return BlockingPool::shared().spawn([flac = std::move(flac_path)] {
    try {
      check_flac_file(flac);
    } catch (const AudioError& e) {
      throw std::runtime_error(fmt::format("FLAC decode: {}", e.what()));
    }
  });
}

// The one task here with a result: the WavInfo is moved through the shared task state and handed
// out by get().
TaskFuture<WavInfo> blocking_probe_wav(std::filesystem::path wav_path, std::size_t bins) {
  return BlockingPool::shared().spawn(
      [wav = std::move(wav_path), bins] { return probe_wav_info(wav, bins); });
}

}  // namespace sorvane
