#pragma once
// Connected components of binary volumes.
#include <cstddef>
#include <cstdint>

#include "octseg/view.hpp"

namespace octseg {

// Marks the largest 6-connected component of the non-zero voxels of `mask`:
// out = 1 on it, 0 elsewhere. Ties go to the component met first in raster
// order (frame, row, column). Returns the component's voxel count (0 when the
// mask is empty). Preconditions: same shapes; `out` does not overlap `mask`.
//
// Method: the foreground of every row is cut into runs along the column axis;
// runs that overlap in a column with a run of the row above (same frame) or of
// the same row in the previous frame are joined with a union-find whose root is
// always the smallest run id. Rows are scanned in parallel; frames are joined
// in parallel first, then across frames.
template <typename T>
std::int64_t largest_component_3d(const View3<const T>& mask, const View3<std::uint8_t>& out);

}  // namespace octseg
