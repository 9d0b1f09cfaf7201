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

// f64 -> f32 where an overflow becomes +/-inf explicitly rather than by an undefined cast.
constexpr float narrow_to_f32(double v) noexcept {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v > static_cast<double>(std::numeric_limits<float>::max()))
    return std::numeric_limits<float>::infinity();
  if (v < -static_cast<double>(std::numeric_limits<float>::max()))
    return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace sorvane
