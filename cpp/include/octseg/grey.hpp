#pragma once
// Grey conversion of colour images stored with their channels last.
#include <cstddef>
#include <cstdint>

#include "octseg/view.hpp"

namespace octseg {

// Luma weights of the conversion, applied in single precision.
inline constexpr float kGreyWeightRed = 0.299f;
inline constexpr float kGreyWeightGreen = 0.587f;
inline constexpr float kGreyWeightBlue = 0.114f;

// Writes grey = 0.299 R + 0.587 G + 0.114 B for every pixel of `red` into `out`.
//
// `red` views channel 0 of a (frames, rows, columns, channels) image; channel c of a
// pixel lies `channel_stride` * c elements after its red value, so green and blue are
// read at one and two channel strides (a fourth channel, alpha, is never read).
// Each channel is converted to float32, the weighted sum is formed left to right in
// float32 without fused multiply-add, and the result is converted back to T by a plain
// cast (integers truncate toward zero; nothing is rescaled). This matches the same
// formula evaluated element-wise on float32 arrays bit for bit.
//
// Preconditions: `out` has the shape of `red`; the image has at least three channels;
// for integer T every input value fits float32 exactly or the caller accepts rounding
// (uint8, uint16, int16 always do).
template <typename T>
void grey_from_rgb(const View3<const T>& red, std::ptrdiff_t channel_stride, const View3<T>& out);

}  // namespace octseg
