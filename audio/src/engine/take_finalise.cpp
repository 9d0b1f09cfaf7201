/*
 * Finds where a stopped capture belongs on the beat grid and turns its float samples into a
 * finished WAV file. place_take is pure arithmetic: it yields either frames to drop or silence to
 * put in front, and write_take_wav takes those two numbers, in frames. The file step works in
 * fixed blocks, so its memory use does not grow with the take.
 */
#include "engine/take_finalise.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <thread>
#include <vector>

#include "codecs/wav.hpp"
#include "engine/capture_file.hpp"
#include "engine/engine.hpp"
#include "engine/take_capture.hpp"
#include "util/audio_error.hpp"
#include "util/sat_cast.hpp"

namespace sorvane {

namespace {

std::int64_t to_signed(std::uint64_t v) noexcept {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    // Overflow needs operands of opposite sign, so the sign of b alone tells which end was passed.
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

}  // namespace

TakePlacement place_take(std::uint64_t rec_start, std::uint64_t latency_total, std::uint32_t bpm,
                         std::uint32_t sample_rate, std::uint64_t frames) noexcept {
  TakePlacement p;
  // A tempo of 0 counts as one beat per second, which avoids the division by zero. 120 bpm at
  // 48000 Hz gives 24000 frames.
  p.frames_per_beat = bpm == 0 ? sample_rate
                               : sat_cast<std::uint64_t>(static_cast<double>(sample_rate) * 60.0 /
                                                         static_cast<double>(bpm));
  if (p.frames_per_beat > 0) {
    p.beat = sat_cast<std::uint64_t>(
        std::round(static_cast<double>(rec_start) / static_cast<double>(p.frames_per_beat)));
    std::uint64_t snapped;
    if (__builtin_mul_overflow(p.frames_per_beat, p.beat, &snapped)) {
      snapped = std::numeric_limits<std::uint64_t>::max();
    }
    p.snapped = snapped;
  }
  p.beat_adjust = sat_sub(to_signed(rec_start), to_signed(p.snapped));
  // With 24000 frames per beat and a latency of 1000, a start at 47000 snaps to 48000 and 2000
  // frames are trimmed. A start at 50000 also snaps to 48000, but trim comes out as -1000 and 1000
  // frames of silence lead instead.
  const std::int64_t trim = sat_sub(to_signed(latency_total), p.beat_adjust);
  p.trim = trim <= 0 ? 0 : std::min(static_cast<std::uint64_t>(trim), frames);
  // Started after the beat by more than the latency: the take begins before its audio.
  p.lead_silence = trim < 0 && frames > 0 ? static_cast<std::uint64_t>(-(trim + 1)) + 1 : 0;
  // Adding 1 before the negation above keeps the smallest int64 from overflowing. p.trim is capped
  // at frames, so this subtraction cannot wrap.
  p.final_frames = p.lead_silence + (frames - p.trim);
  return p;
}

std::filesystem::path write_take_wav(const TakeCapture& capture, std::uint64_t trim,
                                     std::uint64_t lead_silence) {
  WavSpec spec;
  spec.channels = capture.channels;
  spec.sample_rate = capture.sample_rate;
  spec.bits_per_sample = 24;
  spec.sample_format = WavSampleFormat::Int;
  std::optional<WavWriter> writer;
  try {
    writer.emplace(WavWriter::create(capture.path, spec));
  } catch (const std::exception& e) {
    throw AudioError::other(fmt::format("failed to create WAV: {}", e.what()));
  }
  try {
    constexpr std::size_t kChunk = 16384;
    const std::vector<std::int32_t> zeros(kChunk, 0);
    std::uint64_t silent = lead_silence * capture.channels;
    while (silent > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(silent, kChunk));
      writer->write_i32(std::span<const std::int32_t>(zeros.data(), n));
      silent -= n;
    }
    // capture.samples counts interleaved samples, hence the channel factor. A trim past the end
    // leaves nothing to read, and the capture file is then not opened.
    const std::uint64_t from = std::min<std::uint64_t>(trim * capture.channels, capture.samples);
    std::uint64_t rest = capture.samples - from;
    if (rest > 0) {
      CaptureFileReader reader(capture.capture_path, from);
      std::vector<float> block(kChunk);
      while (rest > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(rest, kChunk));
        const std::size_t n = reader.read(block.data(), want);
        // Without this a short capture file would loop for ever, as rest would stop falling.
        if (n == 0) throw std::runtime_error("capture file ended early");
        writer->write_f32_as_i24(std::span<const float>(block.data(), n));
        rest -= n;
      }
    }
  } catch (const std::exception& e) {
    throw AudioError::other(fmt::format("WAV write error: {}", e.what()));
  }
  try {
    writer->finalize();
  } catch (const std::exception& e) {
    throw AudioError::other(fmt::format("WAV finalize error: {}", e.what()));
  }
  return capture.path;
}

}  // namespace sorvane
