#pragma once
// Interpolation of boundary curves (frames x A-scans of row positions) between
// hand-corrected key frames.
#include <cstdint>
#include <span>

#include "octseg/view.hpp"

namespace octseg {

// Rewrites, in every curve and every A-scan column, the frames between the first
// and the last key frame with the PCHIP interpolant (piecewise cubic Hermite,
// Fritsch-Carlson slopes) through the key rows. Frames outside the key range and
// the key rows themselves keep their values.
//
// The slopes and the polynomial evaluation follow SciPy's PchipInterpolator step
// by step (weighted harmonic mean of the neighbouring secants inside, zero at a
// change of sign or a flat secant; the one-sided three-point formula at the ends,
// limited to keep the shape; two keys give the straight line), so the values equal
// `PchipInterpolator(keys, curve[keys], axis=0)(frames)` to rounding.
//
// Preconditions: every curve has the same shape; keys are strictly increasing
// frame indices within [0, frames); at least two keys.
template <typename T>
void pchip_key_frames(std::span<const View2<T>> curves, std::span<const std::int64_t> keys);

// The fill that follows a key-point edit of one boundary in the workspace.
//
// `mask` (same shape as `curve`) marks key points with values > 0. In every
// A-scan column the nearest key frame strictly below `frame` and the nearest
// strictly above it are looked up, each only within `step` frames (a distance of
// exactly `step` counts). Each of them found pairs with `frame`; the frames between
// the two ends of a pair are rewritten with the two-node PCHIP interpolant, i.e.
// the straight line from the row at one end to the row at the other. The ends keep
// their values; a column without a key within reach is left as it is.
//
// A NaN or infinite row of a floating curve is no position to draw a line from or
// to: a key point holding one counts as no key point (the search goes on to the next
// key within reach, and the line drawn across it replaces the missing row), and a
// column whose current-frame row is one is left as it is. So a missing row never
// spreads over the frames around it.
//
// Integer curves take the interpolated values truncated toward zero (as a NumPy
// assignment would). Preconditions: 0 <= frame < frames; step >= 0.
template <typename T>
void fill_from_key_mask(const View2<T>& curve, const View2<const std::uint8_t>& mask, std::int64_t frame,
                        std::int64_t step);

}  // namespace octseg
