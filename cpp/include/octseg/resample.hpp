#pragma once
// Resampling of volumes and images to a new grid, and the row shift that undoes
// flattening.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "octseg/view.hpp"

namespace octseg {

// Interpolation order of a resize: nearest sample (labels stay labels) or linear.
enum class ResizeOrder { Nearest = 0, Linear = 1 };

// Per-axis sampling table of a resize from `in` samples to `out` samples.
// Sample centres are aligned (half-pixel convention): output sample j sits at
// input position (j + 0.5) * in / out - 0.5. Linear: lo/hi neighbours and the
// weight of hi; nearest: lo holds the nearest input sample.
struct AxisMap {
  std::vector<std::ptrdiff_t> lo, hi;
  std::vector<float> w;
};
AxisMap make_axis_map(std::ptrdiff_t in, std::ptrdiff_t out, ResizeOrder order);

// Resizes `src` to the shape of `dst` (every axis independently). Integer outputs
// of a linear resize are rounded to the nearest value and clamped to the type's
// range. `parallel` false keeps the work on the calling thread (for callers that
// are themselves worker threads). Preconditions: both views non-empty; no overlap.
template <typename T>
void resize3d(const View3<const T>& src, const View3<T>& dst, ResizeOrder order, bool parallel = true);

// Undoes flattening: dst(f, r, c) = src(f, r + offset(f, c), c), i.e. every A-scan
// is shifted up by its offset (a flattened volume shows stored row r at row
// r + offset); rows that come from outside the volume get `fill`. `offset` is
// indexed (frame, A-scan); strides of 0 give a per-frame or a single offset.
// Preconditions: same shapes, no overlap.
template <typename T>
void roll_rows_inverse(const View3<const T>& src, const View3<T>& dst, const View2<const std::int64_t>& offset, T fill);

// Nearest multiple of 2**level to `size`, at least 2**level.
std::ptrdiff_t pow2_multiple(std::ptrdiff_t size, int level);

}  // namespace octseg
