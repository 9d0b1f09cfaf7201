#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>

#include "util/os_error.hpp"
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
