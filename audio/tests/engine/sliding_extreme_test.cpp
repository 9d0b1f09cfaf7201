#include "engine/sliding_extreme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace sorvane {
namespace {

// The window's extreme worked out the slow way: a scan of the last n values.
template <class Better>
std::vector<double> scanned(const std::vector<double>& xs, std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const std::size_t from = i + 1 >= n ? i + 1 - n : 0;
    out.push_back(*std::min_element(xs.begin() + static_cast<std::ptrdiff_t>(from),
                                    xs.begin() + static_cast<std::ptrdiff_t>(i) + 1, Better{}));
  }
  return out;
}

template <std::size_t N, class Better>
std::vector<double> pushed(const std::vector<double>& xs) {
  SlidingExtreme<N, Better> w;
  std::vector<double> out;
  for (double x : xs) out.push_back(w.push(x));
  EXPECT_EQ(w.count(), std::min(xs.size(), N));
  return out;
}

// Rising values leave the window from its front, falling ones replace the back; runs of equal
// values, and a ring that wraps many times over.
TEST(SlidingExtreme, MatchesAScanOfTheWindow) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coarse(0, 5);  // many equal values
  std::vector<std::pair<std::string, std::vector<double>>> cases;
  std::vector<double> rising, falling, zigzag, random;
  for (int i = 0; i < 60; ++i) {
    rising.push_back(i);
    falling.push_back(-i);
    zigzag.push_back(i % 2 ? i : -i);
  }
  for (int i = 0; i < 2000; ++i) random.push_back(coarse(rng));
  cases = {{"rising", rising}, {"falling", falling}, {"zigzag", zigzag}, {"random", random}};
  for (const auto& [name, xs] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ((pushed<1, std::less<double>>(xs)), scanned<std::less<double>>(xs, 1));
    EXPECT_EQ((pushed<5, std::less<double>>(xs)), scanned<std::less<double>>(xs, 5));
    EXPECT_EQ((pushed<5, std::greater<double>>(xs)), scanned<std::greater<double>>(xs, 5));
    EXPECT_EQ((pushed<500, std::less<double>>(xs)), scanned<std::less<double>>(xs, 500));
    EXPECT_EQ((pushed<500, std::greater<double>>(xs)), scanned<std::greater<double>>(xs, 500));
  }
}

}  // namespace
}  // namespace sorvane
