/*
 * Tests grey_from_rgb, which takes a view of the red samples and a fixed element step to green and
 * then blue, and writes 0.299R + 0.587G + 0.114B truncated to the input type. A float32 reference
 * that rounds each step checks it, and other cases cover black and white, truncation of negative
 * values, an ignored alpha channel and planar storage. Image keeps pixels channels-last, and run
 * passes a step of 1.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "octseg/grey.hpp"

using octseg::View3;

namespace {

// Channels-last image (frames, rows, cols, channels), contiguous.
template <typename T>
struct Image {
  std::ptrdiff_t f, r, c, ch;
  std::vector<T> px;
  Image(std::ptrdiff_t f_, std::ptrdiff_t r_, std::ptrdiff_t c_, std::ptrdiff_t ch_)
      : f(f_), r(r_), c(c_), ch(ch_), px(static_cast<std::size_t>(f_ * r_ * c_ * ch_)) {}
  // Scaling every stride by ch makes the view visit only channel 0, the red samples.
  View3<const T> red() const { return View3<const T>{px.data(), {f, r, c}, {r * c * ch, c * ch, ch}}; }
  T& at(std::ptrdiff_t i, std::ptrdiff_t j, std::ptrdiff_t k, std::ptrdiff_t m) {
    return px[static_cast<std::size_t>(((i * r + j) * c + k) * ch + m)];
  }
};

template <typename T>
std::vector<T> run(const Image<T>& img) {
  std::vector<T> out(static_cast<std::size_t>(img.f * img.r * img.c));
  View3<T> o{out.data(), {img.f, img.r, img.c}, {img.r * img.c, img.c, 1}};
  // A step of 1 means green and blue are the next one and two elements after each red sample.
  octseg::grey_from_rgb(img.red(), 1, o);
  return out;
}

// Reference: every product and sum rounded to float32 on its own (volatile stops fusion).
template <typename T>
T reference(T r, T g, T b) {
  volatile float pr = 0.299f * static_cast<float>(r);
  volatile float pg = 0.587f * static_cast<float>(g);
  volatile float s = pr + pg;
  volatile float pb = 0.114f * static_cast<float>(b);
  // Summing (R+G) first and then adding B fixes the order of rounding.
  volatile float t = s + pb;
  // The cast truncates toward zero, which is the rule the library output must match.
  return static_cast<T>(t);
}

template <typename T, typename Dist>
void check_random(Dist dist, std::ptrdiff_t channels) {
  // The fixed seed makes each random image reproducible.
  std::mt19937 rng(7);
  Image<T> img(3, 17, 29, channels);
  for (auto& v : img.px) v = static_cast<T>(dist(rng));
  const auto out = run(img);
  std::size_t n = 0;
  for (std::ptrdiff_t i = 0; i < img.f; ++i)
    for (std::ptrdiff_t j = 0; j < img.r; ++j)
      for (std::ptrdiff_t k = 0; k < img.c; ++k, ++n)
        ASSERT_EQ(out[n], reference<T>(img.at(i, j, k, 0), img.at(i, j, k, 1), img.at(i, j, k, 2)))
            << i << "," << j << "," << k;
}

}  // namespace

TEST(Grey, WhiteStaysWhiteAndBlackStaysBlack) {
  Image<uint8_t> img(1, 1, 2, 3);
  for (int m = 0; m < 3; ++m) {
    img.at(0, 0, 0, m) = 255;
    img.at(0, 0, 1, m) = 0;
  }
  const auto out = run(img);
  // The three weights add to 1 only up to float rounding, yet pure white must still truncate to
  // 255, not 254.
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 0);
}

TEST(Grey, FractionIsTruncated) {
  Image<uint8_t> img(1, 1, 1, 3);
  img.at(0, 0, 0, 0) = 10;  // 2.99 + 11.74 + 3.42 = 18.15
  img.at(0, 0, 0, 1) = 20;
  img.at(0, 0, 0, 2) = 30;
  EXPECT_EQ(run(img)[0], 18);
}

TEST(Grey, NegativeValuesTruncateTowardZero) {
  Image<int16_t> img(1, 1, 1, 3);
  img.at(0, 0, 0, 0) = -10;
  img.at(0, 0, 0, 1) = -20;
  img.at(0, 0, 0, 2) = -30;
  // -18.15 truncates toward zero, to -18, not -19.
  EXPECT_EQ(run(img)[0], -18);
}

TEST(Grey, AlphaChannelIsIgnored) {
  Image<uint8_t> a(1, 2, 2, 4), b(1, 2, 2, 4);
  for (std::size_t i = 0; i < a.px.size(); ++i) {
    a.px[i] = static_cast<uint8_t>(i * 13);
    // b differs from a only in every fourth element, the alpha channel.
    b.px[i] = (i % 4 == 3) ? static_cast<uint8_t>(255 - i) : a.px[i];
  }
  EXPECT_EQ(run(a), run(b));
}

TEST(Grey, MatchesFloat32FormulaUint8) { check_random<uint8_t>(std::uniform_int_distribution<int>(0, 255), 3); }
// Four channels check that the ch-scaled strides skip the alpha value.
TEST(Grey, MatchesFloat32FormulaUint16) { check_random<uint16_t>(std::uniform_int_distribution<int>(0, 65535), 4); }
TEST(Grey, MatchesFloat32FormulaInt16) { check_random<int16_t>(std::uniform_int_distribution<int>(-32768, 32767), 3); }
TEST(Grey, MatchesFloat32FormulaFloat) { check_random<float>(std::uniform_real_distribution<float>(-5.f, 5.f), 3); }
TEST(Grey, MatchesFloat32FormulaDouble) { check_random<double>(std::uniform_real_distribution<double>(0., 1.), 3); }

TEST(Grey, ReadsStridedViewsWithoutCopy) {
  // Planar storage (channels first): channel stride = frames*rows*cols.
  const std::ptrdiff_t f = 2, r = 3, c = 4, plane = f * r * c;
  std::vector<uint8_t> planar(static_cast<std::size_t>(3 * plane));
  for (std::size_t i = 0; i < planar.size(); ++i) planar[i] = static_cast<uint8_t>((i * 37) % 256);
  View3<const uint8_t> red{planar.data(), {f, r, c}, {r * c, c, 1}};
  std::vector<uint8_t> out(static_cast<std::size_t>(plane));
  View3<uint8_t> o{out.data(), {f, r, c}, {r * c, c, 1}};
  // Green and blue lie one and two whole planes after red, so the step equals the plane size.
  octseg::grey_from_rgb(red, plane, o);
  for (std::ptrdiff_t i = 0; i < plane; ++i) {
    const auto idx = static_cast<std::size_t>(i);
    EXPECT_EQ(out[idx], reference<uint8_t>(planar[idx], planar[idx + static_cast<std::size_t>(plane)],
                                           planar[idx + 2 * static_cast<std::size_t>(plane)]));
  }
}
