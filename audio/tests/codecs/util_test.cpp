#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>

#include "util/os_error.hpp"
#include "util/portable_math.hpp"
#include "util/sat_cast.hpp"
#include "util/uuid.hpp"

using sorvane::sat_cast;

TEST(SatCast, ClampsAndMapsNanToZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(sat_cast<std::int32_t>(nan), 0);
  EXPECT_EQ(sat_cast<std::int32_t>(inf), INT32_MAX);
  EXPECT_EQ(sat_cast<std::int32_t>(-inf), INT32_MIN);
  EXPECT_EQ(sat_cast<std::int32_t>(3e9f), INT32_MAX);
  EXPECT_EQ(sat_cast<std::int32_t>(-2.7f), -2);
  EXPECT_EQ(sat_cast<std::uint64_t>(-1.0), 0u);
  EXPECT_EQ(sat_cast<std::uint64_t>(1e30), UINT64_MAX);
  EXPECT_EQ(sat_cast<std::int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(sat_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(sat_cast<std::uint8_t>(256.0), 255);
}

TEST(OsError, RustStyleText) {
  EXPECT_EQ(sorvane::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Uuid, V4HasVersionAndVariant) {
  auto u = sorvane::Uuid::new_v4();
  auto s = u.to_string();
  ASSERT_EQ(s.size(), 36u);
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
  EXPECT_NE(u, sorvane::Uuid::new_v4());
}

// The sound's own exp and sine against the C library's (close, not bit for bit: the C library's
// last bits are what they replace), and the values they must give exactly.
TEST(PortableMath, ExpSineAndGainAgreeWithTheLibraryAndAreExactWhereTheyMustBe) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double x = -744.0; x < 709.7; x += 0.37) {
    const double want = std::exp(x);
    const double rel = want < 0x1p-1022 ? 0x1p-1074 / want : 0x1p-51;  // subnormals lose bits
    ASSERT_NEAR(sorvane::portable_exp(x), want, want * rel) << x;
  }
  EXPECT_EQ(sorvane::portable_exp(0.0), 1.0);
  EXPECT_EQ(sorvane::portable_exp(inf), inf);
  EXPECT_EQ(sorvane::portable_exp(710.0), inf);
  EXPECT_EQ(sorvane::portable_exp(-inf), 0.0);
  EXPECT_EQ(sorvane::portable_exp(-746.0), 0.0);
  EXPECT_TRUE(std::isnan(sorvane::portable_exp(std::nan(""))));

  // Whole, half and quarter turns exactly, the sign of every quadrant, and odd symmetry to the
  // bit, at an even count per turn and at one not divisible by 4.
  for (std::uint64_t per : {48000u, 44100u, 1003u}) {
    EXPECT_EQ(sorvane::sin_of_turns(0, per), 0.0) << per;
    EXPECT_EQ(sorvane::sin_of_turns(per, per), 0.0) << per;
    EXPECT_EQ(sorvane::sin_of_turns(7 * per, per), 0.0) << per;
    if (per % 2 == 0) {
      EXPECT_EQ(sorvane::sin_of_turns(per / 2, per), 0.0) << per;
    }
    if (per % 4 == 0) {
      EXPECT_EQ(sorvane::sin_of_turns(per / 4, per), 1.0) << per;
      EXPECT_EQ(sorvane::sin_of_turns(3 * per / 4, per), -1.0) << per;
    }
    for (std::uint64_t t = 1; t < per; ++t) {
      const double v = sorvane::sin_of_turns(t, per);
      ASSERT_EQ(sorvane::sin_of_turns(per - t, per), -v) << t << "/" << per;
      ASSERT_EQ(sorvane::sin_of_turns(t + 3 * per, per), v) << t << "/" << per;
      // The reference angle in long double, whose rounding stays well below a double's step.
      const long double angle = 2.0L * 3.141592653589793238462643383279502884L *
                                static_cast<long double>(t) / static_cast<long double>(per);
      ASSERT_NEAR(v, static_cast<double>(std::sin(angle)), 0x1p-52) << t << "/" << per;
    }
  }
  EXPECT_EQ(sorvane::sin_of_turns(5, 0), 0.0);

  // A trim's whole range: within one step of a float of 10^(dB/20), and 0 dB is exactly 1.
  for (float db = -6.0f; db <= 12.0f; db += 0.01f) {
    const float want = static_cast<float>(std::pow(10.0, static_cast<double>(db / 20.0f)));
    const float got = sorvane::db_to_gain(db);
    ASSERT_LE(std::fabs(got - want), std::nextafter(want, 100.0f) - want) << db;
  }
  EXPECT_EQ(sorvane::db_to_gain(0.0f), 1.0f);
  EXPECT_EQ(sorvane::db_to_gain(1000.0f), std::numeric_limits<float>::infinity());
}
