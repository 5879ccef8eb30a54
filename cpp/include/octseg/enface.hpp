#pragma once
// En-face projection of a slab between two surfaces.
#include <cstddef>
#include <cstdint>

#include "octseg/view.hpp"

namespace octseg {

enum class Projection { Mean, Max, Min, Sum };

// For every frame f and column c, projects src(f, r, c) over the rows
// upper(f, c) <= r <= lower(f, c) (both included) with `mode` into out(f, c).
// NaN values are skipped; an A-scan whose slab holds only NaN gives NaN (Sum: 0).
//
// Preconditions: `upper`, `lower` and `out` are (frames, columns);
// 0 <= upper(f, c) <= lower(f, c) < rows for every entry.
template <typename T>
void project_slab(const View3<const T>& src, const View2<const int32_t>& upper, const View2<const int32_t>& lower,
                  Projection mode, const View2<float>& out);

}  // namespace octseg
