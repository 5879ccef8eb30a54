#pragma once
// Row profiles used to find the band of rows that holds the retina.
#include <cstddef>

#include "octseg/view.hpp"

namespace octseg {

// Mean of every row of every frame over `blocks` consecutive column blocks:
// out(f, b, r) = mean of src(f, r, c) for c in [b*C/blocks, (b+1)*C/blocks).
// NaN values are skipped; a block row holding only NaN gives NaN.
//
// Preconditions: `out` is (frames, blocks, rows); 1 <= blocks <= columns.
template <typename T>
void row_profiles(const View3<const T>& src, std::ptrdiff_t blocks, const View3<double>& out);

}  // namespace octseg
