#include "octseg/display.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace octseg {

namespace {

// Grey window as a fraction 0..1, rounded to float once (NaN gives 0).
inline float unit(double x, double lo, double scale, bool step) {
  if (std::isnan(x)) return 0.0f;
  if (step) return x > lo ? 1.0f : 0.0f;
  const double y = (x - lo) * scale;
  return static_cast<float>(y < 0.0 ? 0.0 : (y > 1.0 ? 1.0 : y));
}

inline uint8_t grey8(double x, double lo, double scale, bool step) {
  return static_cast<uint8_t>(unit(x, lo, scale, step) * 255.0f);
}

// The same for a proper window (hi > lo), without branches so that row loops vectorise.
inline uint8_t grey8_clamped(double x, double lo, double scale) {
  // fmax/fmin return the number when the other operand is NaN: NaN gives 0.
  const double y = std::fmin(std::fmax((x - lo) * scale, 0.0), 1.0);
  return static_cast<uint8_t>(static_cast<int32_t>(static_cast<float>(y) * 255.0f));
}

// Below this many voxels (a few B-frames) one thread is faster than waking the pool,
// and a frame redrawn while browsing never waits for sleeping workers.
constexpr std::ptrdiff_t kParallelVoxels = std::ptrdiff_t{1} << 21;

template <typename T>
constexpr bool kTabled = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>;

// One display grey per possible value of an 8- or 16-bit type.
template <typename T>
std::vector<uint8_t> grey_table(double lo, double scale, bool step) {
  std::vector<uint8_t> table(static_cast<std::size_t>(std::numeric_limits<T>::max()) + 1);
  for (std::size_t v = 0; v < table.size(); ++v) table[v] = grey8(static_cast<double>(v), lo, scale, step);
  return table;
}

}  // namespace

// Element-wise; (frame, row) pairs are split between threads and each row is read
// and written left to right. 8- and 16-bit volumes go through a table of every
// possible value, so the pass is one lookup per voxel.
template <typename T>
void window_to_uint8(const View3<const T>& src, double lo, double hi, const View3<uint8_t>& out) {
  const std::ptrdiff_t nf = src.shape[0], nr = src.shape[1], nc = src.shape[2];
  const bool step = !(hi > lo);
  const double scale = step ? 0.0 : 1.0 / (hi - lo);
  if constexpr (kTabled<T>) {
    const std::vector<uint8_t> table = grey_table<T>(lo, scale, step);
    const uint8_t* tab = table.data();
#pragma omp parallel for collapse(2) schedule(static) if (nf * nr * nc >= kParallelVoxels)
    for (std::ptrdiff_t f = 0; f < nf; ++f)
      for (std::ptrdiff_t r = 0; r < nr; ++r) {
        const T* in = &src(f, r, 0);
        uint8_t* o = &out(f, r, 0);
        const std::ptrdiff_t si = src.stride[2], so = out.stride[2];
        if (si == 1 && so == 1) {
          for (std::ptrdiff_t c = 0; c < nc; ++c) o[c] = tab[in[c]];
        } else {
          for (std::ptrdiff_t c = 0; c < nc; ++c) o[c * so] = tab[in[c * si]];
        }
      }
  } else if (step) {
#pragma omp parallel for collapse(2) schedule(static) if (nf * nr * nc >= kParallelVoxels)
    for (std::ptrdiff_t f = 0; f < nf; ++f)
      for (std::ptrdiff_t r = 0; r < nr; ++r)
        for (std::ptrdiff_t c = 0; c < nc; ++c)
          out(f, r, c) = grey8(static_cast<double>(src(f, r, c)), lo, scale, step);
  } else {
#pragma omp parallel for collapse(2) schedule(static) if (nf * nr * nc >= kParallelVoxels)
    for (std::ptrdiff_t f = 0; f < nf; ++f)
      for (std::ptrdiff_t r = 0; r < nr; ++r) {
        const T* in = &src(f, r, 0);
        uint8_t* o = &out(f, r, 0);
        const std::ptrdiff_t si = src.stride[2], so = out.stride[2];
        if (si == 1 && so == 1) {
          for (std::ptrdiff_t c = 0; c < nc; ++c) o[c] = grey8_clamped(static_cast<double>(in[c]), lo, scale);
        } else {
          for (std::ptrdiff_t c = 0; c < nc; ++c) o[c * so] = grey8_clamped(static_cast<double>(in[c * si]), lo, scale);
        }
      }
  }
}

template <typename T>
void window_to_real255(const View3<const T>& src, double lo, double hi, const View3<float>& out) {
  const std::ptrdiff_t nf = src.shape[0], nr = src.shape[1], nc = src.shape[2];
  const bool step = !(hi > lo);
  const double scale = step ? 0.0 : 1.0 / (hi - lo);
#pragma omp parallel for collapse(2) schedule(static) if (nf * nr * nc >= kParallelVoxels)
  for (std::ptrdiff_t f = 0; f < nf; ++f)
    for (std::ptrdiff_t r = 0; r < nr; ++r) {
      const T* in = &src(f, r, 0);
      float* o = &out(f, r, 0);
      const std::ptrdiff_t si = src.stride[2], so = out.stride[2];
      for (std::ptrdiff_t c = 0; c < nc; ++c)
        o[c * so] = unit(static_cast<double>(in[c * si]), lo, scale, step) * 255.0f;
    }
}

// The transposition is done in blocks of A-scans: for one block and one row, each
// frame's run of A-scans is read in order and scattered into the block's output
// rows, which stay in cache while the frames go by. Blocks x rows are split
// between threads; no two of them write the same output row.
template <typename T>
void slow_scan_stack_uint8(const View3<const T>& src, double lo, double hi, const View3<uint8_t>& out) {
  constexpr std::ptrdiff_t kBlock = 64;
  const std::ptrdiff_t nf = src.shape[0], nr = src.shape[1], nc = src.shape[2];
  const std::ptrdiff_t nblocks = (nc + kBlock - 1) / kBlock;
  const bool step = !(hi > lo);
  const double scale = step ? 0.0 : 1.0 / (hi - lo);
  std::vector<uint8_t> table;
  if constexpr (kTabled<T>) table = grey_table<T>(lo, scale, step);
#pragma omp parallel for collapse(2) schedule(static)
  for (std::ptrdiff_t b = 0; b < nblocks; ++b)
    for (std::ptrdiff_t r = 0; r < nr; ++r) {
      const std::ptrdiff_t a0 = b * kBlock, n = std::min(nc, a0 + kBlock) - a0;
      const std::ptrdiff_t si = src.stride[2], so = out.stride[0];
      for (std::ptrdiff_t f = 0; f < nf; ++f) {
        const T* in = &src(f, r, a0);
        uint8_t* o = &out(a0, r, f);
        for (std::ptrdiff_t a = 0; a < n; ++a) {
          if constexpr (kTabled<T>) {
            o[a * so] = table[in[a * si]];
          } else {
            o[a * so] = grey8(static_cast<double>(in[a * si]), lo, scale, step);
          }
        }
      }
    }
}

template <typename T>
void slow_scan_window(const View3<const T>& src, std::ptrdiff_t column, double lo, double hi, const View2<float>& out) {
  const std::ptrdiff_t nf = src.shape[0], nr = src.shape[1];
  const bool step = !(hi > lo);
  const double scale = step ? 0.0 : 1.0 / (hi - lo);
  // Small (rows x frames); a single thread is faster than waking the pool.
  for (std::ptrdiff_t f = 0; f < nf; ++f)
    for (std::ptrdiff_t r = 0; r < nr; ++r)
      out(r, f) = unit(static_cast<double>(src(f, r, column)), lo, scale, step) * 255.0f;
}

void square_index_map(std::ptrdiff_t n, std::ptrdiff_t side, int64_t* map) {
  if (side == 1) {
    map[0] = 0;
    return;
  }
  const double step = static_cast<double>(n - 1) / static_cast<double>(side - 1);
  for (std::ptrdiff_t i = 0; i + 1 < side; ++i)
    map[i] = static_cast<int64_t>(std::nearbyint(static_cast<double>(i) * step));  // ties to even
  map[side - 1] = static_cast<int64_t>(n - 1);
}

template <typename T>
void square_upsample_nearest(const View3<const T>& src, const View3<T>& out) {
  const std::ptrdiff_t h = src.shape[0], w = src.shape[1], nch = src.shape[2];
  const std::ptrdiff_t side = out.shape[0];
  std::vector<int64_t> rows(static_cast<std::size_t>(side)), cols(static_cast<std::size_t>(side));
  square_index_map(h, side, rows.data());
  square_index_map(w, side, cols.data());
  // Element offsets of the mapped source columns within a source row.
  std::vector<std::ptrdiff_t> col_at(static_cast<std::size_t>(side));
  for (std::ptrdiff_t j = 0; j < side; ++j)
    col_at[static_cast<std::size_t>(j)] =
        static_cast<std::ptrdiff_t>(cols[static_cast<std::size_t>(j)]) * src.stride[1];
  // A source row repeated by the row map is copied from the output row above it.
  for (std::ptrdiff_t i = 0; i < side; ++i) {
    T* o = &out(i, 0, 0);
    if (i > 0 && rows[static_cast<std::size_t>(i)] == rows[static_cast<std::size_t>(i - 1)]) {
      std::memcpy(o, &out(i - 1, 0, 0), static_cast<std::size_t>(side * nch) * sizeof(T));
      continue;
    }
    const T* srow = &src(static_cast<std::ptrdiff_t>(rows[static_cast<std::size_t>(i)]), 0, 0);
    if (nch == 1) {  // grey images: one gather per output pixel
      for (std::ptrdiff_t j = 0; j < side; ++j) o[j] = srow[col_at[static_cast<std::size_t>(j)]];
      continue;
    }
    for (std::ptrdiff_t j = 0; j < side; ++j) {
      const T* px = srow + col_at[static_cast<std::size_t>(j)];
      for (std::ptrdiff_t k = 0; k < nch; ++k) o[j * nch + k] = px[k * src.stride[2]];
    }
  }
}

#define OCTSEG_DISPLAY_INSTANTIATE(T)                                                                         \
  template void window_to_uint8(const View3<const T>&, double, double, const View3<uint8_t>&);                \
  template void window_to_real255(const View3<const T>&, double, double, const View3<float>&);                \
  template void slow_scan_stack_uint8(const View3<const T>&, double, double, const View3<uint8_t>&);          \
  template void slow_scan_window(const View3<const T>&, std::ptrdiff_t, double, double, const View2<float>&); \
  template void square_upsample_nearest(const View3<const T>&, const View3<T>&);
OCTSEG_DISPLAY_INSTANTIATE(uint8_t)
OCTSEG_DISPLAY_INSTANTIATE(uint16_t)
OCTSEG_DISPLAY_INSTANTIATE(int16_t)
OCTSEG_DISPLAY_INSTANTIATE(int32_t)
OCTSEG_DISPLAY_INSTANTIATE(float)
OCTSEG_DISPLAY_INSTANTIATE(double)
#undef OCTSEG_DISPLAY_INSTANTIATE

}  // namespace octseg
