#include "octseg/interp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <vector>

// The values must equal SciPy's evaluation operation for operation, so the compiler
// may not fuse multiplies and adds into FMA instructions.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace octseg {

namespace {

// Columns handled together: the key rows and slopes of a block stay in cache while
// the frames between two keys are written row by row.
constexpr std::ptrdiff_t kBlock = 64;

inline int sign_of(double v) { return (v > 0.0) - (v < 0.0); }

// One-sided three-point end slope, kept from overshooting (SciPy's `_edge_case`).
inline double end_slope(double h0, double h1, double m0, double m1) {
  double d = ((2.0 * h0 + h1) * m0 - h0 * m1) / (h0 + h1);
  const bool wrong_sign = sign_of(d) != sign_of(m0);
  const bool too_steep = sign_of(m0) != sign_of(m1) && std::fabs(d) > 3.0 * std::fabs(m0);
  if (wrong_sign) {
    d = 0.0;
  } else if (too_steep) {
    d = 3.0 * m0;
  }
  return d;
}

// Coefficients of the cubic on one interval of length h from its end values and
// slopes, in SciPy's PPoly order (c0 s^3 + c1 s^2 + c2 s + c3).
struct Cubic {
  double c0, c1, c2, c3;
};

inline Cubic hermite(double y0, double y1, double d0, double d1, double h) {
  const double slope = (y1 - y0) / h;
  const double t = (d0 + d1 - 2.0 * slope) / h;
  return Cubic{t / h, (slope - d0) / h - t, d0, y0};
}

// Evaluated by rising powers of s, as SciPy's `evaluate_poly1` does.
inline double eval(const Cubic& c, double s) {
  double res = 0.0, z = 1.0;
  res = res + c.c3 * z;
  z *= s;
  res = res + c.c2 * z;
  z *= s;
  res = res + c.c1 * z;
  z *= s;
  res = res + c.c0 * z;
  return res;
}

// The interpolated frames of the interval (k0, k1) of one column; the ends are not written.
template <typename T>
inline void write_interval(const View2<T>& curve, std::ptrdiff_t col, std::int64_t k0, std::int64_t k1,
                           const Cubic& c) {
  for (std::int64_t f = k0 + 1; f < k1; ++f) {
    curve(static_cast<std::ptrdiff_t>(f), col) = static_cast<T>(eval(c, static_cast<double>(f - k0)));
  }
}

// PCHIP slopes at the keys of one column (SciPy's `_find_derivatives`).
void pchip_slopes(const double* y, const double* h, std::ptrdiff_t n, double* m, double* d) {
  for (std::ptrdiff_t i = 0; i + 1 < n; ++i) m[i] = (y[i + 1] - y[i]) / h[i];
  if (n == 2) {
    d[0] = d[1] = m[0];
    return;
  }
  for (std::ptrdiff_t i = 1; i + 1 < n; ++i) {
    const double ma = m[i - 1], mb = m[i];
    if (sign_of(mb) != sign_of(ma) || mb == 0.0 || ma == 0.0) {
      d[i] = 0.0;
      continue;
    }
    const double w1 = 2.0 * h[i] + h[i - 1];
    const double w2 = h[i] + 2.0 * h[i - 1];
    const double whmean = (w1 / ma + w2 / mb) / (w1 + w2);
    d[i] = 1.0 / whmean;
  }
  d[0] = end_slope(h[0], h[1], m[0], m[1]);
  d[n - 1] = end_slope(h[n - 2], h[n - 3], m[n - 2], m[n - 3]);
}

}  // namespace

// Work is split into (curve, block of columns) items. For each item the key rows are
// gathered once, the slopes computed per column, and then each interval between two
// keys is written frame by frame across the block, so every write runs along a row.
template <typename T>
void pchip_key_frames(std::span<const View2<T>> curves, std::span<const std::int64_t> keys) {
  if (curves.empty() || keys.size() < 2) return;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(keys.size());
  const std::int64_t* key = keys.data();
  const View2<T>* curve_of = curves.data();
  const std::ptrdiff_t cols = curves[0].shape[1];
  const std::ptrdiff_t blocks = (cols + kBlock - 1) / kBlock;
  const std::ptrdiff_t items = static_cast<std::ptrdiff_t>(curves.size()) * blocks;
  std::vector<double> spans(static_cast<std::size_t>(n - 1));
  double* h = spans.data();
  for (std::ptrdiff_t i = 0; i + 1 < n; ++i) h[i] = static_cast<double>(key[i + 1] - key[i]);
  const double work =
      static_cast<double>(curves.size()) * static_cast<double>(cols) * static_cast<double>(keys.back() - keys.front());

#pragma omp parallel if (work > 65536.0)
  {
    // Per thread: key rows and slopes of one block (key-major), and one column's worth.
    std::vector<double> block_buf(static_cast<std::size_t>(2 * n * kBlock)),
        column_buf(static_cast<std::size_t>(3 * n));
    double* y = block_buf.data();
    double* d = y + n * kBlock;
    double* yc = column_buf.data();
    double* mc = yc + n;
    double* dc = mc + n;
    std::array<Cubic, kBlock> cub;
#pragma omp for schedule(static)
    for (std::ptrdiff_t it = 0; it < items; ++it) {
      const View2<T>& curve = curve_of[it / blocks];
      const std::ptrdiff_t c0 = (it % blocks) * kBlock;
      const std::ptrdiff_t nc = std::min(kBlock, cols - c0);
      for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::ptrdiff_t f = static_cast<std::ptrdiff_t>(key[i]);
        for (std::ptrdiff_t j = 0; j < nc; ++j) y[i * kBlock + j] = static_cast<double>(curve(f, c0 + j));
      }
      for (std::ptrdiff_t j = 0; j < nc; ++j) {
        for (std::ptrdiff_t i = 0; i < n; ++i) yc[i] = y[i * kBlock + j];
        pchip_slopes(yc, h, n, mc, dc);
        for (std::ptrdiff_t i = 0; i < n; ++i) d[i * kBlock + j] = dc[i];
      }
      const std::ptrdiff_t st = curve.stride[1];
      for (std::ptrdiff_t i = 0; i + 1 < n; ++i) {
        if (key[i + 1] - key[i] < 2) continue;
        for (std::ptrdiff_t j = 0; j < nc; ++j) {
          const std::ptrdiff_t a = i * kBlock + j, b = a + kBlock;
          cub[static_cast<std::size_t>(j)] = hermite(y[a], y[b], d[a], d[b], h[i]);
        }
        for (std::int64_t f = key[i] + 1; f < key[i + 1]; ++f) {
          const double s = static_cast<double>(f - key[i]);
          T* row = &curve(static_cast<std::ptrdiff_t>(f), c0);
          for (std::ptrdiff_t j = 0; j < nc; ++j)
            row[j * st] = static_cast<T>(eval(cub[static_cast<std::size_t>(j)], s));
        }
      }
    }
  }
}

// A row value a fill can start or end at: any value of an integer curve, a finite one of a
// floating curve (a NaN or infinite row is no boundary position to draw a line to).
template <typename T>
inline bool usable(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(v);
  } else {
    return true;
  }
}

// Each column is independent: the key search walks at most `step` frames each way.
template <typename T>
void fill_from_key_mask(const View2<T>& curve, const View2<const std::uint8_t>& mask, std::int64_t frame,
                        std::int64_t step) {
  const std::int64_t frames = curve.shape[0];
  const std::ptrdiff_t cols = curve.shape[1];
  const std::int64_t lo = std::max<std::int64_t>(0, frame - step);
  const std::int64_t hi = std::min<std::int64_t>(frames - 1, frame + step);
  const auto f_ = [](std::int64_t f) { return static_cast<std::ptrdiff_t>(f); };
#pragma omp parallel for schedule(static) if (static_cast<double>(cols) * static_cast<double>(hi - lo) > 262144.0)
  for (std::ptrdiff_t c = 0; c < cols; ++c) {
    if (!usable(curve(f_(frame), c))) continue;  // no anchor in this column: nothing to draw
    std::int64_t below = -1, above = -1;
    for (std::int64_t f = frame - 1; f >= lo; --f) {
      if (mask(f_(f), c) > 0 && usable(curve(f_(f), c))) {
        below = f;
        break;
      }
    }
    for (std::int64_t f = frame + 1; f <= hi; ++f) {
      if (mask(f_(f), c) > 0 && usable(curve(f_(f), c))) {
        above = f;
        break;
      }
    }
    const double here = static_cast<double>(curve(f_(frame), c));
    if (below >= 0) {
      const double y0 = static_cast<double>(curve(f_(below), c));
      const double m = (here - y0) / static_cast<double>(frame - below);
      write_interval(curve, c, below, frame, hermite(y0, here, m, m, static_cast<double>(frame - below)));
    }
    if (above >= 0) {
      const double y1 = static_cast<double>(curve(f_(above), c));
      const double m = (y1 - here) / static_cast<double>(above - frame);
      write_interval(curve, c, frame, above, hermite(here, y1, m, m, static_cast<double>(above - frame)));
    }
  }
}

#define OCTSEG_INTERP(T)                                                                    \
  template void pchip_key_frames(std::span<const View2<T>>, std::span<const std::int64_t>); \
  template void fill_from_key_mask(const View2<T>&, const View2<const std::uint8_t>&, std::int64_t, std::int64_t);
OCTSEG_INTERP(float)
OCTSEG_INTERP(double)
OCTSEG_INTERP(std::int16_t)
OCTSEG_INTERP(std::uint16_t)
OCTSEG_INTERP(std::int32_t)
#undef OCTSEG_INTERP

}  // namespace octseg
