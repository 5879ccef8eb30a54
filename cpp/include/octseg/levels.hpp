#pragma once
// Display levels: linear windowing of intensities onto 0..1.
#include <cstddef>

#include "octseg/view.hpp"

namespace octseg {

// out = clamp((src - lo) / (hi - lo), 0, 1) for hi > lo; for hi <= lo a step:
// 1 where src > lo, else 0. NaN gives 0.
//
// Preconditions: `out` has the shape of `src`; lo and hi are finite.
template <typename T>
void rescale_unit(const View3<const T>& src, double lo, double hi, const View3<float>& out);

}  // namespace octseg
