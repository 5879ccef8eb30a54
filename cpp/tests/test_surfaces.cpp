#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "octseg/surfaces.hpp"

using octseg::View3;

namespace {
std::vector<float> extract(const std::vector<std::uint8_t>& lab, int F, int R, int C, int n, int start = 3) {
  std::vector<float> out(static_cast<std::size_t>(F * n * C), -7.0f);
  View3<const std::uint8_t> s{lab.data(), {F, R, C}, {R * C, C, 1}};
  View3<float> d{out.data(), {F, n, C}, {n * C, C, 1}};
  octseg::extract_surfaces<std::uint8_t>(s, n, start, d);
  return out;
}
}  // namespace

TEST(ExtractSurfaces, TopEdgesAndBottomOfDeepestLayer) {
  // one A-scan: rows 0..6 = 0 3 3 4 4 5 0; n = 6 -> surfaces 0..5
  auto s = extract({0, 3, 3, 4, 4, 5, 0}, 1, 7, 1, 6);
  EXPECT_EQ(s, (std::vector<float>{1, 1, 1, 3, 5, 6}));
}

TEST(ExtractSurfaces, AbsentLayersCollapseAndFluidIsIgnored) {
  EXPECT_EQ(extract({0, 3, 3, 5, 5, 0, 0}, 1, 7, 1, 6), (std::vector<float>{1, 1, 1, 3, 3, 5}));
  EXPECT_EQ(extract({0, 3, 1, 4, 2, 5, 0}, 1, 7, 1, 6), (std::vector<float>{1, 1, 1, 3, 5, 6}));
  EXPECT_EQ(extract({0, 3, 3, 4, 4, 0, 0}, 1, 7, 1, 6), (std::vector<float>{1, 1, 1, 3, 5, 5}));
}

TEST(ExtractSurfaces, LabelsAboveRangeCountAsDeepest) {
  EXPECT_EQ(extract({0, 3, 9, 9, 0}, 1, 5, 1, 5), (std::vector<float>{1, 1, 1, 2, 4}));
}

TEST(ExtractSurfaces, EmptyColumnsInterpolateAcrossTheFrame) {
  // 1 frame, 4 rows, 4 A-scans (row-major): only A-scans 0 and 3 hold layer 3.
  std::vector<std::uint8_t> lab(16, 0);
  lab[0 * 4 + 0] = 3;                 // A-scan 0: rows 0..0
  lab[2 * 4 + 3] = 3;                 // A-scan 3: rows 2..2
  auto s = extract(lab, 1, 4, 4, 4);  // surfaces 0..3; 2 = top of layer 3, 3 = its bottom
  const float* top = s.data() + 2 * 4;
  EXPECT_FLOAT_EQ(top[0], 0.0f);
  EXPECT_FLOAT_EQ(top[1], 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(top[2], 4.0f / 3.0f);
  EXPECT_FLOAT_EQ(top[3], 2.0f);
  auto empty = extract(std::vector<std::uint8_t>(16, 0), 1, 4, 4, 4);
  for (float v : empty) EXPECT_EQ(v, 0.0f);
}
