#include "octseg/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <omp.h>
#include <vector>

namespace octseg {

namespace {

// A float32 height image with its smallest and largest value.
struct Heights {
  std::vector<float> z;
  std::ptrdiff_t rows = 0, cols = 0;
  float lo = 0.0f, hi = 0.0f;
};

// The range of the finite heights (gaps left out); 0..0 when there is none, so that
// the scalars of an all-gap surface are NaN only where its heights are.
void finish_range(Heights& h) {
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  for (float v : h.z) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (lo > hi) lo = hi = 0.0f;
  h.lo = lo;
  h.hi = hi;
}

template <typename T>
Heights image_heights(const View2<const T>& img) {
  Heights h;
  h.rows = img.shape[0];
  h.cols = img.shape[1];
  h.z.resize(static_cast<std::size_t>(h.rows * h.cols));
  float* z = h.z.data();
  for (std::ptrdiff_t r = 0; r < h.rows; ++r)
    for (std::ptrdiff_t c = 0; c < h.cols; ++c) z[r * h.cols + c] = static_cast<float>(img(r, c));
  finish_range(h);
  return h;
}

// top - (curve + offset), transposed when asked; the offset only when a value is above 1.
// A position outside [min_row, max_row], or not finite, gives a NaN height (a gap).
template <typename T>
Heights curve_heights(const View2<const T>& curve, const View2<const double>* offset, double top, bool transpose,
                      double min_row, double max_row) {
  constexpr float gap = std::numeric_limits<float>::quiet_NaN();
  const std::ptrdiff_t nf = curve.shape[0], na = curve.shape[1];
  bool above_one = false;
  for (std::ptrdiff_t f = 0; f < nf && !above_one; ++f)
    for (std::ptrdiff_t a = 0; a < na; ++a)
      if (static_cast<double>(curve(f, a)) > 1.0) {
        above_one = true;
        break;
      }
  const View2<const double>* off = above_one ? offset : nullptr;
  Heights h;
  h.rows = transpose ? na : nf;
  h.cols = transpose ? nf : na;
  h.z.resize(static_cast<std::size_t>(nf * na));
  for (std::ptrdiff_t f = 0; f < nf; ++f)
    for (std::ptrdiff_t a = 0; a < na; ++a) {
      const double b = static_cast<double>(curve(f, a)) + (off ? (*off)(f, a) : 0.0);
      const std::size_t at = static_cast<std::size_t>(transpose ? a * nf + f : f * na + a);
      // The negated test also takes NaN; the height of a kept position is finite in float32.
      const bool kept = b >= min_row && b <= max_row && std::isfinite(static_cast<float>(top - b));
      h.z[at] = kept ? static_cast<float>(top - b) : gap;
    }
  finish_range(h);
  return h;
}

// Nearest-neighbour index map of one axis of n samples onto `side` positions.
std::vector<std::ptrdiff_t> index_map(std::ptrdiff_t n, std::ptrdiff_t side) {
  if (side == 1) return std::vector<std::ptrdiff_t>(1, 0);
  std::vector<std::ptrdiff_t> m(static_cast<std::size_t>(side));
  for (std::ptrdiff_t k = 0; k < side; ++k) {
    // round(k*(n-1)/(side-1)) in float64, ties to even (the default rounding mode).
    const double at = static_cast<double>(k * (n - 1)) / static_cast<double>(side - 1);
    m[static_cast<std::size_t>(k)] = side == n ? k : static_cast<std::ptrdiff_t>(std::nearbyint(at));
  }
  return m;
}

// One output row of points and scalars; grid position (r, c) stands at
// (r*spacing, c*spacing). The scalars follow the float32 formula
// (z - lo) / (hi - lo + 1e-6f) operation by operation.
inline void write_row(const Heights& h, std::ptrdiff_t r, std::ptrdiff_t src_row, const std::ptrdiff_t* cmap,
                      std::ptrdiff_t out_cols, double spacing, float* points, float* scalars) {
  const float* zrow = h.z.data() + src_row * h.cols;
  const float den = (h.hi - h.lo) + 1e-6f;
  float* p = points + 3 * r * out_cols;
  float* s = scalars + r * out_cols;
  const float x = static_cast<float>(static_cast<double>(r) * spacing);
  for (std::ptrdiff_t c = 0; c < out_cols; ++c) {
    const float z = zrow[cmap[c]];
    p[3 * c] = x;
    p[3 * c + 1] = static_cast<float>(static_cast<double>(c) * spacing);
    p[3 * c + 2] = z;
    s[c] = (z - h.lo) / den;
  }
}

// The point writes are bound by memory bandwidth, which a few threads already fill;
// more only compete with the rest of the application for the cores.
int write_threads() { return std::min(omp_get_max_threads(), 4); }

struct Layout {
  std::ptrdiff_t out_rows, out_cols;
  std::vector<std::ptrdiff_t> rmap, cmap;
  double spacing;  // world units between neighbouring grid points
};

Layout square_layout(std::ptrdiff_t rows, std::ptrdiff_t cols, std::int64_t max_side) {
  const std::ptrdiff_t square = static_cast<std::ptrdiff_t>(square_side(rows, cols));
  const std::ptrdiff_t side = static_cast<std::ptrdiff_t>(surface_side(rows, cols, max_side));
  const double spacing =
      side == square || side < 2 ? 1.0 : static_cast<double>(square - 1) / static_cast<double>(side - 1);
  return Layout{side, side, index_map(rows, side), index_map(cols, side), spacing};
}

}  // namespace

std::int64_t square_side(std::int64_t rows, std::int64_t cols) { return rows == cols ? rows : std::max(rows, cols); }

std::int64_t surface_side(std::int64_t rows, std::int64_t cols, std::int64_t max_side) {
  const std::int64_t side = square_side(rows, cols);
  return max_side > 0 ? std::min(side, max_side) : side;
}

template <typename T>
void image_surface(const View2<const T>& img, float* points, float* scalars) {
  const Heights h = image_heights(img);
  const std::vector<std::ptrdiff_t> cmap = index_map(h.cols, h.cols);
#pragma omp parallel for schedule(static) if (h.rows * h.cols > (1 << 16))
  for (std::ptrdiff_t r = 0; r < h.rows; ++r) write_row(h, r, r, cmap.data(), h.cols, 1.0, points, scalars);
}

template <typename T>
void boundary_surface(const View2<const T>& curve, const View2<const double>* offset, double top, bool transpose,
                      float* points, float* scalars, std::int64_t max_side, double min_row, double max_row) {
  const View2<const T> one[1] = {curve};
  float* const p[1] = {points};
  float* const s[1] = {scalars};
  boundary_surfaces<T>(one, offset, top, transpose, p, s, max_side, min_row, max_row);
}

// Two stages: the small height images (one per curve, with their ranges), then the
// stretched points and scalars, spread over the threads by (surface, output row).
// Every output page is first touched by the thread that fills it.
template <typename T>
void boundary_surfaces(std::span<const View2<const T>> curves, const View2<const double>* offset, double top,
                       bool transpose, std::span<float* const> points, std::span<float* const> scalars,
                       std::int64_t max_side, double min_row, double max_row) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(curves.size());
  if (n == 0) return;
  std::vector<Heights> heights(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(dynamic, 1) if (n > 1)
  for (std::ptrdiff_t i = 0; i < n; ++i)
    heights[static_cast<std::size_t>(i)] =
        curve_heights(curves[static_cast<std::size_t>(i)], offset, top, transpose, min_row, max_row);
  const Layout lay = square_layout(heights[0].rows, heights[0].cols, max_side);
  const std::ptrdiff_t tasks = n * lay.out_rows;
#pragma omp parallel for schedule(static) num_threads(write_threads()) if (tasks * lay.out_cols > (1 << 16))
  for (std::ptrdiff_t t = 0; t < tasks; ++t) {
    const std::size_t i = static_cast<std::size_t>(t / lay.out_rows);
    const std::ptrdiff_t r = t % lay.out_rows;
    write_row(heights[i], r, lay.rmap[static_cast<std::size_t>(r)], lay.cmap.data(), lay.out_cols, lay.spacing,
              points[i], scalars[i]);
  }
}

void quad_grid_cells(std::int64_t rows, std::int64_t cols, std::int64_t* offsets, std::int64_t* connectivity) {
  const std::int64_t qr = std::max<std::int64_t>(rows - 1, 0), qc = std::max<std::int64_t>(cols - 1, 0);
  const std::int64_t cells = qr * qc;
#pragma omp parallel for schedule(static) if (cells > (1 << 16))
  for (std::int64_t r = 0; r < qr; ++r) {
    for (std::int64_t c = 0; c < qc; ++c) {
      const std::int64_t k = r * qc + c;
      std::int64_t* q = connectivity + 4 * k;
      q[0] = r * cols + c;
      q[1] = (r + 1) * cols + c;
      q[2] = (r + 1) * cols + c + 1;
      q[3] = r * cols + c + 1;
      offsets[k] = 4 * k;
    }
  }
  offsets[cells] = 4 * cells;
}

#define OCTSEG_MESH(T)                                                                                            \
  template void image_surface(const View2<const T>&, float*, float*);                                             \
  template void boundary_surface(const View2<const T>&, const View2<const double>*, double, bool, float*, float*, \
                                 std::int64_t, double, double);                                                   \
  template void boundary_surfaces(std::span<const View2<const T>>, const View2<const double>*, double, bool,      \
                                  std::span<float* const>, std::span<float* const>, std::int64_t, double, double);
OCTSEG_MESH(float)
OCTSEG_MESH(double)
OCTSEG_MESH(std::uint8_t)
OCTSEG_MESH(std::uint16_t)
OCTSEG_MESH(std::int16_t)
OCTSEG_MESH(std::int32_t)
#undef OCTSEG_MESH

}  // namespace octseg
