/*
 * Averages each row of every frame over `blocks` consecutive column ranges, skipping NaN samples
 * in floating-point input. The means are written transposed as out(frame, block, row), so each
 * block holds one profile down the rows.
 */
#include "octseg/roi.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace octseg {

// One pass over the volume; every (frame, row) is independent, so they are split
// between threads and each row is read left to right.
template <typename T>
void row_profiles(const View3<const T>& src, std::ptrdiff_t blocks, const View3<double>& out) {
  const std::ptrdiff_t nf = src.shape[0], nr = src.shape[1], nc = src.shape[2];
  const double nan = std::numeric_limits<double>::quiet_NaN();
#pragma omp parallel for collapse(2) schedule(static)
  for (std::ptrdiff_t f = 0; f < nf; ++f) {
    for (std::ptrdiff_t r = 0; r < nr; ++r) {
      for (std::ptrdiff_t b = 0; b < blocks; ++b) {
        // The columns are split with integer arithmetic: nc = 10 and blocks = 3 give [0,3), [3,6)
        // and [6,10). With blocks > nc, some ranges are empty.
        const std::ptrdiff_t c0 = b * nc / blocks, c1 = (b + 1) * nc / blocks;
        double sum = 0.0;
        std::ptrdiff_t n = 0;
        for (std::ptrdiff_t c = c0; c < c1; ++c) {
          const T x = src(f, r, c);
          if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(x)) continue;
          }
          sum += static_cast<double>(x);
          ++n;
        }
        // A range with no counted sample (empty, or all NaN) yields NaN rather than zero.
        out(f, b, r) = n > 0 ? sum / static_cast<double>(n) : nan;
      }
    }
  }
}

template void row_profiles(const View3<const uint8_t>&, std::ptrdiff_t, const View3<double>&);
template void row_profiles(const View3<const uint16_t>&, std::ptrdiff_t, const View3<double>&);
template void row_profiles(const View3<const int16_t>&, std::ptrdiff_t, const View3<double>&);
template void row_profiles(const View3<const int32_t>&, std::ptrdiff_t, const View3<double>&);
template void row_profiles(const View3<const float>&, std::ptrdiff_t, const View3<double>&);
template void row_profiles(const View3<const double>&, std::ptrdiff_t, const View3<double>&);

}  // namespace octseg
