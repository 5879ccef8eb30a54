/*
 * These tests cover the resampling helpers: per-axis index and weight maps, 3-D resizing in
 * nearest or linear order, undoing a per-A-scan row shift, and rounding a size to a power-of-two
 * multiple. The views are indexed frame, row, column. cview and ccview wrap a contiguous vector as
 * a row-major block with strides (rows*cols, cols, 1). The strided test instead builds its own
 * view to show that resize3d reads through the strides it is given.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "octseg/resample.hpp"

using octseg::ResizeOrder;
using octseg::View2;
using octseg::View3;

namespace {
// Writable view over v. The vector must hold at least f*r*c elements.
template <typename T>
View3<T> cview(std::vector<T>& v, std::ptrdiff_t f, std::ptrdiff_t r, std::ptrdiff_t c) {
  return View3<T>{v.data(), {f, r, c}, {r * c, c, 1}};
}
template <typename T>
View3<const T> ccview(const std::vector<T>& v, std::ptrdiff_t f, std::ptrdiff_t r, std::ptrdiff_t c) {
  return View3<const T>{v.data(), {f, r, c}, {r * c, c, 1}};
}
}  // namespace

TEST(AxisMap, HalfPixelCentres) {
  // With half-pixel centres, output i sits at source (i+0.5)*in/out-0.5. For 4 to 2 that gives 0.5
  // and 2.5, each split half and half between lo and lo+1.
  auto m = octseg::make_axis_map(4, 2, ResizeOrder::Linear);  // centres 0.5 and 2.5
  EXPECT_EQ(m.lo[0], 0);
  EXPECT_FLOAT_EQ(m.w[0], 0.5f);
  EXPECT_EQ(m.lo[1], 2);
  EXPECT_FLOAT_EQ(m.w[1], 0.5f);
  auto n = octseg::make_axis_map(2, 4, ResizeOrder::Nearest);
  EXPECT_EQ((std::vector<std::ptrdiff_t>(n.lo.begin(), n.lo.end())), (std::vector<std::ptrdiff_t>{0, 0, 1, 1}));
  auto same = octseg::make_axis_map(3, 3, ResizeOrder::Linear);
  // For an equal size the last output falls exactly on source 2 with weight 0, so it never reads
  // past the end.
  EXPECT_EQ(same.lo[2], 2);
  EXPECT_FLOAT_EQ(same.w[2], 0.0f);
}

TEST(Resize3d, LinearHalvesColumnsByAveragingPairs) {
  // Each output column is the mean of a neighbouring pair: (0+2)/2=1, (4+6)/2=5, (10+20)/2=15,
  // (30+40)/2=35.
  std::vector<float> src{0, 2, 4, 6, 10, 20, 30, 40};  // 1 x 2 x 4
  std::vector<float> dst(4);
  octseg::resize3d<float>(ccview(src, 1, 2, 4), cview(dst, 1, 2, 2), ResizeOrder::Linear);
  EXPECT_EQ(dst, (std::vector<float>{1, 5, 15, 35}));
}

TEST(Resize3d, NearestKeepsLabelsAndIntegerLinearRounds) {
  std::vector<std::uint8_t> lab{1, 2, 3};
  std::vector<std::uint8_t> out(6);
  octseg::resize3d<std::uint8_t>(ccview(lab, 1, 1, 3), cview(out, 1, 1, 6), ResizeOrder::Nearest);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 1, 2, 2, 3, 3}));
  std::vector<std::uint8_t> a{0, 255}, b(1);
  octseg::resize3d<std::uint8_t>(ccview(a, 1, 1, 2), cview(b, 1, 1, 1), ResizeOrder::Linear);
  EXPECT_EQ(b[0], 128);  // 127.5 rounds to even? nearbyint -> 128
}

TEST(Resize3d, FramesAndStridedSource) {
  // 3 frames of 1 x 1 read through a stride of 2 elements; 3 -> 1 frame (centre) and 3 -> 5.
  std::vector<double> src{1, -1, 2, -1, 3, -1};
  // A frame stride of 2 skips the -1 fillers, so the frames read are 1, 2 and 3.
  View3<const double> s{src.data(), {3, 1, 1}, {2, 1, 1}};
  std::vector<double> one(1), five(5);
  octseg::resize3d<double>(s, cview(one, 1, 1, 1), ResizeOrder::Linear);
  EXPECT_DOUBLE_EQ(one[0], 2.0);
  octseg::resize3d<double>(s, cview(five, 5, 1, 1), ResizeOrder::Linear);
  // With 3 to 5 frames, the ends clamp to the first and last frame and the centre lands on frame
  // 1.
  EXPECT_DOUBLE_EQ(five[0], 1.0);
  EXPECT_DOUBLE_EQ(five[2], 2.0);
  EXPECT_DOUBLE_EQ(five[4], 3.0);
}

TEST(RollRowsInverse, UndoesPerAscanShift) {
  // 1 frame, 4 rows, 2 A-scans; A-scan 0 flattened by +1 (row 0 shifted in as -9),
  // A-scan 1 by -1 (row 3 shifted in as -9).
  std::vector<std::int16_t> flat{-9, 10, 0, 20, 1, 30, 2, -9};  // rows of (c0, c1)
  std::vector<std::int16_t> raw(8);
  std::vector<std::int64_t> off{1, -1};
  View2<const std::int64_t> o{off.data(), {1, 2}, {2, 1}};
  // Raw row r takes flat row r+offset, and rows outside the height take the fill. A-scan 0 reads
  // flat rows 1..3 and fills row 3; A-scan 1 fills row 0 and reads flat rows 0..2.
  octseg::roll_rows_inverse<std::int16_t>(ccview(flat, 1, 4, 2), cview(raw, 1, 4, 2), o, std::int16_t{-5});
  EXPECT_EQ(raw, (std::vector<std::int16_t>{0, -5, 1, 10, 2, 20, -5, 30}));
  // offsets beyond the height give fill only
  std::vector<std::int64_t> far{100, -100};
  View2<const std::int64_t> of{far.data(), {1, 2}, {2, 1}};
  octseg::roll_rows_inverse<std::int16_t>(ccview(flat, 1, 4, 2), cview(raw, 1, 4, 2), of, std::int16_t{7});
  EXPECT_EQ(raw, std::vector<std::int16_t>(8, 7));
}

TEST(Pow2Multiple, NearestMultipleAtLeastOne) {
  // The result is the nearest multiple of 2^k: 496/32=15.5 rounds up to 512 and 47/32 falls to 32.
  // 10 becomes 32 because the result is never below one multiple, and k=0 leaves the value
  // unchanged.
  EXPECT_EQ(octseg::pow2_multiple(496, 5), 512);
  EXPECT_EQ(octseg::pow2_multiple(480, 5), 480);
  EXPECT_EQ(octseg::pow2_multiple(10, 5), 32);
  EXPECT_EQ(octseg::pow2_multiple(47, 5), 32);
  EXPECT_EQ(octseg::pow2_multiple(7, 0), 7);
}
