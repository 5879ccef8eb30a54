#pragma once
// Whole-volume statistics computed in one pass over a strided view.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "octseg/view.hpp"

namespace octseg {

// Minimum and maximum of every element. NaN values are skipped; a view with no
// finite element gives {NaN, NaN} for floating types and {0, 0} for an empty view.
template <typename T>
std::pair<double, double> value_range(const View3<const T>& v);

}  // namespace octseg
