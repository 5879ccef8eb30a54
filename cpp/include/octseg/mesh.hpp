#pragma once
// Height-surface meshes of the 3D view: grid points (row, column, height), a
// normalised "Intensity" scalar per point and quadrilateral cells, as flat arrays
// ready to be wrapped by VTK without copying.
#include <cstdint>
#include <limits>
#include <span>

#include "octseg/view.hpp"

namespace octseg {

// Points and scalars of the height surface of a 2-D image (H x W).
//
// Point k = r*W + c is (r, c, z) with z = the pixel converted to float32, written
// to `points` as three floats (row and column are exact in float32 up to 2^24, and z
// is a float32 value, so nothing is lost against doubles while half the bytes are
// written); `scalars[k]` = (z - min) / (max - min + 1e-6) in
// float32 arithmetic, min and max taken over the whole image (a constant image gives
// 0 everywhere). Preconditions: points holds 3*H*W floats, scalars H*W floats.
template <typename T>
void image_surface(const View2<const T>& img, float* points, float* scalars);

// The widest range of boundary positions: every finite value.
inline constexpr double kAnyRow = std::numeric_limits<double>::max();

// Side of the square a boundary surface is stretched to: the image's own size
// when it is already square, else the larger of its two sizes.
std::int64_t square_side(std::int64_t rows, std::int64_t cols);

// Side of the point grid of a boundary surface: `square_side`, but at most
// `max_side` (a `max_side` of 0 or less sets no bound). A bounded grid samples the
// curve; its points still span the whole square (see `boundary_surfaces`).
std::int64_t surface_side(std::int64_t rows, std::int64_t cols, std::int64_t max_side);

// Height surface of one boundary curve (frames x A-scans of row positions), in one
// pass: height = top - (curve + offset), where the offset (frames x A-scans, may be
// null) is added only when some value of the curve is above 1; transposed when
// asked (A-scans along the first axis); stretched to a square of side
// `square_side` by nearest-neighbour index maps (output position k of an axis of n
// samples takes source index round(k*(n-1)/(side-1)), ties to even); then points
// and scalars as `image_surface` makes them from that square image. The height is
// formed in double precision and rounded once to float32.
//
// With `max_side` > 0 the grid has `surface_side` points a side instead, so that a
// volume of many frames or A-scans does not make a surface of millions of points:
// the same index maps then sample the curve (output k takes source index
// round(k*(n-1)/(grid-1))), and point (r, c) stands at (r*s, c*s, z) with
// s = (square_side-1)/(grid-1), so the grid still spans the square of side
// `square_side` that the en-face display and the picking measure in. Without a
// bound, or when the square fits, s = 1 and nothing changes. The scalars are
// normalised by the smallest and largest height of the whole curve in both cases.
//
// A boundary position (curve + offset) that is not finite, or lies outside
// [min_row, max_row], holds no boundary: its height is NaN, a gap in the surface
// that VTK neither draws nor counts in the scene's bounds, and it takes no part in
// the scalars' range. (A NaN position is a gap whatever the range.)
//
// Preconditions: the curve is not empty; `offset`, when given, has the curve's
// shape; points holds 3*n*n floats, scalars n*n floats, n = surface_side.
template <typename T>
void boundary_surface(const View2<const T>& curve, const View2<const double>* offset, double top, bool transpose,
                      float* points, float* scalars, std::int64_t max_side = 0, double min_row = -kAnyRow,
                      double max_row = kAnyRow);

// The same for several curves of one shape at once (all surfaces of the 3D view);
// surface i is written to points[i] and scalars[i].
template <typename T>
void boundary_surfaces(std::span<const View2<const T>> curves, const View2<const double>* offset, double top,
                       bool transpose, std::span<float* const> points, std::span<float* const> scalars,
                       std::int64_t max_side = 0, double min_row = -kAnyRow, double max_row = kAnyRow);

// Quadrilateral cells of an H x W point grid, one per grid square in row-major
// order of its top-left point (r, c), with the corners r*W+c, (r+1)*W+c,
// (r+1)*W+c+1, r*W+c+1 (counter-clockwise seen from +z). VTK's cell-array layout:
// `offsets` (cells + 1 entries: 0, 4, 8, ...) and `connectivity` (4 ids per cell).
// Preconditions: H, W >= 1; the arrays hold (H-1)(W-1)+1 and 4(H-1)(W-1) entries.
void quad_grid_cells(std::int64_t rows, std::int64_t cols, std::int64_t* offsets, std::int64_t* connectivity);

}  // namespace octseg
