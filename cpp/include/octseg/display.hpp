#pragma once
// Display conversions of the frame views: the grey window of a whole volume as
// 8-bit display data, the slow-scan cross-section (one A-scan column through all
// frames) and the nearest-neighbour stretch of an image to a square.
#include <cstddef>
#include <cstdint>

#include "octseg/view.hpp"

namespace octseg {

// The grey window [lo, hi] of every voxel as display grey 0..255:
//   u = clamp((x - lo) / (hi - lo), 0, 1)   (scale taken in double, u rounded to float once)
//   out = truncate(u * 255.0f)              (float product, then cut to an integer)
// For hi <= lo the window is a step: 255 where x > lo, else 0. NaN gives 0.
// This is bit for bit the unit rescale of the data-processing layer, multiplied
// by 255 in float32, clipped and converted to uint8.
//
// Preconditions: `out` has the shape of `src` (any strides); lo and hi are finite.
template <typename T>
void window_to_uint8(const View3<const T>& src, double lo, double hi, const View3<uint8_t>& out);

// The grey window as real display grey 0..255 (the image of a B-frame view):
// out = u * 255.0f with u as in window_to_uint8, not truncated.
//
// Preconditions: `out` has the shape of `src` (any strides); lo and hi are finite.
template <typename T>
void window_to_real255(const View3<const T>& src, double lo, double hi, const View3<float>& out);

// The windowed volume with its axes reversed: out(a, r, f) = display grey of
// src(f, r, a), the stack of slow-scan cross-sections (A-scans, rows, frames).
//
// Preconditions: `out` is (A-scans, rows, frames) of `src` (frames, rows, A-scans),
// C-contiguous; lo and hi are finite.
template <typename T>
void slow_scan_stack_uint8(const View3<const T>& src, double lo, double hi, const View3<uint8_t>& out);

// The slow-scan cross-section at A-scan `column` as real display grey 0..255:
// out(r, f) = u * 255.0f with u as in window_to_uint8 (no truncation).
//
// Preconditions: 0 <= column < src.shape[2]; `out` is (rows, frames).
template <typename T>
void slow_scan_window(const View3<const T>& src, std::ptrdiff_t column, double lo, double hi, const View2<float>& out);

// Nearest-neighbour index map of an axis of n samples onto `side` display samples:
// map[i] = round_half_even(i * step), step = (n - 1) / (side - 1) in double, and the
// last entry exactly n - 1 (the same values as rounding numpy's linspace(0, n - 1, side)).
//
// Preconditions: n >= 1, side >= 1; `map` holds `side` entries.
void square_index_map(std::ptrdiff_t n, std::ptrdiff_t side, int64_t* map);

// Stretches an image (rows, columns, channels) to (side, side, channels):
// out(i, j, k) = src(rows_map[i], cols_map[j], k), the maps of `square_index_map`
// onto `side` samples. The side is the output's: max(rows, columns) for the full
// square, or fewer, when a large image is sampled onto a bounded grid (the same
// maps then skip source rows or columns instead of repeating them).
//
// Preconditions: src has at least one row and one column; `out` is
// (side, side, channels), side >= 1, C-contiguous.
template <typename T>
void square_upsample_nearest(const View3<const T>& src, const View3<T>& out);

}  // namespace octseg
