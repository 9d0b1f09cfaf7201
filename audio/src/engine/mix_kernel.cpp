#include "engine/mix_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sorvane {

namespace {

typedef float v8f __attribute__((vector_size(32)));
typedef std::int32_t v8i __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));

// Built twice where the compiler can: for AVX2 machines (without FMA, so that every product is
// rounded before it is added, as in the plain loop) and for the baseline, picked once at load
// time. The load-time resolver runs before ThreadSanitizer's runtime is up, so sanitizer builds
// keep the baseline only.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(_WIN32) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define SORVANE_MIX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SORVANE_MIX_CLONES
#endif

inline float raise(float peak, float v) {
  return std::max(peak, std::fabs(v));
}

}  // namespace

SORVANE_MIX_CLONES
void mix_frames_stereo(float* out, std::size_t i0, const float* src, std::size_t n,
                       std::uint16_t src_channels, const GainRamp& g, PeakPair& peak) noexcept {
  const float dl = g.target_l - g.start_l;
  const float dr = g.target_r - g.start_r;
  float* o = out + i0 * 2;
  v8f pk = {};
  std::size_t j = 0;
  if (n >= 4) {
    const v8f start = {g.start_l, g.start_r, g.start_l, g.start_r,
                       g.start_l, g.start_r, g.start_l, g.start_r};
    const v8f delta = {dl, dr, dl, dr, dl, dr, dl, dr};
    const v8f target = {g.target_l, g.target_r, g.target_l, g.target_r,
                        g.target_l, g.target_r, g.target_l, g.target_r};
    const float f0 = static_cast<float>(i0);
    v8f idx = {f0, f0, f0 + 1.0f, f0 + 1.0f, f0 + 2.0f, f0 + 2.0f, f0 + 3.0f, f0 + 3.0f};
    const float fr = g.frames;
    const v8f frames = {fr, fr, fr, fr, fr, fr, fr, fr};
    for (; j + 4 <= n; j += 4) {
      v8f s;
      if (src_channels == 2) {
        std::memcpy(&s, src + 2 * j, sizeof s);
      } else {
        v4f m;
        std::memcpy(&m, src + j, sizeof m);
        s = __builtin_shufflevector(m, m, 0, 0, 1, 1, 2, 2, 3, 3);
      }
      v8f gain = target;
      if (!g.steady) gain = start + delta * (idx / frames);
      const v8f x = s * gain;
      v8f acc;
      std::memcpy(&acc, o + 2 * j, sizeof acc);
      acc += x;
      std::memcpy(o + 2 * j, &acc, sizeof acc);
      // pk = pk < |x| ? |x| : pk, lane by lane: a NaN never compares greater, so never counts.
      const v8f a = (v8f)((v8i)x & 0x7fffffff);
      const v8i more = pk < a;
      pk = (v8f)(((v8i)a & more) | ((v8i)pk & ~more));
      idx += 4.0f;
    }
  }
  float pl = std::max(std::max(pk[0], pk[2]), std::max(pk[4], pk[6]));
  float pr = std::max(std::max(pk[1], pk[3]), std::max(pk[5], pk[7]));
  for (; j < n; ++j) {
    const float l = src[j * src_channels];
    const float r = src_channels > 1 ? src[j * src_channels + 1] : l;
    float gl = g.target_l, gr = g.target_r;
    if (!g.steady) {
      const float f = static_cast<float>(i0 + j) / g.frames;
      gl = g.start_l + dl * f;
      gr = g.start_r + dr * f;
    }
    const float xl = l * gl;
    const float xr = r * gr;
    o[2 * j] += xl;
    o[2 * j + 1] += xr;
    pl = raise(pl, xl);
    pr = raise(pr, xr);
  }
  peak.l = std::max(peak.l, pl);
  peak.r = std::max(peak.r, pr);
}

}  // namespace sorvane
