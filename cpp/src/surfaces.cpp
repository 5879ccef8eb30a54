#include "octseg/surfaces.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace octseg {

template <typename T>
void extract_surfaces(const View3<const T>& labels, int n_boundaries, int start_label, const View3<float>& out) {
  const std::ptrdiff_t F = labels.shape[0], R = labels.shape[1], C = labels.shape[2];
  const int n = n_boundaries;
  if (n <= 0 || F == 0 || C == 0) return;
  const int s0 = std::clamp(start_label - 1, 0, n - 1);  // first tracked surface
  const int top_label = n - 1;
  constexpr float kMissing = -1.0f;
  const auto Cu = static_cast<std::size_t>(C);

#pragma omp parallel
  {
    std::vector<float> surf(static_cast<std::size_t>(n) * Cu);
    std::vector<int> seen(Cu);
    std::vector<float> bottom(Cu);
    std::vector<std::uint8_t> valid(Cu);
#pragma omp for schedule(dynamic, 1)
    for (std::ptrdiff_t f = 0; f < F; ++f) {
      std::fill(surf.begin(), surf.end(), kMissing);
      // seen[c]: deepest label met so far in the column (top-down scan of rows).
      std::fill(seen.begin(), seen.end(), s0);
      // bottom[c]: one past the last layer row of the column.
      std::fill(bottom.begin(), bottom.end(), kMissing);
      for (std::ptrdiff_t r = 0; r < R; ++r) {
        const float rowf = static_cast<float>(r);
        for (std::ptrdiff_t c = 0; c < C; ++c) {
          const T raw = labels(f, r, c);
          if (!(raw >= T(start_label))) continue;
          const int l = raw > T(top_label) ? top_label : static_cast<int>(raw);
          const auto cu = static_cast<std::size_t>(c);
          if (l == top_label) surf[static_cast<std::size_t>(top_label) * Cu + cu] = rowf + 1.0f;
          bottom[cu] = rowf + 1.0f;
          int& m = seen[cu];
          if (l > m) {
            // surfaces m .. l-1 start here (top edges of layers m+1 .. l)
            for (int k = m; k < l; ++k) surf[static_cast<std::size_t>(k) * Cu + cu] = rowf;
            m = l;
          }
        }
      }
      std::fill(valid.begin(), valid.end(), std::uint8_t{0});
      for (std::size_t c = 0; c < Cu; ++c) {
        // Missing surfaces: the deepest one lies at the bottom of the deepest layer present;
        // the others take the one below (bottom-up), then the one above.
        float& last = surf[static_cast<std::size_t>(n - 1) * Cu + c];
        if (last == kMissing) last = bottom[c];
        for (int k = n - 2; k >= s0; --k) {
          float& v = surf[static_cast<std::size_t>(k) * Cu + c];
          if (v == kMissing) v = surf[static_cast<std::size_t>(k + 1) * Cu + c];
        }
        for (int k = s0 + 1; k < n; ++k) {
          float& v = surf[static_cast<std::size_t>(k) * Cu + c];
          if (v == kMissing) v = surf[static_cast<std::size_t>(k - 1) * Cu + c];
        }
        valid[c] = surf[static_cast<std::size_t>(n - 1) * Cu + c] != kMissing;
      }
      // A-scans without any layer: interpolate along the frame's columns.
      std::ptrdiff_t prev = -1;
      for (std::ptrdiff_t c = 0; c <= C; ++c) {
        if (c < C && !valid[static_cast<std::size_t>(c)]) continue;
        const std::ptrdiff_t gap_begin = prev + 1, gap_end = c;  // [gap_begin, gap_end) invalid
        if (gap_end > gap_begin) {
          for (int k = s0; k < n; ++k) {
            float* row = surf.data() + static_cast<std::size_t>(k) * Cu;
            const float a = prev >= 0 ? row[static_cast<std::size_t>(prev)] : (c < C ? row[static_cast<std::size_t>(c)] : 0.0f);
            const float b = c < C ? row[static_cast<std::size_t>(c)] : a;
            const float span = static_cast<float>(gap_end - prev);
            for (std::ptrdiff_t g = gap_begin; g < gap_end; ++g) {
              const float t = (prev >= 0 && c < C) ? static_cast<float>(g - prev) / span : 0.0f;
              row[static_cast<std::size_t>(g)] = a + t * (b - a);
            }
          }
        }
        prev = c;
      }
      for (int k = 0; k < n; ++k) {
        const float* row = surf.data() + static_cast<std::size_t>(std::max(k, s0)) * Cu;
        for (std::ptrdiff_t c = 0; c < C; ++c) out(f, k, c) = row[static_cast<std::size_t>(c)];
      }
    }
  }
}

template void extract_surfaces<std::uint8_t>(const View3<const std::uint8_t>&, int, int, const View3<float>&);
template void extract_surfaces<std::uint16_t>(const View3<const std::uint16_t>&, int, int, const View3<float>&);
template void extract_surfaces<std::int16_t>(const View3<const std::int16_t>&, int, int, const View3<float>&);
template void extract_surfaces<std::int32_t>(const View3<const std::int32_t>&, int, int, const View3<float>&);
template void extract_surfaces<std::int64_t>(const View3<const std::int64_t>&, int, int, const View3<float>&);

}  // namespace octseg
