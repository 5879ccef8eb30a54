#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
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

// One column (K boundaries, 1 frame, 1 A-scan) put in order.
std::vector<float> ordered(std::vector<float> col, const std::vector<std::uint8_t>& derived) {
  const auto K = static_cast<std::ptrdiff_t>(col.size());
  octseg::order_boundaries(View3<float>{col.data(), {K, 1, 1}, {1, 1, 1}}, derived.data());
  return col;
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

TEST(OrderBoundaries, OrderedColumnsStayExactly) {
  const std::vector<float> col{10.25f, 10.25f, 13.1f, 20.0f, 20.0f, 31.7f};
  EXPECT_EQ(ordered(col, {0, 0, 0, 1, 0, 1}), col);
}

TEST(OrderBoundaries, CrossingMeasuredBoundariesMeetAtTheirMean) {
  EXPECT_EQ(ordered({5, 3, 8}, {0, 0, 0}), (std::vector<float>{4, 4, 8}));
  // pooled blocks join the block above when they still lie above it
  EXPECT_EQ(ordered({5, 3, 4, 1, 9, 2, 8, 10}, {0, 0, 0, 0, 0, 0, 0, 0}),
            (std::vector<float>{3.25f, 3.25f, 3.25f, 3.25f, 5.5f, 5.5f, 8, 10}));
}

TEST(OrderBoundaries, DerivedBoundariesYieldToMeasuredOnes) {
  // a derived boundary 3 rows below its upper neighbour, past the next one: it stops there
  EXPECT_EQ(ordered({40, 43, 41, 45}, {0, 1, 0, 1}), (std::vector<float>{40, 41, 41, 45}));
  // one above its upper neighbour rises to it; one between its neighbours stays
  EXPECT_EQ(ordered({40, 38, 41, 40.5f, 45}, {0, 1, 0, 1, 0}), (std::vector<float>{40, 40, 41, 41, 45}));
  EXPECT_EQ(ordered({40, 40.5f, 41}, {0, 1, 0}), (std::vector<float>{40, 40.5f, 41}));
  // derived boundaries next to each other keep their order too
  EXPECT_EQ(ordered({40, 44, 42, 50}, {0, 1, 1, 0}), (std::vector<float>{40, 44, 44, 50}));
}

TEST(OrderBoundaries, NonFiniteValuesTakeNoPart) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto out = ordered({12, nan, 10, nan, 9}, {0, 0, 0, 1, 0});
  EXPECT_TRUE(std::isnan(out[1]) && std::isnan(out[3]));
  EXPECT_FLOAT_EQ(out[0], 31.0f / 3.0f);
  EXPECT_FLOAT_EQ(out[2], 31.0f / 3.0f);
  EXPECT_FLOAT_EQ(out[4], 31.0f / 3.0f);
}

TEST(OrderBoundaries, RandomColumnsComeOutOrderedWithTheirMeasuredSumsKept) {
  // Property: every column of a random stack (frames x A-scans, with crossings, ties
  // and a derived boundary among the measured ones) comes out non-decreasing; the
  // isotonic regression keeps the sum of the measured rows, and an ordered column
  // is left as it was.
  constexpr std::ptrdiff_t K = 11, F = 7, C = 53;
  const std::vector<std::uint8_t> derived{0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0};
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> step(-6.0f, 12.0f);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<float> v(static_cast<std::size_t>(K * F * C));
    const View3<float> view{v.data(), {K, F, C}, {F * C, C, 1}};
    for (std::ptrdiff_t f = 0; f < F; ++f)
      for (std::ptrdiff_t c = 0; c < C; ++c) {
        float row = 100.0f;
        for (std::ptrdiff_t k = 0; k < K; ++k) view(k, f, c) = row += std::round(step(rng) * 2.0f) / 2.0f;
      }
    const std::vector<float> before = v;
    octseg::order_boundaries(view, derived.data());
    for (std::ptrdiff_t f = 0; f < F; ++f)
      for (std::ptrdiff_t c = 0; c < C; ++c) {
        double sum_in = 0.0, sum_out = 0.0;
        bool was_ordered = true;
        for (std::ptrdiff_t k = 0; k < K; ++k) {
          const auto i = static_cast<std::size_t>((k * F + f) * C + c);
          if (k > 0) {
            ASSERT_LE(view(k - 1, f, c), view(k, f, c)) << trial << " " << f << " " << c << " " << k;
            was_ordered = was_ordered && before[i - static_cast<std::size_t>(F * C)] <= before[i];
          }
          if (!derived[static_cast<std::size_t>(k)]) {
            sum_in += before[i];
            sum_out += view(k, f, c);
          }
        }
        EXPECT_NEAR(sum_in, sum_out, 1e-3);
        if (!was_ordered) continue;
        for (std::ptrdiff_t k = 0; k < K; ++k)
          EXPECT_EQ(view(k, f, c), before[static_cast<std::size_t>((k * F + f) * C + c)]);
      }
  }
}
