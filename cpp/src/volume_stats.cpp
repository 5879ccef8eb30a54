#include "octseg/volume_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace octseg {

namespace {

// Folds one row of `n` elements into (lo, hi); NaN never compares, so it is skipped.
template <typename T>
inline void fold_row(const T* p, std::ptrdiff_t n, std::ptrdiff_t step, T& lo, T& hi) {
  // std::min/std::max keep the running value when x is NaN, and vectorise.
  T l = lo, h = hi;
  if (step == 1) {
    for (std::ptrdiff_t k = 0; k < n; ++k) {
      l = std::min(l, p[k]);
      h = std::max(h, p[k]);
    }
  } else {
    for (std::ptrdiff_t k = 0; k < n; ++k) {
      l = std::min(l, p[k * step]);
      h = std::max(h, p[k * step]);
    }
  }
  lo = l;
  hi = h;
}

}  // namespace

// Preconditions: none; any strides. Rows are folded in parallel by frames, and
// the per-thread results are combined at the end.
template <typename T>
std::pair<double, double> value_range(const View3<const T>& v) {
  if (v.size() == 0) return {0.0, 0.0};
  T lo_all, hi_all;
  if constexpr (std::is_floating_point_v<T>) {
    lo_all = std::numeric_limits<T>::infinity();
    hi_all = -std::numeric_limits<T>::infinity();
  } else {
    lo_all = std::numeric_limits<T>::max();
    hi_all = std::numeric_limits<T>::lowest();
  }
  const std::ptrdiff_t nf = v.shape[0], nr = v.shape[1], nc = v.shape[2];
#pragma omp parallel
  {
    T lo = lo_all, hi = hi_all;
#pragma omp for schedule(static) nowait
    for (std::ptrdiff_t f = 0; f < nf; ++f)
      for (std::ptrdiff_t r = 0; r < nr; ++r) fold_row(&v(f, r, 0), nc, v.stride[2], lo, hi);
#pragma omp critical
    {
      lo_all = std::min(lo_all, lo);
      hi_all = std::max(hi_all, hi);
    }
  }
  if constexpr (std::is_floating_point_v<T>) {
    if (lo_all > hi_all) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      return {nan, nan};
    }
  }
  return {static_cast<double>(lo_all), static_cast<double>(hi_all)};
}

template std::pair<double, double> value_range(const View3<const uint8_t>&);
template std::pair<double, double> value_range(const View3<const uint16_t>&);
template std::pair<double, double> value_range(const View3<const int16_t>&);
template std::pair<double, double> value_range(const View3<const int32_t>&);
template std::pair<double, double> value_range(const View3<const float>&);
template std::pair<double, double> value_range(const View3<const double>&);

}  // namespace octseg
