#pragma once
// Flattening: per-A-scan row shifts of a volume, and the reference band they follow.
#include <cstddef>
#include <cstdint>

#include "octseg/view.hpp"

namespace octseg {

// Shifts every A-scan (the rows of one column of one frame) of `src` by `offset(f, c)` rows:
//   dst(f, r, c) = src(f, r - offset(f, c), c)   where 0 <= r - offset(f, c) < rows,
//   dst(f, r, c) = fill                          otherwise.
// A positive offset moves the content down. Shifting by -offset undoes the shift for
// every row that stayed inside the volume.
//
// Preconditions: `dst` has the shape of `src` and does not overlap it; `offset` is
// (frames, columns). Any strides.
template <typename T>
void shift_ascans(const View3<const T>& src, const View2<const int32_t>& offset, const View3<T>& dst, T fill);

// Row of the deepest bright band of every A-scan. Every centre row r gets the sum of
// its window of rows [r - half_rows, r + half_rows] and columns [c - half_cols,
// c + half_cols] (both clipped to the frame); the result is the deepest row whose window
// sum reaches `rel_level` times the largest window sum of that A-scan. With rel_level 1
// that is the brightest window (the upper one on ties); with a lower level it is the
// most posterior strong reflector, which in a retina is the RPE complex even where the
// nerve fibre layer is brighter. The lateral window lets the band win over speckle and
// vessel shadows. NaN counts as 0. Writes `out` (frames, columns).
//
// Preconditions: `out` is (frames, columns); half_rows >= 0; half_cols >= 0;
// 0 < rel_level <= 1; rows >= 1.
template <typename T>
void bright_band_rows(const View3<const T>& src, std::ptrdiff_t half_rows, std::ptrdiff_t half_cols, double rel_level,
                      const View2<int32_t>& out);

}  // namespace octseg
