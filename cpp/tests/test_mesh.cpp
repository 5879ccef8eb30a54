/*
 * Checks the mesh builders that turn 2-D grids into points and quad cells. image_surface places
 * each pixel at (row, column, value). quad_grid_cells links neighbouring points into quads.
 * boundary_surface turns a frames x A-scans curve into heights on a square grid, stretched and
 * optionally bounded. Points are interleaved x, y, z floats with one scalar per point, held and
 * read back by Surface. src_index recomputes the stretch independently, so the expected source of
 * each grid point can be checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "octseg/mesh.hpp"

using octseg::View2;

namespace {

struct Surface {
  std::vector<float> points;
  std::vector<float> scalars;
  // Room for n points: 3n coordinates and n scalars.
  explicit Surface(std::int64_t n) : points(static_cast<std::size_t>(3 * n)), scalars(static_cast<std::size_t>(n)) {}
  double x(std::int64_t k) const { return points[static_cast<std::size_t>(3 * k)]; }
  double y(std::int64_t k) const { return points[static_cast<std::size_t>(3 * k + 1)]; }
  double z(std::int64_t k) const { return points[static_cast<std::size_t>(3 * k + 2)]; }
};

template <typename T>
View2<const T> view(const std::vector<T>& v, std::ptrdiff_t rows, std::ptrdiff_t cols) {
  return View2<const T>{v.data(), {rows, cols}, {cols, 1}};
}

// Reference of the stretch: round(k*(n-1)/(side-1)), ties to even.
std::ptrdiff_t src_index(std::ptrdiff_t k, std::ptrdiff_t n, std::ptrdiff_t side) {
  // For example, k = 1, n = 3, side = 5 gives 2/4 = 0.5, which rounds to 0; k = 3 gives 1.5, which
  // rounds to 2.
  return static_cast<std::ptrdiff_t>(std::nearbyint(static_cast<double>(k * (n - 1)) / static_cast<double>(side - 1)));
}

}  // namespace

TEST(Mesh, TwoByTwoImageGivesFourPointsAndOneCounterClockwiseQuad) {
  const std::vector<float> img{1.0f, 2.0f, 3.0f, 5.0f};
  Surface s(4);
  octseg::image_surface(view(img, 2, 2), s.points.data(), s.scalars.data());
  // Points follow the image in row-major order, with x the row, y the column and z the pixel
  // value.
  const double expected[4][3] = {{0, 0, 1}, {0, 1, 2}, {1, 0, 3}, {1, 1, 5}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(s.x(k), expected[k][0]);
    EXPECT_EQ(s.y(k), expected[k][1]);
    EXPECT_EQ(s.z(k), expected[k][2]);
  }
  std::vector<std::int64_t> offsets(2), conn(4);
  octseg::quad_grid_cells(2, 2, offsets.data(), conn.data());
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 4}));
  // The quad visits (0,0), (1,0), (1,1), (0,1), counter-clockwise in the x-y plane. The offsets
  // hold one more entry than there are cells and start at 0.
  EXPECT_EQ(conn, (std::vector<std::int64_t>{0, 2, 3, 1}));
}

TEST(Mesh, ScalarsAreNormalisedInFloat32) {
  const std::vector<double> img{0.0, 10.0, 10.0, 0.0};
  Surface s(4);
  octseg::image_surface(view(img, 2, 2), s.points.data(), s.scalars.data());
  // Scalars are (value - min) / (max - min + 1e-6), computed in float32, so the largest is just
  // below 1.
  const float den = 10.0f + 1e-6f;
  EXPECT_EQ(s.scalars[0], 0.0f);
  EXPECT_EQ(s.scalars[1], 10.0f / den);
  EXPECT_LT(s.scalars[1], 1.0f);
  const std::vector<std::uint8_t> flat(6, 7);
  Surface c(6);
  octseg::image_surface(view(flat, 2, 3), c.points.data(), c.scalars.data());
  // A constant image has zero range, so every scalar is 0 rather than a division by zero.
  for (float v : c.scalars) EXPECT_EQ(v, 0.0f);
}

TEST(Mesh, CellsOfThinAndWideGrids) {
  std::vector<std::int64_t> offsets(1, -1), conn;
  // A single row forms no quads, so only the leading 0 offset is written.
  octseg::quad_grid_cells(1, 5, offsets.data(), conn.data());
  EXPECT_EQ(offsets[0], 0);
  offsets.assign(7, 0);
  conn.assign(24, 0);
  octseg::quad_grid_cells(3, 4, offsets.data(), conn.data());
  // 3 x 4 points form 2 x 3 = 6 quads of 4 indices each, 24 in all; the last quad has its top-left
  // corner at row 1, column 2.
  EXPECT_EQ(offsets.back(), 24);
  // cell (1, 2): corners 6, 10, 11, 7
  EXPECT_EQ(std::vector<std::int64_t>(conn.begin() + 20, conn.end()), (std::vector<std::int64_t>{6, 10, 11, 7}));
}

TEST(Mesh, BoundarySurfaceIsTheStretchedHeightImage) {
  // 3 frames x 5 A-scans: stretched to 5 x 5; heights top - (curve + offset).
  const std::ptrdiff_t nf = 3, na = 5;
  std::vector<float> curve(static_cast<std::size_t>(nf * na));
  std::vector<double> off(curve.size());
  for (std::size_t i = 0; i < curve.size(); ++i) {
    curve[i] = 2.5f + static_cast<float>(i);
    // Offsets cycle through 0, 1 and 2, so neighbouring points get different offsets.
    off[i] = static_cast<double>(i % 3);
  }
  const View2<const double> ov = view(off, nf, na);
  for (bool transpose : {false, true}) {
    Surface s(25);
    // The side is the larger of 3 and 5. With transpose set, the A-scans run along x instead of
    // the frames.
    octseg::boundary_surface(view(curve, nf, na), &ov, 100.0, transpose, s.points.data(), s.scalars.data());
    const std::ptrdiff_t rows = transpose ? na : nf, cols = transpose ? nf : na;
    for (std::ptrdiff_t r = 0; r < 5; ++r) {
      for (std::ptrdiff_t c = 0; c < 5; ++c) {
        const std::ptrdiff_t i = src_index(r, rows, 5), j = src_index(c, cols, 5);
        const std::ptrdiff_t f = transpose ? j : i, a = transpose ? i : j;
        const std::size_t at = static_cast<std::size_t>(f * na + a);
        // The height is top minus (curve + offset), computed in double and then stored as float.
        const float h = static_cast<float>(100.0 - (static_cast<double>(curve[at]) + off[at]));
        const std::int64_t k = r * 5 + c;
        EXPECT_EQ(s.x(k), static_cast<double>(r));
        EXPECT_EQ(s.y(k), static_cast<double>(c));
        EXPECT_EQ(s.z(k), h) << transpose << " " << r << "," << c;
      }
    }
  }
}

TEST(Mesh, BoundaryWithoutValuesAboveOneGetsNoOffset) {
  const std::vector<float> curve(4, 1.0f);
  const std::vector<double> off(4, 30.0);
  const View2<const double> ov = view(off, 2, 2);
  Surface s(4);
  // Every curve value is 1.0, so the offsets of 30 are not applied: the height is 8 - 1 = 7, not 8
  // - 31.
  octseg::boundary_surface(view(curve, 2, 2), &ov, 8.0, false, s.points.data(), s.scalars.data());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(s.z(k), 7.0);
}

TEST(Mesh, SeveralSurfacesAtOnceEqualOneByOne) {
  const std::ptrdiff_t nf = 4, na = 9;
  std::vector<std::vector<float>> curves(3, std::vector<float>(static_cast<std::size_t>(nf * na)));
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t k = 0; k < curves[i].size(); ++k) curves[i][k] = static_cast<float>((k * 7 + i * 13) % 11) + 2.0f;
  std::vector<View2<const float>> views;
  std::vector<Surface> together(3, Surface(81));
  std::vector<float*> pts;
  std::vector<float*> scl;
  for (std::size_t i = 0; i < 3; ++i) {
    views.push_back(view(curves[i], nf, na));
    pts.push_back(together[i].points.data());
    scl.push_back(together[i].scalars.data());
  }
  // A null offset view gives heights without offsets. The batched call must match each single call
  // bit for bit.
  octseg::boundary_surfaces<float>(views, nullptr, 40.0, false, pts, scl);
  for (std::size_t i = 0; i < 3; ++i) {
    Surface one(81);
    octseg::boundary_surface(views[i], nullptr, 40.0, false, one.points.data(), one.scalars.data());
    EXPECT_EQ(one.points, together[i].points);
    EXPECT_EQ(one.scalars, together[i].scalars);
  }
  // square_side is the larger of the two extents.
  EXPECT_EQ(octseg::square_side(4, 9), 9);
  EXPECT_EQ(octseg::square_side(6, 6), 6);
}

TEST(Mesh, BoundedGridSamplesTheCurveAndSpansTheWholeSquare) {
  // 40 frames x 6 A-scans, at most 8 points a side: an 8 x 8 grid over the 40 x 40 square.
  const std::ptrdiff_t nf = 40, na = 6, grid = 8;
  std::vector<float> curve(static_cast<std::size_t>(nf * na));
  for (std::size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<float>(i);
  // A positive bound caps the side, 0 leaves it at the larger extent, and a bound above both
  // extents changes nothing.
  EXPECT_EQ(octseg::surface_side(nf, na, grid), grid);
  EXPECT_EQ(octseg::surface_side(nf, na, 0), nf);
  EXPECT_EQ(octseg::surface_side(6, 6, grid), 6);
  for (bool transpose : {false, true}) {
    Surface s(grid * grid);
    octseg::boundary_surface(view(curve, nf, na), nullptr, 500.0, transpose, s.points.data(), s.scalars.data(), grid);
    const std::ptrdiff_t rows = transpose ? na : nf, cols = transpose ? nf : na;
    // The 8 grid points per side cover the whole 40 x 40 square, 39/7 apart, so the last one lands
    // on 39.
    const double spacing = static_cast<double>(nf - 1) / static_cast<double>(grid - 1);
    for (std::ptrdiff_t r = 0; r < grid; ++r) {
      for (std::ptrdiff_t c = 0; c < grid; ++c) {
        const std::ptrdiff_t i = src_index(r, rows, grid), j = src_index(c, cols, grid);
        const std::ptrdiff_t f = transpose ? j : i, a = transpose ? i : j;
        const std::int64_t k = r * grid + c;
        // Coordinates are compared after the same float rounding the stored points get.
        EXPECT_EQ(s.x(k), static_cast<double>(static_cast<float>(static_cast<double>(r) * spacing)));
        EXPECT_EQ(s.y(k), static_cast<double>(static_cast<float>(static_cast<double>(c) * spacing)));
        EXPECT_EQ(s.z(k), 500.0 - static_cast<double>(curve[static_cast<std::size_t>(f * na + a)]));
      }
    }
    EXPECT_EQ(s.x(grid * grid - 1), static_cast<double>(nf - 1));  // the far corner of the square
    EXPECT_EQ(s.y(grid * grid - 1), static_cast<double>(nf - 1));
    EXPECT_EQ(s.z(0), 500.0);  // first and last rows of the curve
    EXPECT_EQ(s.z(grid * grid - 1), 500.0 - static_cast<double>(nf * na - 1));
  }
  // A square that fits is the unbounded surface itself.
  Surface bounded(36), plain(36);
  octseg::boundary_surface(view(curve, 6, 6), nullptr, 50.0, false, bounded.points.data(), bounded.scalars.data(), 8);
  octseg::boundary_surface(view(curve, 6, 6), nullptr, 50.0, false, plain.points.data(), plain.scalars.data());
  EXPECT_EQ(bounded.points, plain.points);
  EXPECT_EQ(bounded.scalars, plain.scalars);
}

TEST(Mesh, PositionsOutsideTheRowRangeOrNotFiniteAreGaps) {
  // 2 x 3 curve of rows 10..15 with one bad position each time; rows valid in [-50, 100].
  const double inf = std::numeric_limits<double>::infinity();
  // Each bad value replaces source (1, 1). Infinities, NaN and rows outside [-50, 100] all become
  // gaps.
  for (double bad : {inf, -inf, std::nan(""), 1e30, -1e30, 101.0, -51.0}) {
    std::vector<double> curve{10, 11, 12, 13, 14, 15};
    curve[4] = bad;
    Surface s(9);
    octseg::boundary_surface(view(curve, 2, 3), nullptr, 40.0, false, s.points.data(), s.scalars.data(), 0, -50.0,
                             100.0);
    // 3 x 3 square: rows map 0, 0, 1 (0.5 to even); columns 0, 1, 2. Source (1, 1) is point 7.
    for (std::int64_t k = 0; k < 9; ++k) {
      // Grid rows 0 and 1 read source row 0; grid row 2 reads source row 1, which starts at index
      // 3.
      const std::size_t at = static_cast<std::size_t>((k / 3 == 2 ? 3 : 0) + k % 3);
      if (k == 7) {
        // A gap gets a NaN height and a NaN scalar instead of a number.
        EXPECT_TRUE(std::isnan(s.z(k))) << bad;
        EXPECT_TRUE(std::isnan(s.scalars[7])) << bad;
        continue;
      }
      EXPECT_EQ(s.z(k), 40.0 - curve[at]) << bad << " " << k;
      // the scalars span the heights that are left: 25 (row 15) .. 30 (row 10)
      EXPECT_TRUE(s.scalars[static_cast<std::size_t>(k)] >= 0.0f && s.scalars[static_cast<std::size_t>(k)] < 1.0f);
    }
    // Point 0 has height 40 - 10 = 30, the top of the remaining range, so its scalar is (30 - 25)
    // / (5 + 1e-6).
    EXPECT_EQ(s.scalars[0], (30.0f - 25.0f) / (30.0f - 25.0f + 1e-6f)) << bad;
  }
  // The ends of the range are boundary positions; without a range only non-finite ones are gaps.
  std::vector<double> edge{-50, 100, 1e30, 12};
  Surface s(4);
  octseg::boundary_surface(view(edge, 2, 2), nullptr, 0.0, false, s.points.data(), s.scalars.data(), 0, -50.0, 100.0);
  // -50 and 100 lie exactly on the range ends and are kept: 0 - (-50) = 50 and 0 - 100 = -100.
  EXPECT_EQ(s.z(0), 50.0);
  EXPECT_EQ(s.z(1), -100.0);
  EXPECT_TRUE(std::isnan(s.z(2)));
  edge[3] = std::nan("");
  // Without a range, 1e30 passes through as a float height and only NaN becomes a gap.
  octseg::boundary_surface(view(edge, 2, 2), nullptr, 0.0, false, s.points.data(), s.scalars.data());
  EXPECT_EQ(s.z(2), static_cast<double>(static_cast<float>(-1e30)));
  EXPECT_TRUE(std::isnan(s.z(3)));
}
