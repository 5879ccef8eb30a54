#include "octseg/levels.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace octseg {

namespace {

inline float unit(double x, double lo, double scale, bool step) {
  if (std::isnan(x)) return 0.0f;
  if (step) return x > lo ? 1.0f : 0.0f;
  const double y = (x - lo) * scale;
  return static_cast<float>(y < 0.0 ? 0.0 : (y > 1.0 ? 1.0 : y));
}

}  // namespace

// Element-wise; (frame, row) pairs are split between threads and every row is read and
// written left to right. The scale is applied in double and rounded to float once. For
// 8- and 16-bit input every possible value is mapped once into a table first, so the
// pass over the volume is a table lookup per voxel.
template <typename T>
void rescale_unit(const View3<const T>& src, double lo, double hi, const View3<float>& out) {
  const std::ptrdiff_t nf = src.shape[0], nr = src.shape[1], nc = src.shape[2];
  const bool step = !(hi > lo);
  const double scale = step ? 0.0 : 1.0 / (hi - lo);
  if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>) {
    std::vector<float> table(static_cast<std::size_t>(std::numeric_limits<T>::max()) + 1);
    for (std::size_t v = 0; v < table.size(); ++v) table[v] = unit(static_cast<double>(v), lo, scale, step);
#pragma omp parallel for collapse(2) schedule(static)
    for (std::ptrdiff_t f = 0; f < nf; ++f)
      for (std::ptrdiff_t r = 0; r < nr; ++r) {
        const T* in = &src(f, r, 0);
        float* o = &out(f, r, 0);
        const std::ptrdiff_t si = src.stride[2], so = out.stride[2];
        for (std::ptrdiff_t c = 0; c < nc; ++c) o[c * so] = table[in[c * si]];
      }
  } else {
#pragma omp parallel for collapse(2) schedule(static)
    for (std::ptrdiff_t f = 0; f < nf; ++f)
      for (std::ptrdiff_t r = 0; r < nr; ++r)
        for (std::ptrdiff_t c = 0; c < nc; ++c) out(f, r, c) = unit(static_cast<double>(src(f, r, c)), lo, scale, step);
  }
}

template void rescale_unit(const View3<const uint8_t>&, double, double, const View3<float>&);
template void rescale_unit(const View3<const uint16_t>&, double, double, const View3<float>&);
template void rescale_unit(const View3<const int16_t>&, double, double, const View3<float>&);
template void rescale_unit(const View3<const int32_t>&, double, double, const View3<float>&);
template void rescale_unit(const View3<const float>&, double, double, const View3<float>&);
template void rescale_unit(const View3<const double>&, double, double, const View3<float>&);

}  // namespace octseg
