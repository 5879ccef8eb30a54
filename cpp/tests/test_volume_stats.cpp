/*
 * Tests that octseg::value_range returns a 3-D view's minimum and maximum as doubles. The cases
 * cover contiguous integers, NaN skipping in floats, all-NaN input giving NaN for both bounds, and
 * strided reads; the helper builds contiguous row-major views over vectors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "octseg/volume_stats.hpp"

using octseg::View3;

namespace {
template <typename T>
View3<const T> view_of(const std::vector<T>& v, std::ptrdiff_t f, std::ptrdiff_t r, std::ptrdiff_t c) {
  // Strides {r*c, c, 1} lay elements out row-major with no gaps; for 2x3x4 they are {12, 4, 1}.
  return View3<const T>{v.data(), {f, r, c}, {r * c, c, 1}};
}
}  // namespace

TEST(ValueRange, Uint8Contiguous) {
  std::vector<uint8_t> a(2 * 3 * 4, 7);
  a[5] = 2;
  a[17] = 250;
  auto [lo, hi] = octseg::value_range(view_of(a, 2, 3, 4));
  EXPECT_EQ(lo, 2.0);
  EXPECT_EQ(hi, 250.0);
}

TEST(ValueRange, FloatSkipsNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> a{nan, -1.5f, 3.25f, nan};
  auto [lo, hi] = octseg::value_range(view_of(a, 1, 2, 2));
  EXPECT_EQ(lo, -1.5);
  EXPECT_EQ(hi, 3.25);
}

TEST(ValueRange, AllNaNGivesNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> a{nan, nan};
  auto [lo, hi] = octseg::value_range(view_of(a, 1, 1, 2));
  EXPECT_TRUE(std::isnan(lo));
  EXPECT_TRUE(std::isnan(hi));
}

TEST(ValueRange, StridedViewReadsOnlyViewedElements) {
  // A 2x2x2 view taking every second column of a 2x2x4 buffer.
  std::vector<uint16_t> a{1, 100, 2, 100, 3, 100, 4, 100, 5, 100, 6, 100, 7, 100, 8, 100};
  // The column stride of 2 reads only even buffer indices, so none of the 100s are reached.
  View3<const uint16_t> v{a.data(), {2, 2, 2}, {8, 4, 2}};
  auto [lo, hi] = octseg::value_range(v);
  EXPECT_EQ(lo, 1.0);
  EXPECT_EQ(hi, 8.0);
}
