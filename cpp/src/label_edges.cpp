#include "octseg/label_edges.hpp"

#include <vector>

namespace octseg {

// One top-to-bottom pass per frame, rows read left to right. A label of at least
// first_label + k also satisfies every smaller k, so the layers found so far in a column
// are always 0 .. found[c] - 1; a voxel only has to extend that prefix, which makes
// the pass constant work per voxel. The bottom edge keeps moving down with every row
// at or beyond last_label.
void label_boundaries(const View3<const uint8_t>& labels, int first_label, int last_label, const View3<int32_t>& out) {
  const std::ptrdiff_t nf = labels.shape[0], nr = labels.shape[1], nc = labels.shape[2];
  const int n = last_label - first_label + 1;
#pragma omp parallel
  {
    std::vector<int> found(static_cast<std::size_t>(nc));
#pragma omp for schedule(static)
    for (std::ptrdiff_t f = 0; f < nf; ++f) {
      for (int k = 0; k <= n; ++k)
        for (std::ptrdiff_t c = 0; c < nc; ++c) out(k, f, c) = -1;
      for (std::ptrdiff_t c = 0; c < nc; ++c) found[static_cast<std::size_t>(c)] = 0;
      for (std::ptrdiff_t r = 0; r < nr; ++r) {
        const uint8_t* row = &labels(f, r, 0);
        const std::ptrdiff_t step = labels.stride[2];
        for (std::ptrdiff_t c = 0; c < nc; ++c) {
          const int lab = static_cast<int>(row[c * step]);
          if (lab < first_label) continue;
          const int reach = (lab < last_label ? lab - first_label : n - 1) + 1;
          int& have = found[static_cast<std::size_t>(c)];
          for (; have < reach; ++have) out(have, f, c) = static_cast<int32_t>(r);
          if (lab >= last_label) out(n, f, c) = static_cast<int32_t>(r + 1);
        }
      }
    }
  }
}

}  // namespace octseg
