#include "util/portable_math.hpp"

#include <bit>
#include <limits>

#include "util/sat_cast.hpp"

namespace sorvane {

namespace {

// 2^k for k in [-1022, 1023], by its bits.
double pow2(int k) noexcept {
  return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// c[0] + c[1] z + ... + c[7] z^7 in Estrin's order (independent products side by side rather than
// one long chain; the order is fixed, so are the bits).
double poly7(double z, const double* c) noexcept {
  const double z2 = z * z;
  const double z4 = z2 * z2;
  const double lo = (c[0] + c[1] * z) + z2 * (c[2] + c[3] * z);
  const double hi = (c[4] + c[5] * z) + z2 * (c[6] + c[7] * z);
  return lo + z4 * hi;
}

// Taylor series, which on [0, pi/4] are within about 1e-17 of the functions after their last
// term, in powers of x^2.
double sin_near_zero(double x) noexcept {
  static constexpr double kC[8] = {
      -1.0 / 6.0,        1.0 / 120.0,        -1.0 / 5040.0,          1.0 / 362880.0,
      -1.0 / 39916800.0, 1.0 / 6227020800.0, -1.0 / 1307674368000.0, 1.0 / 355687428096000.0};
  const double z = x * x;
  return x + x * (z * poly7(z, kC));
}

double cos_near_zero(double x) noexcept {
  static constexpr double kC[8] = {-0.5,
                                   1.0 / 24.0,
                                   -1.0 / 720.0,
                                   1.0 / 40320.0,
                                   -1.0 / 3628800.0,
                                   1.0 / 479001600.0,
                                   -1.0 / 87178291200.0,
                                   1.0 / 20922789888000.0};
  const double z = x * x;
  return 1.0 + z * poly7(z, kC);
}

}  // namespace

double portable_exp(double x) noexcept {
  if (x != x) return x;
  if (x > 709.782712893384) return std::numeric_limits<double>::infinity();
  if (x < -745.1332191019412) return 0.0;
  // x = k ln 2 + r with |r| <= ln 2 / 2; ln 2 in two parts, the first with 32 significant bits so
  // that k times it is exact.
  constexpr double kInvLn2 = 1.44269504088896338700e+00;
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  const double scaled = x * kInvLn2;
  const int k = static_cast<int>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  const double kd = static_cast<double>(k);
  const double r = (x - kd * kLn2Hi) - kd * kLn2Lo;
  // e^r by its Taylor series to r^13 (the rest is below 1e-17 of it): 1 + r + r^2 (1/2! + ...).
  static constexpr double kC[12] = {1.0 / 2.0,        1.0 / 6.0,         1.0 / 24.0,
                                    1.0 / 120.0,      1.0 / 720.0,       1.0 / 5040.0,
                                    1.0 / 40320.0,    1.0 / 362880.0,    1.0 / 3628800.0,
                                    1.0 / 39916800.0, 1.0 / 479001600.0, 1.0 / 6227020800.0};
  const double r2 = r * r;
  const double lo = poly7(r, kC);
  const double hi = (kC[8] + kC[9] * r) + r2 * (kC[10] + kC[11] * r);
  const double r8 = (r2 * r2) * (r2 * r2);
  const double p = (1.0 + r) + r2 * (lo + r8 * hi);
  // Times 2^k in two steps, each factor a normal number; only the last may round (into the
  // subnormals).
  const int k1 = k / 2;
  return p * pow2(k1) * pow2(k - k1);
}

double sin_of_turns(std::uint64_t turns, std::uint64_t per_turn) noexcept {
  if (per_turn == 0) return 0.0;
  // The angle in eighths of a turn, whole ones (their last three bits the octant) and the rest
  // over per_turn: one division, in 32 bits where they fit (the click's always do).
  std::uint64_t whole, rest;
  if (turns < (1u << 28) && per_turn < (1u << 31)) {
    const std::uint32_t e = static_cast<std::uint32_t>(turns) * 8;
    const std::uint32_t p = static_cast<std::uint32_t>(per_turn);
    whole = e / p;
    rest = e % p;
  } else {
    whole = (turns % per_turn) * 8 / per_turn;
    rest = (turns % per_turn) * 8 % per_turn;
  }
  const std::uint64_t octant = whole % 8;
  // Within its quadrant the angle is a = rest / per_turn * pi/4 in an even octant and
  // pi/2 - (per_turn - rest) / per_turn * pi/4 in an odd one, so the series only ever see
  // [0, pi/4]; sin a and cos a swap in the odd octants, and the quadrant picks which one of them
  // the sine is and its sign.
  const bool odd_octant = octant % 2 != 0;
  const std::uint64_t part = odd_octant ? per_turn - rest : rest;
  constexpr double kQuarterPi = 7.85398163397448309616e-01;
  const double x = kQuarterPi * (static_cast<double>(part) / static_cast<double>(per_turn));
  const std::uint64_t quadrant = octant / 2;
  const bool cosine = odd_octant != (quadrant % 2 != 0);
  // At an odd multiple of pi/4 (an odd octant's start) sine and cosine are one value: one series
  // gives it, so that the quadrants stay mirror images to the bit.
  const double v = cosine && part != per_turn ? cos_near_zero(x) : sin_near_zero(x);
  if (v == 0.0) return 0.0;
  return quadrant >= 2 ? -v : v;
}

float db_to_gain(float db) noexcept {
  constexpr double kLn10 = 2.30258509299404568402e+00;
  return narrow_to_f32(portable_exp(static_cast<double>(db / 20.0f) * kLn10));
}

}  // namespace sorvane
