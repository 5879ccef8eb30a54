/*
 * Tests project_slab, which reduces each frame-column A-scan between its upper and lower row
 * bounds, both inclusive, to one float by mean, max, min or sum. NaN samples are skipped, and a
 * slab with no other value yields NaN. The test volume has 2 frames, 4 rows and 3 columns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "octseg/enface.hpp"

using octseg::Projection;
using octseg::View2;
using octseg::View3;

namespace {
// 2 frames, 4 rows, 3 columns; value = 100 f + 10 r + c
std::vector<int16_t> volume() {
  std::vector<int16_t> v(24);
  for (int f = 0; f < 2; ++f)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 3; ++c)
        v[static_cast<std::size_t>((f * 4 + r) * 3 + c)] = static_cast<int16_t>(100 * f + 10 * r + c);
  return v;
}
std::vector<float> project(const std::vector<int16_t>& v, const std::vector<int32_t>& up,
                           const std::vector<int32_t>& lo, Projection mode) {
  // Filling with -1 makes any cell left unwritten show up in the comparison.
  std::vector<float> out(6, -1.0f);
  octseg::project_slab<int16_t>(
      View3<const int16_t>{v.data(), {2, 4, 3}, {12, 3, 1}}, View2<const int32_t>{up.data(), {2, 3}, {3, 1}},
      View2<const int32_t>{lo.data(), {2, 3}, {3, 1}}, mode, View2<float>{out.data(), {2, 3}, {3, 1}});
  return out;
}
}  // namespace

TEST(ProjectSlab, ModesOverInclusiveRowRanges) {
  const auto v = volume();
  const std::vector<int32_t> up{0, 1, 3, 0, 2, 2};
  // Column (0,0) spans rows 0..3, values 0, 10, 20, 30: mean 15, max 30, min 0, sum 60; column
  // (1,1) spans rows 2..3, values 121 and 131: mean 126.
  const std::vector<int32_t> lo{3, 2, 3, 0, 3, 2};
  const auto mean = project(v, up, lo, Projection::Mean);
  const std::vector<float> want_mean{15, 16, 32, 100, 126, 122};
  EXPECT_EQ(mean, want_mean);
  const auto mx = project(v, up, lo, Projection::Max);
  const std::vector<float> want_max{30, 21, 32, 100, 131, 122};
  EXPECT_EQ(mx, want_max);
  const auto mn = project(v, up, lo, Projection::Min);
  const std::vector<float> want_min{0, 11, 32, 100, 121, 122};
  EXPECT_EQ(mn, want_min);
  const auto sum = project(v, up, lo, Projection::Sum);
  const std::vector<float> want_sum{60, 32, 32, 100, 252, 122};
  EXPECT_EQ(sum, want_sum);
}

TEST(ProjectSlab, NaNIsSkippedAndAnAllNaNSlabGivesNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v{nan, 2, nan, 4};  // 1 frame, 2 rows, 2 columns
  // Column 0 holds only NaN and must give NaN; column 1 holds 2 and 4 and gives a mean of 3.
  const std::vector<int32_t> up{0, 0}, lo{1, 1};
  std::vector<float> out(2);
  octseg::project_slab<float>(
      View3<const float>{v.data(), {1, 2, 2}, {4, 2, 1}}, View2<const int32_t>{up.data(), {1, 2}, {2, 1}},
      View2<const int32_t>{lo.data(), {1, 2}, {2, 1}}, Projection::Mean, View2<float>{out.data(), {1, 2}, {2, 1}});
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[1], 3.0f);
}
