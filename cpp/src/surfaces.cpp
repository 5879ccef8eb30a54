#include "octseg/surfaces.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <limits>
#include <vector>

namespace octseg {

namespace {

#if defined(__x86_64__) || defined(__i386__)
#define OCTSEG_X86 1
// 8-bit label rows, SIMD part: columns [0, done) where `done` is the last full
// vector. Layer label l = min(raw, top) where raw >= start, else 0.
// deeper: columns with l > seen[c]; needed: columns with (l != 0 and need_b[c])
// or (l == top and need_d[c]). Indices go to idx; returns the count.
std::ptrdiff_t mark_deeper_sse2(const std::uint8_t* row, const std::uint8_t* seen, std::ptrdiff_t C, std::uint8_t st,
                                std::uint8_t top, std::int32_t* idx, std::ptrdiff_t& done) {
  const __m128i vst = _mm_set1_epi8(static_cast<char>(st)), vtop = _mm_set1_epi8(static_cast<char>(top));
  std::ptrdiff_t cnt = 0, c = 0;
  for (; c + 16 <= C; c += 16) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
    const __m128i ge = _mm_cmpeq_epi8(_mm_max_epu8(raw, vst), raw);
    const __m128i l = _mm_and_si128(_mm_min_epu8(raw, vtop), ge);
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seen + c));
    auto m = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(l, sv), sv))) & 0xFFFFu;
    while (m) {
      idx[cnt++] = static_cast<std::int32_t>(c + __builtin_ctz(m));
      m &= m - 1;
    }
  }
  done = c;
  return cnt;
}

__attribute__((target("avx2"))) std::ptrdiff_t mark_deeper_avx2(const std::uint8_t* row, const std::uint8_t* seen,
                                                                std::ptrdiff_t C, std::uint8_t st, std::uint8_t top,
                                                                std::int32_t* idx, std::ptrdiff_t& done) {
  const __m256i vst = _mm256_set1_epi8(static_cast<char>(st)), vtop = _mm256_set1_epi8(static_cast<char>(top));
  std::ptrdiff_t cnt = 0, c = 0;
  for (; c + 32 <= C; c += 32) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c));
    const __m256i ge = _mm256_cmpeq_epi8(_mm256_max_epu8(raw, vst), raw);
    const __m256i l = _mm256_and_si256(_mm256_min_epu8(raw, vtop), ge);
    const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(seen + c));
    auto m = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(l, sv), sv)));
    while (m) {
      idx[cnt++] = static_cast<std::int32_t>(c + __builtin_ctz(m));
      m &= m - 1;
    }
  }
  done = c;
  return cnt;
}

std::ptrdiff_t mark_needed_sse2(const std::uint8_t* row, const std::uint8_t* need_b, const std::uint8_t* need_d,
                                std::ptrdiff_t C, std::uint8_t st, std::uint8_t top, std::int32_t* idx,
                                std::ptrdiff_t& done) {
  const __m128i vst = _mm_set1_epi8(static_cast<char>(st)), vtop = _mm_set1_epi8(static_cast<char>(top));
  const __m128i zero = _mm_setzero_si128();
  std::ptrdiff_t cnt = 0, c = 0;
  for (; c + 16 <= C; c += 16) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
    const __m128i ge = _mm_cmpeq_epi8(_mm_max_epu8(raw, vst), raw);
    const __m128i l = _mm_and_si128(_mm_min_epu8(raw, vtop), ge);
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(need_b + c));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(need_d + c));
    const __m128i u =
        _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(l, zero), b), _mm_and_si128(_mm_cmpeq_epi8(l, vtop), d));
    auto m = static_cast<unsigned>(_mm_movemask_epi8(u));
    while (m) {
      idx[cnt++] = static_cast<std::int32_t>(c + __builtin_ctz(m));
      m &= m - 1;
    }
  }
  done = c;
  return cnt;
}

__attribute__((target("avx2"))) std::ptrdiff_t mark_needed_avx2(const std::uint8_t* row, const std::uint8_t* need_b,
                                                                const std::uint8_t* need_d, std::ptrdiff_t C,
                                                                std::uint8_t st, std::uint8_t top, std::int32_t* idx,
                                                                std::ptrdiff_t& done) {
  const __m256i vst = _mm256_set1_epi8(static_cast<char>(st)), vtop = _mm256_set1_epi8(static_cast<char>(top));
  const __m256i zero = _mm256_setzero_si256();
  std::ptrdiff_t cnt = 0, c = 0;
  for (; c + 32 <= C; c += 32) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c));
    const __m256i ge = _mm256_cmpeq_epi8(_mm256_max_epu8(raw, vst), raw);
    const __m256i l = _mm256_and_si256(_mm256_min_epu8(raw, vtop), ge);
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(need_b + c));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(need_d + c));
    const __m256i u = _mm256_or_si256(_mm256_andnot_si256(_mm256_cmpeq_epi8(l, zero), b),
                                      _mm256_and_si256(_mm256_cmpeq_epi8(l, vtop), d));
    auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(u));
    while (m) {
      idx[cnt++] = static_cast<std::int32_t>(c + __builtin_ctz(m));
      m &= m - 1;
    }
  }
  done = c;
  return cnt;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

template <typename T>
void extract_surfaces(const View3<const T>& labels, int n_boundaries, int start_label, const View3<float>& out) {
  const std::ptrdiff_t F = labels.shape[0], R = labels.shape[1], C = labels.shape[2];
  const int n = n_boundaries;
  if (n <= 0 || F == 0 || C == 0) return;
  const int s0 = std::clamp(start_label - 1, 0, n - 1);  // first tracked surface
  const int top_label = n - 1;
  constexpr float kMissing = -1.0f;
  const auto Cu = static_cast<std::size_t>(C);
  // Fast path: contiguous A-scans and labels that fit 8 bits.
  const bool fast = labels.stride[2] == 1 && top_label <= 255 && start_label >= 1 && start_label <= 255;

#pragma omp parallel
  {
    std::vector<float> surf(static_cast<std::size_t>(n) * Cu);
    std::vector<int> seen(Cu);
    std::vector<float> bottom(Cu);
    std::vector<std::uint8_t> valid(Cu);
    std::vector<std::uint8_t> seen8(Cu), bfound(Cu), dfound(Cu);
    std::vector<std::int32_t> marked(Cu);
#pragma omp for schedule(dynamic, 1)
    for (std::ptrdiff_t f = 0; f < F; ++f) {
      std::fill(surf.begin(), surf.end(), kMissing);
      // seen[c]: deepest label met so far in the column (top-down scan of rows).
      std::fill(seen.begin(), seen.end(), s0);
      // bottom[c]: one past the last layer row of the column.
      std::fill(bottom.begin(), bottom.end(), kMissing);
      if (fast) {
        // Top-down: a column's top edges change only where it meets a deeper layer.
        // Each row is compared with the deepest layer seen per column 16 bytes at a
        // time (SSE2, or AVX2 where the processor has it, for 8-bit labels); only the few marked columns take the
        // scalar update. The scan stops once every column has reached the deepest layer.
        const auto top8 = static_cast<std::uint8_t>(top_label);
        const auto st8 = static_cast<std::uint8_t>(start_label);
        auto squeeze = [&](T raw) -> std::uint8_t {
          return raw >= T(st8) ? (raw > T(top8) ? top8 : static_cast<std::uint8_t>(raw)) : std::uint8_t{0};
        };
        std::int32_t* idx = marked.data();
        // Columns of `row` whose label is deeper than seen8 (top-down) ...
        auto mark_deeper = [&](const T* row) -> std::ptrdiff_t {
          std::ptrdiff_t cnt = 0, c = 0;
          const std::uint8_t* se = seen8.data();
#if defined(OCTSEG_X86)
          if constexpr (std::is_same_v<T, std::uint8_t>) {
            cnt = has_avx2() ? mark_deeper_avx2(row, se, C, st8, top8, idx, c)
                             : mark_deeper_sse2(row, se, C, st8, top8, idx, c);
          }
#endif
          for (; c < C; ++c)
            if (squeeze(row[c]) > se[c]) idx[cnt++] = static_cast<std::int32_t>(c);
          return cnt;
        };
        // ... and (bottom-up) columns that still need their last layer row or their
        // last deepest-layer row (need_b / need_d hold 0xFF while unknown).
        auto mark_needed = [&](const T* row) -> std::ptrdiff_t {
          std::ptrdiff_t cnt = 0, c = 0;
          const std::uint8_t* nb = bfound.data();
          const std::uint8_t* nd = dfound.data();
#if defined(OCTSEG_X86)
          if constexpr (std::is_same_v<T, std::uint8_t>) {
            cnt = has_avx2() ? mark_needed_avx2(row, nb, nd, C, st8, top8, idx, c)
                             : mark_needed_sse2(row, nb, nd, C, st8, top8, idx, c);
          }
#endif
          for (; c < C; ++c) {
            const std::uint8_t l = squeeze(row[c]);
            if ((l != 0 && nb[c]) || (l == top8 && nd[c])) idx[cnt++] = static_cast<std::int32_t>(c);
          }
          return cnt;
        };
        std::fill(seen8.begin(), seen8.end(), static_cast<std::uint8_t>(s0));
        std::ptrdiff_t open = s0 < top_label ? C : 0;
        for (std::ptrdiff_t r = 0; r < R && open > 0; ++r) {
          const T* row = &labels(f, r, 0);
          const std::ptrdiff_t cnt = mark_deeper(row);
          const float rowf = static_cast<float>(r);
          for (std::ptrdiff_t i = 0; i < cnt; ++i) {
            const auto c = static_cast<std::size_t>(idx[i]);
            const int l = squeeze(row[c]), m = seen8[c];
            for (int k = m; k < l; ++k) surf[static_cast<std::size_t>(k) * Cu + c] = rowf;
            seen8[c] = static_cast<std::uint8_t>(l);
            open -= (l == top_label);
          }
        }
        // Bottom-up: the last layer row and the last row of the deepest layer; stops
        // once every column has met the deepest layer.
        std::fill(bfound.begin(), bfound.end(), std::uint8_t{0xFF});
        std::fill(dfound.begin(), dfound.end(), std::uint8_t{0xFF});
        std::fill(bottom.begin(), bottom.end(), kMissing);
        open = C;
        for (std::ptrdiff_t r = R - 1; r >= 0 && open > 0; --r) {
          const T* row = &labels(f, r, 0);
          const std::ptrdiff_t cnt = mark_needed(row);
          const float r1 = static_cast<float>(r + 1);
          for (std::ptrdiff_t i = 0; i < cnt; ++i) {
            const auto cu = static_cast<std::size_t>(idx[i]);
            const std::uint8_t l = squeeze(row[cu]);
            if (l != 0 && bfound[cu]) {
              bottom[cu] = r1;
              bfound[cu] = 0;
            }
            if (l == top8 && dfound[cu]) {
              surf[static_cast<std::size_t>(top_label) * Cu + cu] = r1;
              dfound[cu] = 0;
              --open;
            }
          }
        }
      } else {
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
            const float a =
                prev >= 0 ? row[static_cast<std::size_t>(prev)] : (c < C ? row[static_cast<std::size_t>(c)] : 0.0f);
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

void order_boundaries(const View3<float>& curves, const std::uint8_t* derived) {
  const std::ptrdiff_t K = curves.shape[0], F = curves.shape[1], C = curves.shape[2];
  if (K < 2) return;
#pragma omp parallel
  {
    const auto k_count = static_cast<std::size_t>(K);
    std::vector<double> sum(k_count), ceiling(k_count);  // per block; per derived boundary
    std::vector<std::ptrdiff_t> count(k_count), members(k_count);
#pragma omp for collapse(2) schedule(static)
    for (std::ptrdiff_t f = 0; f < F; ++f) {
      for (std::ptrdiff_t c = 0; c < C; ++c) {
        // Pool adjacent violators over the measured boundaries, top to bottom: a
        // new value that lies above the mean of the block before it joins that
        // block, and the merged block may in turn join the one before.
        std::size_t blocks = 0, m = 0;
        for (std::ptrdiff_t k = 0; k < K; ++k) {
          const float v = curves(k, f, c);
          if (derived[k] || !std::isfinite(v)) continue;
          members[m++] = k;
          sum[blocks] = v;
          count[blocks] = 1;
          ++blocks;
          // mean(block before) > mean(new block), without dividing
          while (blocks > 1 && sum[blocks - 2] * static_cast<double>(count[blocks - 1]) >
                                   sum[blocks - 1] * static_cast<double>(count[blocks - 2])) {
            sum[blocks - 2] += sum[blocks - 1];
            count[blocks - 2] += count[blocks - 1];
            --blocks;
          }
        }
        if (blocks < m) {  // some boundaries crossed: each takes the mean of its block
          std::size_t i = 0;
          for (std::size_t b = 0; b < blocks; ++b) {
            const auto mean = static_cast<float>(sum[b] / static_cast<double>(count[b]));
            for (std::ptrdiff_t j = 0; j < count[b]; ++j) curves(members[i++], f, c) = mean;
          }
        }
        // Derived boundaries: between the last finite boundary above and the
        // nearest measured one below.
        double below = std::numeric_limits<double>::infinity();
        for (std::ptrdiff_t k = K - 1; k >= 0; --k) {
          const float v = curves(k, f, c);
          if (derived[k])
            ceiling[static_cast<std::size_t>(k)] = below;
          else if (std::isfinite(v))
            below = v;
        }
        double above = -std::numeric_limits<double>::infinity();
        for (std::ptrdiff_t k = 0; k < K; ++k) {
          float& v = curves(k, f, c);
          if (!std::isfinite(v)) continue;
          if (derived[k])
            v = static_cast<float>(std::min(std::max<double>(v, above), ceiling[static_cast<std::size_t>(k)]));
          above = v;
        }
      }
    }
  }
}

}  // namespace octseg
