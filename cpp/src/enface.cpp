/*
 * Computes an en-face image: for each frame and column it reduces the samples between the upper
 * and lower surface rows (both inclusive) by maximum, minimum, sum or mean into a float. For
 * floating-point inputs NaN samples are skipped. A column with no samples gives NaN, except under
 * Sum, where it gives 0. The template is instantiated for six element types.
 */
#include "octseg/enface.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace octseg {

// Rows are walked from the shallowest upper to the deepest lower surface of the frame
// and each row left to right, so memory is read in order; a column takes part in the
// rows of its own slab only. Frames are split between threads.
template <typename T>
void project_slab(const View3<const T>& src, const View2<const int32_t>& upper, const View2<const int32_t>& lower,
                  Projection mode, const View2<float>& out) {
  const std::ptrdiff_t nf = src.shape[0], nc = src.shape[2];
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Max starts at negative infinity and Min at positive infinity, so the first sample always
  // replaces the start value; Sum and Mean start at 0.
  const double start = mode == Projection::Max ? -inf : (mode == Projection::Min ? inf : 0.0);
#pragma omp parallel
  {
    // Each thread owns its accumulators and counts, so frames need no locking.
    std::vector<double> acc(static_cast<std::size_t>(nc));
    std::vector<std::ptrdiff_t> cnt(static_cast<std::size_t>(nc));
#pragma omp for schedule(static)
    for (std::ptrdiff_t f = 0; f < nf; ++f) {
      // The row range covers every column's slab. A column whose upper row exceeds its lower row
      // gathers no samples.
      std::ptrdiff_t rmin = std::numeric_limits<std::ptrdiff_t>::max(), rmax = -1;
      for (std::ptrdiff_t c = 0; c < nc; ++c) {
        acc[static_cast<std::size_t>(c)] = start;
        cnt[static_cast<std::size_t>(c)] = 0;
        rmin = std::min<std::ptrdiff_t>(rmin, upper(f, c));
        rmax = std::max<std::ptrdiff_t>(rmax, lower(f, c));
      }
      for (std::ptrdiff_t r = rmin; r <= rmax; ++r) {
        for (std::ptrdiff_t c = 0; c < nc; ++c) {
          if (r < upper(f, c) || r > lower(f, c)) continue;
          const T raw = src(f, r, c);
          if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(raw)) continue;
          }
          const double x = static_cast<double>(raw);
          const std::size_t k = static_cast<std::size_t>(c);
          switch (mode) {
            case Projection::Max:
              acc[k] = std::max(acc[k], x);
              break;
            case Projection::Min:
              acc[k] = std::min(acc[k], x);
              break;
            default:
              acc[k] += x;
              break;
          }
          ++cnt[k];
        }
      }
      for (std::ptrdiff_t c = 0; c < nc; ++c) {
        const std::size_t k = static_cast<std::size_t>(c);
        double v = acc[k];
        // Mean divides by that column's own sample count, so skipped NaNs do not pull it toward 0.
        if (mode == Projection::Mean)
          v = cnt[k] > 0 ? v / static_cast<double>(cnt[k]) : nan;
        else if (mode != Projection::Sum && cnt[k] == 0)
          v = nan;
        out(f, c) = static_cast<float>(v);
      }
    }
  }
}

#define OCTSEG_ENFACE_INSTANTIATE(T)                                                                          \
  template void project_slab(const View3<const T>&, const View2<const int32_t>&, const View2<const int32_t>&, \
                             Projection, const View2<float>&);
OCTSEG_ENFACE_INSTANTIATE(uint8_t)
OCTSEG_ENFACE_INSTANTIATE(uint16_t)
OCTSEG_ENFACE_INSTANTIATE(int16_t)
OCTSEG_ENFACE_INSTANTIATE(int32_t)
OCTSEG_ENFACE_INSTANTIATE(float)
OCTSEG_ENFACE_INSTANTIATE(double)
#undef OCTSEG_ENFACE_INSTANTIATE

}  // namespace octseg
