#include "octseg/flatten.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace octseg {

// Offsets are whole rows and change slowly along a frame, so the columns of a frame
// fall into runs that share one offset. Per frame the runs are found once; then every
// output row is assembled run by run, each run one contiguous copy from the source row
// r - offset (or the fill where that row lies outside). Writes stream, reads stay in
// a few neighbouring rows. Frames are split between threads.
template <typename T>
void shift_ascans(const View3<const T>& src, const View2<const int32_t>& offset, const View3<T>& dst, T fill) {
  const std::ptrdiff_t nf = src.shape[0], nr = src.shape[1], nc = src.shape[2];
  const std::ptrdiff_t s2 = src.stride[2], d2 = dst.stride[2];
#pragma omp parallel
  {
    std::vector<std::ptrdiff_t> run_start, run_off;
#pragma omp for schedule(static)
    for (std::ptrdiff_t f = 0; f < nf; ++f) {
      run_start.clear();
      run_off.clear();
      for (std::ptrdiff_t c = 0; c < nc; ++c)
        if (c == 0 || offset(f, c) != offset(f, c - 1)) {
          run_start.push_back(c);
          run_off.push_back(offset(f, c));
        }
      run_start.push_back(nc);
      const std::size_t nruns = run_off.size();
      for (std::ptrdiff_t r = 0; r < nr; ++r) {
        T* out = &dst(f, r, 0);
        for (std::size_t k = 0; k < nruns; ++k) {
          const std::ptrdiff_t c0 = run_start[k], c1 = run_start[k + 1];
          const std::ptrdiff_t sr = r - run_off[k];
          if (sr < 0 || sr >= nr) {
            for (std::ptrdiff_t c = c0; c < c1; ++c) out[c * d2] = fill;
          } else if (s2 == 1 && d2 == 1) {
            std::copy(&src(f, sr, c0), &src(f, sr, c0) + (c1 - c0), out + c0);
          } else {
            const T* in = &src(f, sr, 0);
            for (std::ptrdiff_t c = c0; c < c1; ++c) out[c * d2] = in[c * s2];
          }
        }
      }
    }
  }
}

// Per frame, each row is first summed over the lateral window with a prefix sum along
// the columns; a running sum down the rows then gives every window sum (moving from
// centre row r-1 to r adds row r+h and drops row r-h-1), kept for the frame. A last
// pass per column finds the largest sum and then the deepest row that reaches the
// level. Each voxel is read once, whatever the window sizes. Frames are split
// between threads.
template <typename T>
void bright_band_rows(const View3<const T>& src, std::ptrdiff_t half_rows, std::ptrdiff_t half_cols, double rel_level,
                      const View2<int32_t>& out) {
  const std::ptrdiff_t nf = src.shape[0], nr = src.shape[1], nc = src.shape[2];
  const std::ptrdiff_t h = half_rows, w = half_cols;
  auto value = [](T x) -> double {
    if constexpr (std::is_floating_point_v<T>) {
      return std::isnan(x) ? 0.0 : static_cast<double>(x);
    } else {
      return static_cast<double>(x);
    }
  };
  const auto at = [](std::ptrdiff_t i) { return static_cast<std::size_t>(i); };
#pragma omp parallel
  {
    // lateral sums of every row, window sums of every centre row, running sums
    std::vector<double> lat(at(nr * nc)), win(at(nr * nc)), acc(at(nc)), best(at(nc)), prefix(at(nc + 1));
#pragma omp for schedule(static)
    for (std::ptrdiff_t f = 0; f < nf; ++f) {
      for (std::ptrdiff_t r = 0; r < nr; ++r) {
        prefix[0] = 0.0;
        for (std::ptrdiff_t c = 0; c < nc; ++c) prefix[at(c + 1)] = prefix[at(c)] + value(src(f, r, c));
        double* row = &lat[at(r * nc)];
        for (std::ptrdiff_t c = 0; c < nc; ++c) {
          const std::ptrdiff_t c0 = c - w < 0 ? 0 : c - w, c1 = c + w + 1 > nc ? nc : c + w + 1;
          row[c] = prefix[at(c1)] - prefix[at(c0)];
        }
      }
      for (std::ptrdiff_t c = 0; c < nc; ++c) acc[at(c)] = 0.0;
      for (std::ptrdiff_t r = 0; r < h && r < nr; ++r)
        for (std::ptrdiff_t c = 0; c < nc; ++c) acc[at(c)] += lat[at(r * nc + c)];
      for (std::ptrdiff_t r = 0; r < nr; ++r) {
        const std::ptrdiff_t add = r + h, drop = r - h - 1;
        if (add < nr)
          for (std::ptrdiff_t c = 0; c < nc; ++c) acc[at(c)] += lat[at(add * nc + c)];
        if (drop >= 0)
          for (std::ptrdiff_t c = 0; c < nc; ++c) acc[at(c)] -= lat[at(drop * nc + c)];
        for (std::ptrdiff_t c = 0; c < nc; ++c) win[at(r * nc + c)] = acc[at(c)];
      }
      for (std::ptrdiff_t c = 0; c < nc; ++c) {
        best[at(c)] = win[at(c)];
        out(f, c) = 0;
      }
      for (std::ptrdiff_t r = 1; r < nr; ++r)
        for (std::ptrdiff_t c = 0; c < nc; ++c)
          if (win[at(r * nc + c)] > best[at(c)]) {
            best[at(c)] = win[at(r * nc + c)];
            out(f, c) = static_cast<int32_t>(r);
          }
      if (rel_level < 1.0) {
        for (std::ptrdiff_t c = 0; c < nc; ++c) acc[at(c)] = rel_level * best[at(c)];
        for (std::ptrdiff_t r = nr - 1; r >= 0; --r)
          for (std::ptrdiff_t c = 0; c < nc; ++c)
            if (r > out(f, c) && win[at(r * nc + c)] >= acc[at(c)]) {
              out(f, c) = static_cast<int32_t>(r);
              acc[at(c)] = std::numeric_limits<double>::infinity();  // deepest found
            }
      }
    }
  }
}

#define OCTSEG_FLATTEN_INSTANTIATE(T)                                                                 \
  template void shift_ascans(const View3<const T>&, const View2<const int32_t>&, const View3<T>&, T); \
  template void bright_band_rows(const View3<const T>&, std::ptrdiff_t, std::ptrdiff_t, double, const View2<int32_t>&);
OCTSEG_FLATTEN_INSTANTIATE(uint8_t)
OCTSEG_FLATTEN_INSTANTIATE(uint16_t)
OCTSEG_FLATTEN_INSTANTIATE(int16_t)
OCTSEG_FLATTEN_INSTANTIATE(int32_t)
OCTSEG_FLATTEN_INSTANTIATE(float)
OCTSEG_FLATTEN_INSTANTIATE(double)
#undef OCTSEG_FLATTEN_INSTANTIATE

}  // namespace octseg
