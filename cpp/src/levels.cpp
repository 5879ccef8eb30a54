#include "octseg/levels.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace octseg {

// Element-wise; (frame, row) pairs are split between threads and every row is read
// and written left to right. The scale is applied in double and rounded to float once.
template <typename T>
void rescale_unit(const View3<const T>& src, double lo, double hi, const View3<float>& out) {
  const std::ptrdiff_t nf = src.shape[0], nr = src.shape[1], nc = src.shape[2];
  const bool step = !(hi > lo);
  const double scale = step ? 0.0 : 1.0 / (hi - lo);
#pragma omp parallel for collapse(2) schedule(static)
  for (std::ptrdiff_t f = 0; f < nf; ++f) {
    for (std::ptrdiff_t r = 0; r < nr; ++r) {
      for (std::ptrdiff_t c = 0; c < nc; ++c) {
        const double x = static_cast<double>(src(f, r, c));
        double y;
        if (std::isnan(x)) {
          y = 0.0;
        } else if (step) {
          y = x > lo ? 1.0 : 0.0;
        } else {
          y = (x - lo) * scale;
          y = y < 0.0 ? 0.0 : (y > 1.0 ? 1.0 : y);
        }
        out(f, r, c) = static_cast<float>(y);
      }
    }
  }
}

template void rescale_unit(const View3<const uint8_t>&, double, double, const View3<float>&);
template void rescale_unit(const View3<const uint16_t>&, double, double, const View3<float>&);
template void rescale_unit(const View3<const int16_t>&, double, double, const View3<float>&);
template void rescale_unit(const View3<const int32_t>&, double, double, const View3<float>&);
template void rescale_unit(const View3<const float>&, double, double, const View3<float>&);
template void rescale_unit(const View3<const double>&, double, double, const View3<float>&);

}  // namespace octseg
