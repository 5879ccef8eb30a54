/*
 * Checks rescale_unit, which maps samples from a window [low, high] linearly onto [0, 1] as
 * floats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "octseg/levels.hpp"

using octseg::View3;

TEST(RescaleUnit, MapsWindowLinearlyAndClips) {
  std::vector<uint16_t> src{0, 100, 150, 200, 300};
  std::vector<float> out(5);
  // 150 lies halfway through 100 to 200; values outside the window clip to 0 or 1.
  octseg::rescale_unit<uint16_t>(View3<const uint16_t>{src.data(), {1, 1, 5}, {5, 5, 1}}, 100.0, 200.0,
                                 View3<float>{out.data(), {1, 1, 5}, {5, 5, 1}});
  const std::vector<float> want{0.0f, 0.0f, 0.5f, 1.0f, 1.0f};
  EXPECT_EQ(out, want);
}

TEST(RescaleUnit, EmptyWindowIsAStepAndNaNGivesZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> src{1.0, 2.0, 3.0, nan};
  std::vector<float> out(4);
  // When low equals high, only values above 2 give 1; 2 itself and NaN give 0.
  octseg::rescale_unit<double>(View3<const double>{src.data(), {1, 2, 2}, {4, 2, 1}}, 2.0, 2.0,
                               View3<float>{out.data(), {1, 2, 2}, {4, 2, 1}});
  const std::vector<float> want{0.0f, 0.0f, 1.0f, 0.0f};
  EXPECT_EQ(out, want);
}
