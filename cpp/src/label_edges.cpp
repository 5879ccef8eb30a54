#include "octseg/label_edges.hpp"

namespace octseg {

// One top-to-bottom pass per frame, rows read left to right: the first time a label
// of at least first_label + k is met in a column, that row is its layer's top edge;
// the bottom edge keeps moving down with every row at or beyond last_label.
void label_boundaries(const View3<const uint8_t>& labels, int first_label, int last_label, const View3<int32_t>& out) {
  const std::ptrdiff_t nf = labels.shape[0], nr = labels.shape[1], nc = labels.shape[2];
  const int n = last_label - first_label + 1;
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t f = 0; f < nf; ++f) {
    for (int k = 0; k <= n; ++k)
      for (std::ptrdiff_t c = 0; c < nc; ++c) out(k, f, c) = -1;
    for (std::ptrdiff_t r = 0; r < nr; ++r) {
      for (std::ptrdiff_t c = 0; c < nc; ++c) {
        const int lab = static_cast<int>(labels(f, r, c));
        if (lab < first_label) continue;
        const int top = lab < last_label ? lab - first_label : n - 1;
        for (int k = 0; k <= top; ++k)
          if (out(k, f, c) < 0) out(k, f, c) = static_cast<int32_t>(r);
        if (lab >= last_label) out(n, f, c) = static_cast<int32_t>(r + 1);
      }
    }
  }
}

}  // namespace octseg
