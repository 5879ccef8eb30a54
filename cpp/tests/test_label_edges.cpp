#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "octseg/label_edges.hpp"

using octseg::View3;

TEST(LabelBoundaries, TopEdgesAndBottomEdgeOfLastLabel) {
  // one frame, 8 rows, 2 columns. Column 0: 0 0 3 3 4 1 5 0 (a fluid voxel inside layer 4);
  // column 1 has no label 5.
  const std::vector<uint8_t> col0{0, 0, 3, 3, 4, 1, 5, 0};
  const std::vector<uint8_t> col1{0, 3, 4, 4, 4, 0, 0, 0};
  std::vector<uint8_t> lab(16);
  for (std::size_t r = 0; r < 8; ++r) {
    lab[r * 2] = col0[r];
    lab[r * 2 + 1] = col1[r];
  }
  // labels 3..5: n = 3, out has 4 planes
  std::vector<int32_t> out(4 * 2, 99);
  octseg::label_boundaries(View3<const uint8_t>{lab.data(), {1, 8, 2}, {16, 2, 1}}, 3, 5,
                           View3<int32_t>{out.data(), {4, 1, 2}, {2, 2, 1}});
  EXPECT_EQ(out[0], 2);  // label >= 3
  EXPECT_EQ(out[2], 4);  // label >= 4
  EXPECT_EQ(out[4], 6);  // label >= 5
  EXPECT_EQ(out[6], 7);  // one past the last label-5 row
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[3], 2);
  EXPECT_EQ(out[5], -1);
  EXPECT_EQ(out[7], -1);
}
