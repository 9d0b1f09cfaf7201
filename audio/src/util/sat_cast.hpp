#pragma once
// Saturating float-to-integer conversion. A plain cast of NaN or of a value outside the target's
// range is undefined behaviour in C++; this maps NaN to 0 and clamps everything else.
#include <cmath>
#include <concepts>
#include <limits>

namespace sorvane {

template <std::integral To, std::floating_point From>
constexpr To sat_cast(From v) noexcept {
  if (std::isnan(v)) return 0;
  constexpr From lo = static_cast<From>(std::numeric_limits<To>::min());
  // max() may not be representable (e.g. int64 in double rounds up): compare against 2^bits.
  constexpr From hi_excl = static_cast<From>(std::numeric_limits<To>::max() / 2 + 1) * From(2);
  if (v <= lo) return std::numeric_limits<To>::min();
  if (v >= hi_excl) return std::numeric_limits<To>::max();
  return static_cast<To>(v);  // truncates toward zero, in range
}

// f64 -> f32 rounded to nearest, where an overflow becomes +/-inf explicitly rather than by an
// undefined cast. Values just beyond the largest float that still round to it give it (so that
// its shortest text, 3.4028235e38, reads back as itself).
constexpr float narrow_to_f32(double v) noexcept {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  constexpr double kRoundsToMax = 0x1.ffffffp127;  // the largest float plus half its last step
  if (v > kMax || v < -kMax) {
    const float big = (v < 0 ? -v : v) < kRoundsToMax ? std::numeric_limits<float>::max()
                                                      : std::numeric_limits<float>::infinity();
    return v < 0 ? -big : big;
  }
  return static_cast<float>(v);
}

}  // namespace sorvane
