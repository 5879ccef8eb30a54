/*
 * These tests cover surface fitting: marking flat displaced runs along an A-scan line, and
 * fit_surfaces. fit_surfaces smooths a stack indexed frame, surface, A-scan against Gaussian
 * noise, sparse spikes, NaN gaps and crossed surfaces. Grid holds a contiguous row-major float
 * stack and gives a read view as input and a write view as output. truth builds smooth reference
 * surfaces 10 rows apart, so a fit can be scored by its largest absolute error. The last test runs
 * single-line shapes through the default parameters to check that real anatomy survives while an
 * excursion is removed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdint>
#include <random>
#include <vector>

#include "octseg/surface_fit.hpp"

using octseg::View3;

namespace {
// at and both views share the index (f*S+s)*C+c, so values written with at are the ones
// fit_surfaces reads.
struct Grid {
  int F, S, C;
  std::vector<float> v;
  Grid(int f, int s, int c) : F(f), S(s), C(c), v(static_cast<std::size_t>(f * s * c)) {}
  float& at(int f, int s, int c) { return v[static_cast<std::size_t>((f * S + s) * C + c)]; }
  View3<const float> cview() const { return {v.data(), {F, S, C}, {S * C, C, 1}}; }
  View3<float> view() { return {v.data(), {F, S, C}, {S * C, C, 1}}; }
};
// Surface s sits 10*s rows down, with a sine along the A-scans and a cosine across frames, so
// neighbouring surfaces never cross.
double truth(int f, int s, int c) { return 50.0 + 10.0 * s + 6.0 * std::sin(c / 20.0) + 2.0 * std::cos(f / 5.0); }
}  // namespace

TEST(MarkPlateaus, FindsDisplacedFlatRunOnly) {
  std::vector<float> d(80);
  for (int i = 0; i < 80; ++i) d[static_cast<std::size_t>(i)] = 40.0f + 0.1f * static_cast<float>(i);
  // The ramp climbs 0.1 per sample, so the run of 52 at samples 30..44 sits about 9 rows off its
  // neighbours.
  for (int i = 30; i < 45; ++i) d[static_cast<std::size_t>(i)] = 52.0f;  // +~9 rows, flat
  std::vector<std::uint8_t> mask(80, 0);
  octseg::SurfaceFitParams p;
  p.plateau_dilation = 1;
  const auto n = octseg::mark_plateaus(d.data(), 80, 1, p, mask.data());
  // The 15 plateau samples plus one dilated sample on each side (29 and 45) give 17.
  EXPECT_EQ(n, 17);
  EXPECT_EQ(mask[29], 1);
  EXPECT_EQ(mask[45], 1);
  EXPECT_EQ(mask[28], 0);
  EXPECT_EQ(mask[46], 0);
  // a single-sample spike is not a plateau (too narrow)
  std::vector<float> spike(40, 10.0f);
  spike[20] = 30.0f;
  std::vector<std::uint8_t> m2(40, 0);
  EXPECT_EQ(octseg::mark_plateaus(spike.data(), 40, 1, p, m2.data()), 0);
}

TEST(FitSurfaces, RecoversSmoothSurfacesFromNoiseAndSpikes) {
  // Twelve frames of three surfaces over 100 A-scans, with noise of standard deviation 0.5 and
  // about 2% of samples raised by 20 rows.
  Grid in(12, 3, 100), out(12, 3, 100);
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int f = 0; f < 12; ++f)
    for (int s = 0; s < 3; ++s)
      for (int c = 0; c < 100; ++c)
        in.at(f, s, c) = static_cast<float>(truth(f, s, c) + noise(rng) + (u(rng) < 0.02 ? 20.0 : 0.0));
  octseg::SurfaceFitParams p;
  p.lambda_y = 0.5;
  octseg::SurfaceFitDiagnostics diag;
  octseg::fit_surfaces(in.cview(), out.view(), p, &diag);
  double worst = 0;
  for (int f = 0; f < 12; ++f)
    for (int s = 0; s < 3; ++s)
      for (int c = 0; c < 100; ++c) worst = std::max(worst, std::fabs(out.at(f, s, c) - truth(f, s, c)));
  EXPECT_LT(worst, 2.5);
  // diag.cg_iterations has one entry for each of the three surfaces.
  EXPECT_EQ(diag.cg_iterations.size(), 3u);
  EXPECT_GT(diag.residual_scale[0], 0.0);
}

TEST(FitSurfaces, EnforcesOrderWithGap) {
  Grid in(2, 2, 10), out(2, 2, 10);
  for (int f = 0; f < 2; ++f)
    for (int c = 0; c < 10; ++c) {
      in.at(f, 0, c) = 20.0f;
      // Surface 1 is placed 5 rows above surface 0. The fit must push it to at least min_gap below
      // surface 0, within a tolerance of 1e-4.
      in.at(f, 1, c) = 15.0f;  // crosses above surface 0
    }
  octseg::SurfaceFitParams p;
  p.min_gap = 1.5;
  octseg::fit_surfaces(in.cview(), out.view(), p, nullptr);
  for (int f = 0; f < 2; ++f)
    for (int c = 0; c < 10; ++c) EXPECT_GE(out.at(f, 1, c), out.at(f, 0, c) + 1.5f - 1e-4f);
}

TEST(FitSurfaces, NanDataIsBridgedAndAllNanGivesZero) {
  Grid in(1, 2, 30), out(1, 2, 30);
  for (int c = 0; c < 30; ++c) {
    // Surface 0 equals its column index except for a NaN gap at 10..14, so the bridged value at 12
    // should be close to 12.
    in.at(0, 0, c) = c >= 10 && c < 15 ? NAN : static_cast<float>(c);
    in.at(0, 1, c) = NAN;
  }
  octseg::SurfaceFitParams p;
  // Ordering is turned off so the all-NaN surface 1 cannot affect surface 0.
  p.enforce_order = false;
  octseg::fit_surfaces(in.cview(), out.view(), p, nullptr);
  EXPECT_NEAR(out.at(0, 0, 12), 12.0f, 0.2f);
  EXPECT_EQ(out.at(0, 1, 5), 0.0f);
}

// Courses along one B-scan line: anatomy (a cup with a floor set off by small
// corner steps, a druse, a foveal pit) is kept; an excursion that jumps out, wanders
// and jumps back is replaced by the course it left.
TEST(FitSurfaces, KeepsAnatomyAndDropsExcursions) {
  constexpr int C = 200;
  auto cup = [](int c) {
    if (c < 80 || c > 120) return 100.0;
    if (c <= 84) return 100.0 + 10.0 * (c - 79);  // wall down to 150
    if (c <= 114) return 153.0;                   // floor, 3 rows below the wall foot
    if (c == 115) return 150.0;
    return 150.0 - 10.0 * (c - 115);  // wall up
  };
  auto base = [](int c) { return 120.0 + 8.0 * std::sin(c / 30.0); };
  auto excursion = [&](int c) { return base(c) - (c >= 60 && c < 72 ? 25.0 + 3.0 * std::sin(c * 1.3) : 0.0); };
  auto druse = [](int c) { return 120.0 - 12.0 * std::exp(-0.5 * std::pow((c - 100) / 6.0, 2)); };
  auto pit = [](int c) { return 110.0 + 25.0 * std::exp(-0.5 * std::pow((c - 100) / 30.0, 2)); };
  struct Case {
    const char* name;
    std::function<double(int)> data, truth;
    double tol;
  };
  // The excursion case is scored against base, the course it left, while the other shapes are
  // scored against their own input.
  const Case cases[] = {
      {"cup", cup, cup, 6.0},  // the sharp corners are rounded a little
      {"excursion", excursion, base, 1.5},
      {"druse", druse, druse, 1.5},
      {"foveal pit", pit, pit, 1.0},
  };
  for (const auto& k : cases) {
    Grid in(1, 1, C), out(1, 1, C);
    for (int c = 0; c < C; ++c) in.at(0, 0, c) = static_cast<float>(k.data(c));
    octseg::fit_surfaces(in.cview(), out.view(), octseg::SurfaceFitParams{}, nullptr);
    double worst = 0.0;
    int at = 0;
    for (int c = 0; c < C; ++c) {
      const double e = std::fabs(out.at(0, 0, c) - k.truth(c));
      // The comma operator records both the largest error and the A-scan where it occurs, for the
      // failure message.
      if (e > worst) worst = e, at = c;
    }
    EXPECT_LT(worst, k.tol) << k.name << ": worst error at A-scan " << at;
  }
}
