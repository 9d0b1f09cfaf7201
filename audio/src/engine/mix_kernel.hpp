#pragma once
// The output callback's inner loop: one track's frames, gained and added onto a stereo buffer,
// with the track's per-channel peaks. Vectorised (4 stereo frames a step; built for AVX2 machines
// and for the baseline, picked once at load), and to the bit what the plain per-frame loop gives:
// the same multiplications and additions in the same order for every sample, no fused
// multiply-add, and a peak that skips NaN and keeps infinity.
#include <cstddef>
#include <cstdint>

namespace sorvane {

// Gains across one buffer: buffer frame i gets start + (target - start) * (i / frames) on each
// channel; `steady` when start equals target on both (the gain is then the target itself).
struct GainRamp {
  float start_l = 0.0f, target_l = 0.0f;
  float start_r = 0.0f, target_r = 0.0f;
  float frames = 1.0f;  // the buffer's frame count as a float
  bool steady = true;
};

struct PeakPair {
  float l = 0.0f;
  float r = 0.0f;
};

// Adds `n` frames of `src` (`src_channels` = 1 or 2 samples a frame; a mono frame sounds on both
// sides) onto the stereo buffer `out` from buffer frame `i0` on, each times the gain of its buffer
// frame, and raises `peak` to the largest absolute gained sample per side (NaN never counts).
void mix_frames_stereo(float* out, std::size_t i0, const float* src, std::size_t n,
                       std::uint16_t src_channels, const GainRamp& g, PeakPair& peak) noexcept;

}  // namespace sorvane
