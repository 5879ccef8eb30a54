/*
 * Resamples 3-D arrays indexed (frame, row, column) by nearest or linear interpolation, and shifts
 * each column's rows by a per-column offset. make_axis_map converts each axis's input and output
 * sizes into source indices and weights once. resize3d then applies those maps along frames, rows
 * and columns, parallelised with OpenMP. Both kernels are explicitly instantiated for a fixed set
 * of element types.
 */
#include "octseg/resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace octseg {

// For each output index j, nearest stores one source index, while linear stores neighbours lo and
// hi plus weight w toward hi. Sample centres line up, so j maps to (j + 0.5) * in / out.
AxisMap make_axis_map(std::ptrdiff_t in, std::ptrdiff_t out, ResizeOrder order) {
  AxisMap m;
  const auto n = static_cast<std::size_t>(out);
  m.lo.resize(n);
  m.hi.resize(n);
  m.w.assign(n, 0.0f);
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  for (std::ptrdiff_t j = 0; j < out; ++j) {
    const auto ju = static_cast<std::size_t>(j);
    // Equal sizes map j to itself with weight 0.
    if (in == out) {
      m.lo[ju] = m.hi[ju] = j;
      continue;
    }
    if (order == ResizeOrder::Nearest) {
      // For example, in=4 and out=2 give scale 2, so j=0 picks source 1 and j=1 picks source 3; w
      // stays 0.
      auto i = static_cast<std::ptrdiff_t>(std::floor((static_cast<double>(j) + 0.5) * scale));
      m.lo[ju] = m.hi[ju] = std::clamp<std::ptrdiff_t>(i, 0, in - 1);
    } else {
      // For example, in=2 and out=4: j=0 gives x=-0.25, clamped to 0 (lo 0, hi 1, w 0); j=1 gives
      // w 0.25; j=3 gives 1.25, clamped to 1, so lo=hi=1.
      double x = (static_cast<double>(j) + 0.5) * scale - 0.5;
      x = std::clamp(x, 0.0, static_cast<double>(in - 1));
      auto i0 = static_cast<std::ptrdiff_t>(std::floor(x));
      i0 = std::min(i0, in - 1);
      m.lo[ju] = i0;
      m.hi[ju] = std::min(i0 + 1, in - 1);
      m.w[ju] = static_cast<float>(x - static_cast<double>(i0));
    }
  }
  return m;
}

namespace {

template <typename T>
inline T from_float(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    // Integer types round to nearest (ties to even under the default rounding mode) and saturate,
    // so 300.0 becomes 255 and -3.0 becomes 0 for uint8.
    return static_cast<T>(std::clamp(std::nearbyint(v), lo, hi));
  }
}

}  // namespace

template <typename T>
void resize3d(const View3<const T>& src, const View3<T>& dst, ResizeOrder order, bool parallel) {
  const AxisMap mf = make_axis_map(src.shape[0], dst.shape[0], order);
  const AxisMap mr = make_axis_map(src.shape[1], dst.shape[1], order);
  const AxisMap mc = make_axis_map(src.shape[2], dst.shape[2], order);
  const std::ptrdiff_t F = dst.shape[0], R = dst.shape[1], C = dst.shape[2];
  if (order == ResizeOrder::Nearest) {
#pragma omp parallel for collapse(2) schedule(static) if (parallel)
    for (std::ptrdiff_t f = 0; f < F; ++f) {
      for (std::ptrdiff_t r = 0; r < R; ++r) {
        // Nearest is a plain copy from the mapped source frame, row and column.
        const T* s = src.data + mf.lo[static_cast<std::size_t>(f)] * src.stride[0] +
                     mr.lo[static_cast<std::size_t>(r)] * src.stride[1];
        T* d = dst.data + f * dst.stride[0] + r * dst.stride[1];
        for (std::ptrdiff_t c = 0; c < C; ++c)
          d[c * dst.stride[2]] = s[mc.lo[static_cast<std::size_t>(c)] * src.stride[2]];
      }
    }
    return;
  }
  // Linear: blend the two (or one) source frames and rows into a row buffer of
  // source columns, then interpolate along the columns.
  const std::ptrdiff_t Cs = src.shape[2];
#pragma omp parallel if (parallel)
  {
    // Each thread owns one row buffer sized to the source width.
    std::vector<float> row(static_cast<std::size_t>(Cs));
#pragma omp for collapse(2) schedule(static)
    for (std::ptrdiff_t f = 0; f < F; ++f) {
      for (std::ptrdiff_t r = 0; r < R; ++r) {
        const auto fu = static_cast<std::size_t>(f), ru = static_cast<std::size_t>(r);
        const float wf = mf.w[fu], wr = mr.w[ru];
        const T* s00 = src.data + mf.lo[fu] * src.stride[0] + mr.lo[ru] * src.stride[1];
        const T* s01 = src.data + mf.lo[fu] * src.stride[0] + mr.hi[ru] * src.stride[1];
        const T* s10 = src.data + mf.hi[fu] * src.stride[0] + mr.lo[ru] * src.stride[1];
        const T* s11 = src.data + mf.hi[fu] * src.stride[0] + mr.hi[ru] * src.stride[1];
        // The bilinear weights sum to 1; e.g. wf=0.25 and wr=0.5 give 0.375, 0.375, 0.125 and
        // 0.125.
        const float a00 = (1.0f - wf) * (1.0f - wr), a01 = (1.0f - wf) * wr, a10 = wf * (1.0f - wr), a11 = wf * wr;
        const std::ptrdiff_t sc = src.stride[2];
        for (std::ptrdiff_t c = 0; c < Cs; ++c) {
          row[static_cast<std::size_t>(c)] =
              a00 * static_cast<float>(s00[c * sc]) + a01 * static_cast<float>(s01[c * sc]) +
              a10 * static_cast<float>(s10[c * sc]) + a11 * static_cast<float>(s11[c * sc]);
        }
        T* d = dst.data + f * dst.stride[0] + r * dst.stride[1];
        for (std::ptrdiff_t c = 0; c < C; ++c) {
          const auto cu = static_cast<std::size_t>(c);
          const float v0 = row[static_cast<std::size_t>(mc.lo[cu])], v1 = row[static_cast<std::size_t>(mc.hi[cu])];
          // The column interpolation runs in float, and from_float then rounds or clamps the
          // result to T.
          d[c * dst.stride[2]] = from_float<T>(static_cast<double>(v0 + mc.w[cu] * (v1 - v0)));
        }
      }
    }
  }
}

// Sets dst(f, r, c) to src(f, r + offset(f, c), c), or to fill when that row falls outside 0..R-1;
// e.g. with R=5 and offset 2, source rows 2..4 land at rows 0..2 and rows 3 and 4 get fill.
template <typename T>
void roll_rows_inverse(const View3<const T>& src, const View3<T>& dst, const View2<const std::int64_t>& offset,
                       T fill) {
  const std::ptrdiff_t F = src.shape[0], R = src.shape[1], C = src.shape[2];
  // With zero rows there is nothing to write.
  if (R == 0) return;
#pragma omp parallel
  {
    std::vector<std::ptrdiff_t> k(static_cast<std::size_t>(C));
#pragma omp for schedule(static)
    for (std::ptrdiff_t f = 0; f < F; ++f) {
      for (std::ptrdiff_t c = 0; c < C; ++c) {
        const std::int64_t o = offset(f, c);
        // Offsets beyond the height only shift in fill; clamp to keep the sums in range.
        k[static_cast<std::size_t>(c)] = static_cast<std::ptrdiff_t>(std::clamp<std::int64_t>(o, -R, R));
      }
      for (std::ptrdiff_t r = 0; r < R; ++r) {
        for (std::ptrdiff_t c = 0; c < C; ++c) {
          const std::ptrdiff_t sr = r + k[static_cast<std::size_t>(c)];
          dst(f, r, c) = (sr >= 0 && sr < R) ? src(f, sr, c) : fill;
        }
      }
    }
  }
}

std::ptrdiff_t pow2_multiple(std::ptrdiff_t size, int level) {
  // Rounds size to the nearest multiple of 2^level, with halves rounding up and never below one
  // multiple: size 100 at level 4 gives 6*16=96, and size 5 gives 16. level is clamped to 0..30.
  const std::ptrdiff_t m = std::ptrdiff_t{1} << std::clamp(level, 0, 30);
  const std::ptrdiff_t k = (size + m / 2) / m;
  return std::max<std::ptrdiff_t>(1, k) * m;
}

// Explicit instantiations; a type not listed here has no definition to link against.
#define OCTSEG_RESAMPLE_INST(T)                                                         \
  template void resize3d<T>(const View3<const T>&, const View3<T>&, ResizeOrder, bool); \
  template void roll_rows_inverse<T>(const View3<const T>&, const View3<T>&, const View2<const std::int64_t>&, T);
OCTSEG_RESAMPLE_INST(std::uint8_t)
OCTSEG_RESAMPLE_INST(std::uint16_t)
OCTSEG_RESAMPLE_INST(std::int16_t)
OCTSEG_RESAMPLE_INST(std::int32_t)
OCTSEG_RESAMPLE_INST(std::int64_t)
OCTSEG_RESAMPLE_INST(float)
OCTSEG_RESAMPLE_INST(double)
#undef OCTSEG_RESAMPLE_INST

}  // namespace octseg
