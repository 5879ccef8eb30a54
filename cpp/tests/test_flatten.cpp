/*
 * Tests shift_ascans, which moves each column of each frame up or down by its own offset and fills
 * the rows left uncovered, and bright_band_rows, which picks one row per column where a bright
 * band lies. The cases cover direction and fill, a round trip with negated offsets, a strided
 * source, the level parameter preferring a deeper band, and a lateral window that outvotes a
 * speckle. v3, cv3, v2 and cv2 wrap vectors as C-order views.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "octseg/flatten.hpp"

using octseg::View2;
using octseg::View3;

namespace {

template <typename T>
View3<T> v3(std::vector<T>& v, std::ptrdiff_t f, std::ptrdiff_t r, std::ptrdiff_t c) {
  return View3<T>{v.data(), {f, r, c}, {r * c, c, 1}};
}
template <typename T>
View3<const T> cv3(const std::vector<T>& v, std::ptrdiff_t f, std::ptrdiff_t r, std::ptrdiff_t c) {
  return View3<const T>{v.data(), {f, r, c}, {r * c, c, 1}};
}
template <typename T>
View2<T> v2(std::vector<T>& v, std::ptrdiff_t f, std::ptrdiff_t c) {
  return View2<T>{v.data(), {f, c}, {c, 1}};
}
View2<const int32_t> cv2(const std::vector<int32_t>& v, std::ptrdiff_t f, std::ptrdiff_t c) {
  return View2<const int32_t>{v.data(), {f, c}, {c, 1}};
}

}  // namespace

TEST(ShiftAscans, MovesEachColumnByItsOwnOffsetAndFills) {
  // one frame, 4 rows, 3 columns; value = 10 * row + column
  std::vector<uint16_t> src(12), dst(12, 0);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) src[static_cast<std::size_t>(r * 3 + c)] = static_cast<uint16_t>(10 * r + c);
  // The expected output shows dst(r) = src(r - offset): offset 1 moves column 0 down by one row,
  // and -2 moves column 2 up by two, filling the rows left over with 99.
  const std::vector<int32_t> off{1, 0, -2};
  octseg::shift_ascans<uint16_t>(cv3(src, 1, 4, 3), cv2(off, 1, 3), v3(dst, 1, 4, 3), uint16_t{99});
  const std::vector<uint16_t> want{99, 1,  22,  //
                                   0,  11, 32,  //
                                   10, 21, 99,  //
                                   20, 31, 99};
  EXPECT_EQ(dst, want);
}

TEST(ShiftAscans, NegatedOffsetRestoresRowsThatStayedInside) {
  const std::ptrdiff_t F = 3, R = 7, C = 5;
  std::vector<float> src(static_cast<std::size_t>(F * R * C)), flat(src.size()), back(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i) + 0.5f;
  std::vector<int32_t> off(static_cast<std::size_t>(F * C)), neg(off.size());
  for (std::size_t i = 0; i < off.size(); ++i) {
    // Offsets cycle through -2..2, so both directions and no shift occur in every frame.
    off[i] = static_cast<int32_t>(i % 5) - 2;
    neg[i] = -off[i];
  }
  octseg::shift_ascans<float>(cv3(src, F, R, C), cv2(off, F, C), v3(flat, F, R, C), -1.0f);
  octseg::shift_ascans<float>(cv3(flat, F, R, C), cv2(neg, F, C), v3(back, F, R, C), -1.0f);
  for (std::ptrdiff_t f = 0; f < F; ++f)
    for (std::ptrdiff_t r = 0; r < R; ++r)
      for (std::ptrdiff_t c = 0; c < C; ++c) {
        const std::size_t i = static_cast<std::size_t>((f * R + r) * C + c);
        // This is the row where source row r lands in the first pass; rows pushed outside come
        // back only as the fill value.
        const std::ptrdiff_t shifted = r + off[static_cast<std::size_t>(f * C + c)];
        if (shifted >= 0 && shifted < R)
          EXPECT_EQ(back[i], src[i]) << f << "," << r << "," << c;
        else
          EXPECT_EQ(back[i], -1.0f);
      }
}

TEST(ShiftAscans, ReadsStridedSource) {
  // source is the transposed view (rows and columns swapped) of a 1 x 2 x 3 buffer
  std::vector<uint8_t> buf{1, 2, 3, 4, 5, 6};
  View3<const uint8_t> src{buf.data(), {1, 3, 2}, {6, 1, 3}};  // src(0, r, c) = buf[c*3 + r]
  std::vector<uint8_t> dst(6, 0);
  const std::vector<int32_t> off{0, 1};
  octseg::shift_ascans<uint8_t>(src, cv2(off, 1, 2), v3(dst, 1, 3, 2), uint8_t{0});
  // Column 0 reads buf[0..2] = 1, 2, 3 unshifted; column 1 reads 4, 5, 6 shifted down by one to 0,
  // 4, 5, which interleave row by row.
  const std::vector<uint8_t> want{1, 0, 2, 4, 3, 5};
  EXPECT_EQ(dst, want);
}

TEST(BrightBandRows, FindsBrightestWindowPerColumn) {
  const std::ptrdiff_t R = 9, C = 2;
  std::vector<float> src(static_cast<std::size_t>(R * C), 0.0f);
  src[static_cast<std::size_t>(3 * C + 0)] = 5.0f;  // column 0 peak at row 3
  src[static_cast<std::size_t>(6 * C + 1)] = 5.0f;  // column 1 peak at row 6
  std::vector<int32_t> out(2, -7);
  // With level 1.0 and both integer arguments 0, each column gives its single bright row.
  octseg::bright_band_rows<float>(cv3(src, 1, R, C), 0, 0, 1.0, v2(out, 1, C));
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 6);
}

TEST(BrightBandRows, LowerLevelPrefersTheDeepestStrongBand) {
  // a bright band at row 2 (value 10) and a slightly weaker one at row 7 (value 8)
  const std::ptrdiff_t R = 10;
  std::vector<uint8_t> src(static_cast<std::size_t>(R), 1);
  src[2] = 10;
  src[7] = 8;
  std::vector<int32_t> out(1, -1);
  // At level 1.0 the brightest row, 2, wins.
  octseg::bright_band_rows<uint8_t>(cv3(src, 1, R, 1), 0, 0, 1.0, v2(out, 1, 1));
  EXPECT_EQ(out[0], 2);
  // The results fit choosing the deepest row that reaches level times the peak: 8 clears 0.7*10=7
  // but not 0.9*10=9.
  octseg::bright_band_rows<uint8_t>(cv3(src, 1, R, 1), 0, 0, 0.7, v2(out, 1, 1));
  EXPECT_EQ(out[0], 7);
  octseg::bright_band_rows<uint8_t>(cv3(src, 1, R, 1), 0, 0, 0.9, v2(out, 1, 1));
  EXPECT_EQ(out[0], 2);
}

TEST(BrightBandRows, LateralWindowOutvotesASingleSpeckle) {
  // band at row 4 across 5 columns, except column 2 where a brighter speckle sits at row 1
  const std::ptrdiff_t R = 8, C = 5;
  std::vector<double> src(static_cast<std::size_t>(R * C), 0.0);
  for (std::ptrdiff_t c = 0; c < C; ++c) src[static_cast<std::size_t>(4 * C + c)] = 3.0;
  // Column 2 loses its band value and instead has a brighter value, 4, at row 1.
  src[static_cast<std::size_t>(4 * C + 2)] = 0.0;
  src[static_cast<std::size_t>(1 * C + 2)] = 4.0;
  std::vector<int32_t> out(static_cast<std::size_t>(C), -1);
  octseg::bright_band_rows<double>(cv3(src, 1, R, C), 0, 0, 1.0, v2(out, 1, C));
  EXPECT_EQ(out[2], 1);
  // A fourth argument of 2 pools the neighbouring columns, so their band at row 4 outweighs the
  // single speckle in column 2.
  octseg::bright_band_rows<double>(cv3(src, 1, R, C), 0, 2, 1.0, v2(out, 1, C));
  for (std::ptrdiff_t c = 0; c < C; ++c) EXPECT_EQ(out[static_cast<std::size_t>(c)], 4) << c;
}
