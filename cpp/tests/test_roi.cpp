#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "octseg/roi.hpp"

using octseg::View3;

TEST(RowProfiles, MeansPerColumnBlockSkippingNaN) {
  // 1 frame, 2 rows, 4 columns, two blocks of two columns
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> src{1,   3,   10, nan,  //
                         nan, nan, 4,  8};
  std::vector<double> out(4, -1.0);
  octseg::row_profiles<float>(View3<const float>{src.data(), {1, 2, 4}, {8, 4, 1}}, 2,
                              View3<double>{out.data(), {1, 2, 2}, {4, 2, 1}});
  EXPECT_DOUBLE_EQ(out[0], 2.0);    // block 0, row 0
  EXPECT_TRUE(std::isnan(out[1]));  // block 0, row 1: only NaN
  EXPECT_DOUBLE_EQ(out[2], 10.0);   // block 1, row 0
  EXPECT_DOUBLE_EQ(out[3], 6.0);    // block 1, row 1
}

TEST(RowProfiles, UnevenBlocksCoverEveryColumn) {
  std::vector<uint8_t> src{1, 2, 3, 4, 5};  // 1 frame, 1 row, 5 columns
  std::vector<double> out(2, 0.0);
  octseg::row_profiles<uint8_t>(View3<const uint8_t>{src.data(), {1, 1, 5}, {5, 5, 1}}, 2,
                                View3<double>{out.data(), {1, 2, 1}, {2, 1, 1}});
  EXPECT_DOUBLE_EQ(out[0], 1.5);  // columns 0..1
  EXPECT_DOUBLE_EQ(out[1], 4.0);  // columns 2..4
}
