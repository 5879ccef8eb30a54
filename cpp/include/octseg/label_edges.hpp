#pragma once
// Layer boundaries read off a volume of layer labels.
#include <cstddef>
#include <cstdint>

#include "octseg/view.hpp"

namespace octseg {

// With n = last_label - first_label + 1, for every A-scan (f, c):
//   out(k, f, c), k < n : the first row whose label is >= first_label + k (top edge of that layer);
//   out(n, f, c)        : one past the last row whose label is >= last_label (bottom edge);
// -1 where no such row exists.
//
// Preconditions: `out` is (n + 1, frames, columns); 0 <= first_label <= last_label <= 255.
void label_boundaries(const View3<const uint8_t>& labels, int first_label, int last_label, const View3<int32_t>& out);

}  // namespace octseg
