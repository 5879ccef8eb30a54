/*
 * Tests the display conversions: windowing a volume into 8-bit grey or onto an unrounded 0–255
 * float scale, the axis-reversed slow-scan stack, a one-column slow-scan cut, the nearest-index
 * map for square resampling and the upsampler built on it. Expected values are worked by hand or
 * come from reference_grey, which repeats the 8-bit rounding in double and float. cview and mview
 * build C-order views over vectors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "octseg/display.hpp"

using octseg::View2;
using octseg::View3;

namespace {

template <typename T>
View3<const T> cview(const std::vector<T>& v, std::ptrdiff_t f, std::ptrdiff_t r, std::ptrdiff_t c) {
  return View3<const T>{v.data(), {f, r, c}, {r * c, c, 1}};
}

template <typename T>
View3<T> mview(std::vector<T>& v, std::ptrdiff_t f, std::ptrdiff_t r, std::ptrdiff_t c) {
  return View3<T>{v.data(), {f, r, c}, {r * c, c, 1}};
}

// The reference of the conversion: the float unit value times 255 in float, truncated.
uint8_t reference_grey(double x, double lo, double hi) {
  // NaN maps to black.
  if (std::isnan(x)) return 0;
  // An empty or reversed window, or a NaN bound (hence !(hi > lo)), becomes a step: values
  // strictly above lo are white and all others black.
  if (!(hi > lo)) return x > lo ? 255 : 0;
  // Multiplying by the reciprocal can differ from dividing in the last bit, and that bit can
  // change the truncated grey level.
  const double y = (x - lo) * (1.0 / (hi - lo));
  const float u = static_cast<float>(y < 0 ? 0 : (y > 1 ? 1 : y));
  // The unit value is clamped, narrowed to float, scaled and truncated; with window 100..200,
  // x=150 gives 0.5*255=127.5, which becomes 127.
  return static_cast<uint8_t>(u * 255.0f);
}

}  // namespace

TEST(WindowToUint8, MapsTheWindowOntoTheFullGreyRangeAndClipsOutside) {
  const std::vector<uint16_t> v{0, 100, 150, 200, 300, 65535};
  std::vector<uint8_t> out(6, 7);
  octseg::window_to_uint8<uint16_t>(cview(v, 1, 1, 6), 100.0, 200.0, mview(out, 1, 1, 6));
  // 0 and 100 are at or below lo and give 0, 150 gives 127, and 200 and above give 255.
  const std::vector<uint8_t> want{0, 0, 127, 255, 255, 255};
  EXPECT_EQ(out, want);
}

TEST(WindowToUint8, EveryUint8ValueAgreesWithTheFloatReference) {
  std::vector<uint8_t> v(256);
  for (int i = 0; i < 256; ++i) v[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
  std::vector<uint8_t> out(256);
  // Non-integer bounds put the window edges between input levels, so every level tests clipping
  // and truncation.
  octseg::window_to_uint8<uint8_t>(cview(v, 1, 1, 256), 17.3, 201.9, mview(out, 1, 1, 256));
  for (int i = 0; i < 256; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], reference_grey(i, 17.3, 201.9)) << i;
}

TEST(WindowToUint8, FloatDataWithNaNAndADegenerateWindowIsAStep) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> v{nan, 0.25f, 0.5f, 0.75f};
  std::vector<uint8_t> out(4);
  octseg::window_to_uint8<float>(cview(v, 1, 2, 2), 0.0, 1.0, mview(out, 1, 2, 2));
  // 0.25*255=63.75 truncates to 63 and 0.75*255=191.25 to 191.
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 63, 127, 191}));
  octseg::window_to_uint8<float>(cview(v, 1, 2, 2), 0.5, 0.5, mview(out, 1, 2, 2));
  // With lo=hi=0.5, only 0.75 is strictly above lo; 0.5 itself gives 0.
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 255}));
}

TEST(WindowToUint8, WritesIntoAStridedOutput) {
  const std::vector<int16_t> v{0, 10, 20, 30};  // 1 x 2 x 2
  std::vector<uint8_t> out(4);
  // Element (0, r, c) lands at out[2c + r], so grey values 0, 85, 170, 255 for (0,0), (0,1),
  // (1,0), (1,1) appear as {0, 170, 85, 255}.
  View3<uint8_t> transposed{out.data(), {1, 2, 2}, {4, 1, 2}};  // out[c][r]
  octseg::window_to_uint8<int16_t>(cview(v, 1, 2, 2), 0.0, 30.0, transposed);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 170, 85, 255}));
}

TEST(WindowToReal255, IsTheUnitWindowTimes255WithoutCutting) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> v{nan, -1.0f, 0.3f, 0.5f, 2.0f, 0.7f};
  std::vector<float> out(6, -1.0f);
  octseg::window_to_real255<float>(cview(v, 1, 2, 3), 0.0, 1.0, View3<float>{out.data(), {1, 2, 3}, {6, 3, 1}});
  // NaN and -1 clamp to 0 and 2 clamps to 255, but nothing is truncated: 0.5 stays 127.5, where
  // the 8-bit path gives 127.
  const std::vector<float> want{0.0f, 0.0f, 0.3f * 255.0f, 127.5f, 255.0f, 0.7f * 255.0f};
  EXPECT_EQ(out, want);
}

TEST(SlowScanStack, IsTheWindowedVolumeWithItsAxesReversed) {
  const std::ptrdiff_t F = 3, R = 4, C = 70;  // more A-scans than one block
  std::vector<uint8_t> v(static_cast<std::size_t>(F * R * C));
  // Values mod 251 run from 0 to 250, so some fall below 10 and some above 240 and clipping is
  // exercised.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 37) % 251);
  std::vector<uint8_t> win(v.size()), stack(v.size());
  octseg::window_to_uint8<uint8_t>(cview(v, F, R, C), 10.0, 240.0, mview(win, F, R, C));
  // The stack has shape (C, R, F), so stack(a, r, f) must equal the windowed voxel at (f, r, a).
  octseg::slow_scan_stack_uint8<uint8_t>(cview(v, F, R, C), 10.0, 240.0, mview(stack, C, R, F));
  for (std::ptrdiff_t f = 0; f < F; ++f)
    for (std::ptrdiff_t r = 0; r < R; ++r)
      for (std::ptrdiff_t a = 0; a < C; ++a)
        ASSERT_EQ(stack[static_cast<std::size_t>((a * R + r) * F + f)],
                  win[static_cast<std::size_t>((f * R + r) * C + a)]);
}

TEST(SlowScanWindow, CutsOneColumnThroughAllFramesAsRowsByFrames) {
  std::vector<float> v(2 * 3 * 4);  // value = 100 f + 10 r + c
  for (int f = 0; f < 2; ++f)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c)
        v[static_cast<std::size_t>((f * 3 + r) * 4 + c)] = static_cast<float>(100 * f + 10 * r + c);
  std::vector<float> out(6, -1.0f);
  // out(r, f) = v(f, r, 2) = 100f + 10r + 2; a 0..255 window on these values only rescales up to
  // float rounding, hence EXPECT_NEAR.
  octseg::slow_scan_window<float>(cview(v, 2, 3, 4), 2, 0.0, 255.0, View2<float>{out.data(), {3, 2}, {2, 1}});
  const std::vector<float> want{2, 102, 12, 112, 22, 122};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out[i], want[i], 1e-4) << i;
}

TEST(SquareIndexMap, RoundsHalvesToEven) {
  std::vector<int64_t> m(5);
  octseg::square_index_map(2, 5, m.data());
  // Two sources over five outputs: the middle output falls exactly halfway between sources 0 and 1
  // and takes the even index 0.
  EXPECT_EQ(m, (std::vector<int64_t>{0, 0, 0, 1, 1}));
  octseg::square_index_map(3, 5, m.data());
  EXPECT_EQ(m, (std::vector<int64_t>{0, 0, 1, 2, 2}));
  octseg::square_index_map(5, 5, m.data());
  EXPECT_EQ(m, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  octseg::square_index_map(1, 5, m.data());
  EXPECT_EQ(m, (std::vector<int64_t>{0, 0, 0, 0, 0}));
  std::vector<int64_t> six(6);
  octseg::square_index_map(3, 6, six.data());
  EXPECT_EQ(six, (std::vector<int64_t>{0, 0, 1, 1, 2, 2}));
}

TEST(SquareUpsample, RepeatsRowsAndCarriesEveryChannel) {
  // 4 x 2 image with 3 channels: value = 10 row + col, channel k adds 100 k.
  std::vector<uint8_t> v(4 * 2 * 3);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 3; ++k)
        v[static_cast<std::size_t>((r * 2 + c) * 3 + k)] = static_cast<uint8_t>(10 * r + c + 100 * k);
  std::vector<uint8_t> out(4 * 4 * 3);
  // The views read as rows, columns and channels; the 2 columns widen to 4 to match the 4 rows,
  // while the rows and all 3 channels pass through.
  octseg::square_upsample_nearest<uint8_t>(cview(v, 4, 2, 3), mview(out, 4, 4, 3));
  const int cols[4] = {0, 0, 1, 1};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(out[static_cast<std::size_t>((i * 4 + j) * 3 + k)], 10 * i + cols[j] + 100 * k);
}

TEST(SquareUpsample, ABoundedSideSamplesTheLongerAxis) {
  // 9 x 2 image onto a 5 x 5 grid: the rows map skips (0, 2, 4, 6, 8), the columns repeat.
  std::vector<float> v(9 * 2);
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 2; ++c) v[static_cast<std::size_t>(r * 2 + c)] = static_cast<float>(10 * r + c);
  std::vector<float> out(5 * 5);
  // The 5x5 output is smaller than the 9-row side, so rows are subsampled while the 2 columns are
  // repeated.
  octseg::square_upsample_nearest<float>(cview(v, 9, 2, 1), mview(out, 5, 5, 1));
  const int rows[5] = {0, 2, 4, 6, 8}, cols[5] = {0, 0, 0, 1, 1};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_EQ(out[static_cast<std::size_t>(i * 5 + j)], 10 * rows[i] + cols[j]) << i << j;
}
