/*
 * Checks the two curve interpolators. pchip_key_frames fills every frame between the first and
 * last key of each curve with a shape-preserving cubic and leaves the outer frames alone.
 * fill_from_key_mask draws straight lines, column by column, between the current frame and its
 * nearest usable keys within a step. Curves are frames x columns in row-major order, held by
 * Curve, and Mask marks key positions with 1. Frames that must not change are compared against
 * copies taken before the call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "octseg/interp.hpp"

using octseg::View2;

namespace {

// A frames x cols curve, contiguous.
template <typename T>
struct Curve {
  std::ptrdiff_t frames, cols;
  std::vector<T> v;
  Curve(std::ptrdiff_t f, std::ptrdiff_t c, T fill = T{})
      : frames(f), cols(c), v(static_cast<std::size_t>(f * c), fill) {}
  // The row stride is cols and the column stride is 1, which matches the indexing in at().
  View2<T> view() { return View2<T>{v.data(), {frames, cols}, {cols, 1}}; }
  T& at(std::ptrdiff_t f, std::ptrdiff_t c) { return v[static_cast<std::size_t>(f * cols + c)]; }
};

struct Mask {
  std::ptrdiff_t frames, cols;
  std::vector<std::uint8_t> v;
  Mask(std::ptrdiff_t f, std::ptrdiff_t c) : frames(f), cols(c), v(static_cast<std::size_t>(f * c), 0) {}
  View2<const std::uint8_t> view() const { return View2<const std::uint8_t>{v.data(), {frames, cols}, {cols, 1}}; }
  // A key is any nonzero mask entry; only the value 1 is ever set here.
  void key(std::ptrdiff_t f, std::ptrdiff_t c) { v[static_cast<std::size_t>(f * cols + c)] = 1; }
};

// Every column of the curve gets y at the keys (shifted by the column) and -1 elsewhere.
void run_pchip_case(const std::vector<std::int64_t>& keys, const std::vector<double>& y,
                    const std::vector<double>& expected) {
  const std::ptrdiff_t cols = 70;  // more than one block of columns
  // The two frames after the last key, and any before the first, start at -1 and must still be -1
  // afterwards.
  Curve<double> c(keys.back() + 3, cols, -1.0);
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::ptrdiff_t j = 0; j < cols; ++j) c.at(keys[i], j) = y[i] + static_cast<double>(j);
  const View2<double> views[1] = {c.view()};
  octseg::pchip_key_frames<double>(views, keys);
  for (std::ptrdiff_t j = 0; j < cols; ++j) {
    for (std::ptrdiff_t f = 0; f < c.frames; ++f) {
      if (f < keys.front() || f > keys.back()) {
        EXPECT_EQ(c.at(f, j), -1.0) << f;
      } else {
        EXPECT_NEAR(c.at(f, j), expected[static_cast<std::size_t>(f - keys.front())] + static_cast<double>(j), 1e-12)
            << "frame " << f << " column " << j;
      }
    }
  }
}

}  // namespace

// Expected values: scipy.interpolate.PchipInterpolator(keys, y)(range(keys[0], keys[-1] + 1)).
TEST(Interp, PchipMatchesScipyInsideAndAtTheEnds) {
  run_pchip_case({0, 3, 4, 9}, {10.0, 12.0, 11.5, 20.0},
                 {10.0, 11.203703703703704, 11.824074074074073, 12.0, 11.5, 11.818666666666665, 12.796000000000001,
                  14.464, 16.854666666666667, 20.0});
}

// Key 2 is a local maximum, so its slope is set to zero. The curve then peaks exactly at 10 and
// stays below it on both sides (9.45 at frame 3).
TEST(Interp, PchipFlattensAtAChangeOfDirection) {
  run_pchip_case({0, 2, 6}, {0.0, 10.0, -5.0},
                 {0.0, 6.979166666666667, 10.0, 9.453125, 7.291666666666667, 2.734375000000001, -5.0});
}

// In both cases the steep end segment is limited, so every filled value stays between its
// neighbouring keys and never overshoots.
TEST(Interp, PchipLimitsASteepEndSlope) {
  run_pchip_case({0, 1, 4}, {0.0, 1.0, 1.2}, {0.0, 1.0, 1.1168925022583558, 1.1806684733514001, 1.2});
  run_pchip_case({0, 1, 5}, {0.0, 1.0, -9.0}, {0.0, 1.0, 0.43124999999999997, -1.35, -4.45625, -9.0});
}

TEST(Interp, PchipOfTwoKeysIsTheLineAndKeepsOuterFrames) {
  run_pchip_case({2, 6}, {1.0, 9.0}, {1.0, 3.0, 5.0, 7.0, 9.0});
}

TEST(Interp, PchipFillsEveryCurveOfAStackInFloat32) {
  Curve<float> a(5, 3), b(5, 3);
  for (std::ptrdiff_t j = 0; j < 3; ++j) {
    a.at(0, j) = 0.0f, a.at(4, j) = 8.0f;
    b.at(0, j) = 4.0f, b.at(4, j) = 0.0f;
  }
  const View2<float> views[2] = {a.view(), b.view()};
  const std::int64_t keys[2] = {0, 4};
  // One call fills both curves at the same keys: a rises by 2 per frame and b falls by 1 per
  // frame.
  octseg::pchip_key_frames<float>(views, keys);
  for (std::ptrdiff_t j = 0; j < 3; ++j) {
    EXPECT_EQ(a.at(1, j), 2.0f);
    EXPECT_EQ(a.at(3, j), 6.0f);
    EXPECT_EQ(b.at(2, j), 2.0f);
  }
}

TEST(Interp, KeyMaskFillPairsTheNearestKeysWithTheCurrentFrame) {
  // Column 0: keys 5 and 20, current 12, step 10 -> both pairs filled.
  // Column 1: keys 4 and 8 below 10 -> only 8 pairs; frames 4..7 keep their values.
  // Column 2: key 1, current 12, step 10 -> too far, unchanged.
  // Column 3: key 2 exactly step below -> filled.
  Curve<float> c(25, 4);
  for (std::ptrdiff_t f = 0; f < 25; ++f)
    for (std::ptrdiff_t j = 0; j < 4; ++j) c.at(f, j) = 100.0f + static_cast<float>(f);
  c.at(5, 0) = 10.0f, c.at(12, 0) = 24.0f, c.at(20, 0) = 8.0f;
  c.at(8, 1) = 0.0f, c.at(12, 1) = 8.0f;
  c.at(2, 3) = 2.0f, c.at(12, 3) = 12.0f;
  Mask m(25, 4);
  m.key(5, 0), m.key(20, 0), m.key(12, 0);
  m.key(4, 1), m.key(8, 1);
  m.key(1, 2);
  m.key(2, 3);
  const Curve<float> before = c;
  // With current frame 12 and step 10, a key is used only if it is at most 10 frames away, and
  // only the nearest one on each side.
  octseg::fill_from_key_mask(c.view(), m.view(), 12, 10);
  for (std::ptrdiff_t f = 5; f <= 12; ++f) EXPECT_FLOAT_EQ(c.at(f, 0), 10.0f + 2.0f * static_cast<float>(f - 5)) << f;
  for (std::ptrdiff_t f = 12; f <= 20; ++f) EXPECT_FLOAT_EQ(c.at(f, 0), 24.0f - 2.0f * static_cast<float>(f - 12)) << f;
  for (std::ptrdiff_t f = 8; f <= 12; ++f) EXPECT_FLOAT_EQ(c.at(f, 1), 2.0f * static_cast<float>(f - 8)) << f;
  // Column 3 joins the value 2 at frame 2 to the value 12 at frame 12, so each filled value equals
  // its frame index.
  for (std::ptrdiff_t f = 2; f <= 12; ++f) EXPECT_FLOAT_EQ(c.at(f, 3), static_cast<float>(f)) << f;
  for (std::ptrdiff_t f = 0; f < 25; ++f) {
    if (f < 5 || f > 20) {
      EXPECT_EQ(c.at(f, 0), before.v[static_cast<std::size_t>(f * 4)]);
    }
    if (f < 8 || f > 12) {
      EXPECT_EQ(c.at(f, 1), before.v[static_cast<std::size_t>(f * 4 + 1)]);
    }
    EXPECT_EQ(c.at(f, 2), before.v[static_cast<std::size_t>(f * 4 + 2)]);
  }
}

TEST(Interp, KeyMaskFillAtTheEdgesOfTheVolume) {
  Curve<double> c(6, 2, 50.0);
  c.at(0, 0) = 0.0, c.at(3, 0) = 3.0;
  c.at(5, 1) = 10.0, c.at(2, 1) = 4.0;
  Mask m(6, 2);
  m.key(3, 0), m.key(2, 1);
  // At frame 0 only keys above can pair. Column 0 joins 0 at frame 0 to 3 at frame 3.
  octseg::fill_from_key_mask(c.view(), m.view(), 0, 5);  // only keys above frame 0 pair
  EXPECT_DOUBLE_EQ(c.at(1, 0), 1.0);
  EXPECT_DOUBLE_EQ(c.at(2, 0), 2.0);
  EXPECT_DOUBLE_EQ(c.at(1, 1), 27.0);                    // column 1: key 2 (4) pairs with frame 0 (50)
  octseg::fill_from_key_mask(c.view(), m.view(), 5, 5);  // only keys below the last frame
  // At frame 5, column 1 joins its key at frame 2 (value 4) to frame 5 (value 10), giving 6 and 8
  // in between.
  EXPECT_DOUBLE_EQ(c.at(3, 1), 6.0);
  EXPECT_DOUBLE_EQ(c.at(4, 1), 8.0);
}

TEST(Interp, KeyMaskFillTruncatesIntoIntegerCurves) {
  Curve<std::int32_t> c(4, 1, 0);
  c.at(3, 0) = 10;
  Mask m(4, 1);
  m.key(3, 0);
  // The line from 0 to 10 over three frames gives 3.33 and 6.67, which become integers by
  // truncation, not rounding.
  octseg::fill_from_key_mask(c.view(), m.view(), 0, 5);
  EXPECT_EQ(c.at(1, 0), 3);  // 3.33 -> 3
  EXPECT_EQ(c.at(2, 0), 6);  // 6.67 -> 6
}

TEST(Interp, KeyMaskFillTakesANonFiniteKeyRowAsNoKey) {
  // Column 0: key 5 is NaN, key 2 below it is valid -> the line runs 2..12 over the NaN row.
  // Column 1: key 8 is infinite and the only key below -> nothing below is filled.
  // Column 2: the current frame's row is NaN -> the column keeps its values.
  // Column 3: key 16 above is NaN, key 20 valid -> the line runs 12..20.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Curve<double> c(25, 4);
  for (std::ptrdiff_t f = 0; f < 25; ++f)
    for (std::ptrdiff_t j = 0; j < 4; ++j) c.at(f, j) = 100.0 + static_cast<double>(f);
  Mask m(25, 4);
  c.at(2, 0) = 0.0, c.at(5, 0) = nan, c.at(12, 0) = 50.0;
  m.key(2, 0), m.key(5, 0);
  c.at(8, 1) = std::numeric_limits<double>::infinity();
  m.key(8, 1);
  c.at(12, 2) = nan;
  m.key(6, 2), m.key(18, 2);
  c.at(16, 3) = nan, c.at(20, 3) = 20.0;
  m.key(16, 3), m.key(20, 3);
  const Curve<double> before = c;
  // A non-finite value at a keyed frame makes that key unusable. The search then passes over it to
  // the next key within the step; if there is none, nothing is filled on that side.
  octseg::fill_from_key_mask(c.view(), m.view(), 12, 10);
  // Column 0 joins 0 at frame 2 to 50 at frame 12, rising 5 per frame, and overwrites the NaN at
  // frame 5.
  for (std::ptrdiff_t f = 2; f <= 12; ++f) EXPECT_DOUBLE_EQ(c.at(f, 0), 5.0 * static_cast<double>(f - 2)) << f;
  for (std::ptrdiff_t f = 0; f < 25; ++f) {
    const std::size_t at = static_cast<std::size_t>(f * 4);
    if (f < 2 || f > 12) {
      EXPECT_EQ(c.at(f, 0), before.v[at]) << f;
    }
    EXPECT_EQ(c.at(f, 1), before.v[at + 1]) << f;
    if (f != 12) {
      EXPECT_EQ(c.at(f, 2), before.v[at + 2]) << f;
    }
    if (f >= 12 && f <= 20) {
      // 112 is frame 12's untouched 100 + 12, and the line falls to 20 at frame 20, 92 over 8
      // frames.
      EXPECT_DOUBLE_EQ(c.at(f, 3), 112.0 - 92.0 * static_cast<double>(f - 12) / 8.0) << f;
    } else {
      EXPECT_EQ(c.at(f, 3), before.v[at + 3]) << f;
    }
  }
  // The current frame's own NaN is left in place.
  EXPECT_TRUE(std::isnan(c.at(12, 2)));
}
