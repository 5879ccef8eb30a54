/*
 * Checks largest_component_3d, which keeps only the biggest face-connected (6-neighbour) component
 * of a binary volume and returns its voxel count, against a flood-fill reference on random masks.
 * Further cases check that voxels touching only diagonally stay apart and cover the empty mask and
 * equal-size ties. The cv and mv helpers wrap contiguous vectors as frame, row and column views.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "octseg/components.hpp"

using octseg::View3;

namespace {
View3<const std::uint8_t> cv(const std::vector<std::uint8_t>& v, std::ptrdiff_t f, std::ptrdiff_t r, std::ptrdiff_t c) {
  // Strides {r*c, c, 1} put element (f, r, c) at flat index (f*R + r)*C + c, the same layout the
  // reference decodes.
  return {v.data(), {f, r, c}, {r * c, c, 1}};
}
View3<std::uint8_t> mv(std::vector<std::uint8_t>& v, std::ptrdiff_t f, std::ptrdiff_t r, std::ptrdiff_t c) {
  return {v.data(), {f, r, c}, {r * c, c, 1}};
}

// Reference: flood fill with 6-connectivity.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& m, int F, int R, int C) {
  std::vector<int> lab(m.size(), 0);
  // Labels start at 1, so a label of 0 marks a voxel not yet visited.
  int best = 0, best_size = 0, next = 0;
  for (int s = 0; s < F * R * C; ++s) {
    if (!m[static_cast<std::size_t>(s)] || lab[static_cast<std::size_t>(s)]) continue;
    ++next;
    int size = 0;
    std::vector<int> stack{s};
    // Labelling a voxel when it is pushed rather than when it is popped stops it from entering the
    // stack twice.
    lab[static_cast<std::size_t>(s)] = next;
    while (!stack.empty()) {
      const int v = stack.back();
      stack.pop_back();
      ++size;
      // Decodes the flat index; with R=13 and C=19, v=300 gives f=1, r=(300/19)%13=2 and
      // c=300%19=15, and 247+38+15 rebuilds 300.
      const int f = v / (R * C), r = (v / C) % R, c = v % C;
      const int nb[6][3] = {{f - 1, r, c}, {f + 1, r, c}, {f, r - 1, c}, {f, r + 1, c}, {f, r, c - 1}, {f, r, c + 1}};
      for (auto& n : nb) {
        if (n[0] < 0 || n[0] >= F || n[1] < 0 || n[1] >= R || n[2] < 0 || n[2] >= C) continue;
        const int u = (n[0] * R + n[1]) * C + n[2];
        if (m[static_cast<std::size_t>(u)] && !lab[static_cast<std::size_t>(u)]) {
          lab[static_cast<std::size_t>(u)] = next;
          stack.push_back(u);
        }
      }
    }
    // Strict > keeps the first component found in scan order when sizes tie, which the tie test
    // expects of the library too.
    if (size > best_size) {
      best_size = size;
      best = next;
    }
  }
  std::vector<std::uint8_t> out(m.size());
  // When the mask is empty, best stays 0 and every output voxel becomes 0.
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = best && lab[i] == best;
  return out;
}
}  // namespace

TEST(LargestComponent, MatchesFloodFillOnRandomMasks) {
  std::mt19937 rng(7);
  // One generator runs across all densities, so each density gets a different mask while the whole
  // run stays reproducible from seed 7.
  for (double density : {0.15, 0.3, 0.45, 0.6}) {
    const int F = 7, R = 13, C = 19;
    std::bernoulli_distribution on(density);
    std::vector<std::uint8_t> m(F * R * C), out(m.size());
    for (auto& v : m) v = on(rng);
    const auto n = octseg::largest_component_3d<std::uint8_t>(cv(m, F, R, C), mv(out, F, R, C));
    const auto ref = reference(m, F, R, C);
    EXPECT_EQ(out, ref) << "density " << density;
    std::int64_t count = 0;
    for (auto v : ref) count += v;
    // The return value must equal the voxel count of the kept component.
    EXPECT_EQ(n, count);
  }
}

TEST(LargestComponent, DiagonalVoxelsAreNotConnected) {
  std::vector<std::uint8_t> m{1, 0, 0, 1, /*frame 2*/ 0, 0, 1, 1}, out(8);
  // frame 0: (0,0) and (1,1) diagonal -> separate; frame 1: (1,0),(1,1) joins (1,1) of frame 0
  octseg::largest_component_3d<std::uint8_t>(cv(m, 2, 2, 2), mv(out, 2, 2, 2));
  // Only flat indices 3, 6 and 7 survive, which is the three-voxel component; the lone voxel at
  // index 0 is dropped.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 1, 1}));
}

TEST(LargestComponent, EmptyMaskAndTies) {
  // Filling the output with 9 shows that every voxel is overwritten, including those set to 0.
  std::vector<std::uint8_t> m(12, 0), out(12, 9);
  EXPECT_EQ(octseg::largest_component_3d<std::uint8_t>(cv(m, 1, 3, 4), mv(out, 1, 3, 4)), 0);
  EXPECT_EQ(out, std::vector<std::uint8_t>(12, 0));
  m[0] = m[1] = 1;    // first pair
  // Indices 0,1 and 10,11 are two separate pairs in a 3x4 frame; the pair found first in scan
  // order must win the tie.
  m[10] = m[11] = 1;  // second pair of the same size
  octseg::largest_component_3d<std::uint8_t>(cv(m, 1, 3, 4), mv(out, 1, 3, 4));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[11], 0);
}
