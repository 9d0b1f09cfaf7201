// Conversion tasks for Ogg Opus proxies.
#include <fmt/format.h>

#include "codecs/blocking_pool.hpp"
#include "codecs/ogg_opus.hpp"
#include "util/audio_error.hpp"

namespace sorvane {

namespace {
constexpr std::int32_t kProxyBitrate = 128000;
}

TaskFuture<void> blocking_encode_opus(std::filesystem::path wav_path,
                                      std::filesystem::path ogg_path) {
  // The closure owns both paths, since the caller may have returned long before a worker gets to
  // the task.
  return BlockingPool::shared().spawn([wav = std::move(wav_path), ogg = std::move(ogg_path)] {
    encode_wav_to_ogg_opus(wav, ogg, kProxyBitrate);
  });
}

// An AudioError is left to escape the task: the pool records its kind, detail and text, and get()
// throws it anew from those.
TaskFuture<void> blocking_decode_opus(std::filesystem::path ogg_path,
                                      std::filesystem::path wav_path, std::uint32_t target_rate) {
  return BlockingPool::shared().spawn(
      [ogg = std::move(ogg_path), wav = std::move(wav_path), target_rate] {
        decode_ogg_opus_to_wav(ogg, wav, target_rate);
      });
}

// Differs from blocking_decode_opus only in how an AudioError arrives; any other exception passes
// through untouched.
TaskFuture<void> blocking_decode_opus_msg(std::filesystem::path ogg_path,
                                          std::filesystem::path wav_path,
                                          std::uint32_t target_rate) {
  return BlockingPool::shared().spawn(
      [ogg = std::move(ogg_path), wav = std::move(wav_path), target_rate] {
        try {
          decode_ogg_opus_to_wav(ogg, wav, target_rate);
        } catch (const AudioError& e) {
          // Thrown as a plain runtime_error, so the waiting side gets the prefixed text but no
          // longer the error's kind or detail.
          throw std::runtime_error(fmt::format("Opus decode: {}", e.what()));
        }
      });
}

}  // namespace sorvane
