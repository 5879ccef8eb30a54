#pragma once
// Boundary surfaces of a layer label volume.
#include <cstddef>
#include <cstdint>

#include "octseg/view.hpp"

namespace octseg {

// Extracts n_boundaries surfaces from a label volume (frames, rows, columns).
//
// Layer labels are start_label .. n_boundaries-1, ordered from top to bottom;
// other labels (background, fluid) are ignored. For every A-scan:
//   surface k (start_label-1 <= k <= n_boundaries-2) = first row whose label is
//     >= k+1, i.e. the top edge of layer k+1 (a layer that is absent collapses
//     onto the next one below);
//   surface n_boundaries-1 = one past the last row labelled n_boundaries-1
//     (the bottom edge of the deepest layer);
//   surfaces below start_label-1 repeat surface start_label-1.
// When the deepest layer is absent from an A-scan, the last surface is one past
// its deepest layer row; any other missing surface takes the surface below it; an A-scan with no layer label at all is
// interpolated linearly from the nearest valid A-scans of the same frame (constant beyond them); a frame with none
// gives 0. Labels above n_boundaries-1 count as n_boundaries-1. out: (frames, n_boundaries, columns). Frames run in
// parallel.
template <typename T>
void extract_surfaces(const View3<const T>& labels, int n_boundaries, int start_label, const View3<float>& out);

// Puts the boundaries of every column in anatomical order, in place, with the
// least change. curves(k, f, c): boundary k (0 = topmost) at frame f, A-scan c, in
// rows (larger = deeper); afterwards curves(k, f, c) <= curves(k + 1, f, c) for the
// finite values of every column.
//   Boundaries read from the labels (derived[k] == 0) are replaced by their
// isotonic regression: pool-adjacent-violators gives the non-decreasing sequence
// nearest in the least-squares sense, so two that cross meet at their mean, one
// that lies above the others of its column joins them, and an ordered column is
// left exactly as it is.
//   Boundaries computed from others (derived[k] != 0, e.g. a fixed distance below
// a neighbour) hold no evidence of their own: they keep their rows where those
// lie between the boundaries around them and are clamped to the nearest one
// otherwise; the measured boundaries never move for them.
//   Non-finite values take no part and stay as they are. `derived` holds
// curves.shape[0] flags. Frames run in parallel.
void order_boundaries(const View3<float>& curves, const std::uint8_t* derived);

}  // namespace octseg
