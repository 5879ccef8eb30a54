/*
 * Keeps the largest face-connected component of the nonzero voxels of a volume, writing it to
 * `out` as 1 and everything else as 0, and returns its voxel count. Each row is cut into runs of
 * nonzero columns, and runs are numbered in raster order through prefix sums. Union-find then
 * links runs that share a column with a run in the row above or the same row of the previous
 * frame. Finally sizes are summed per root and the winning root's runs are painted.
 */
#include "octseg/components.hpp"

#include <algorithm>
#include <vector>

namespace octseg {

namespace {

// Column indices are held as int32, so the column count must fit that type.
struct Run {
  std::int32_t begin, end;  // columns [begin, end)
};

// Path halving: each step points the entry at its grandparent, so later searches on this chain are
// shorter.
inline std::int64_t find_root(std::vector<std::int64_t>& parent, std::int64_t a) {
  while (parent[static_cast<std::size_t>(a)] != a) {
    auto& pa = parent[static_cast<std::size_t>(a)];
    pa = parent[static_cast<std::size_t>(pa)];
    a = pa;
  }
  return a;
}

// The larger root is always hung under the smaller, so every root is the smallest id of its set
// and parent[i] <= i holds; step 3 relies on both.
inline void unite(std::vector<std::int64_t>& parent, std::int64_t a, std::int64_t b) {
  a = find_root(parent, a);
  b = find_root(parent, b);
  if (a == b) return;
  if (a < b)
    parent[static_cast<std::size_t>(b)] = a;
  else
    parent[static_cast<std::size_t>(a)] = b;
}

// Joins the overlapping runs of two rows (ids first_a.., first_b..).
inline void join_rows(std::vector<std::int64_t>& parent, const Run* a, std::int64_t na, std::int64_t first_a,
                      const Run* b, std::int64_t nb, std::int64_t first_b) {
  // Two-pointer walk over runs sorted by column; on overlap, the run that ends first is finished,
  // while the other may still overlap the next one. Example: a=[2,5), b=[4,9),[6,8): [2,5) joins
  // [4,9), then i advances because 5 < 9.
  std::int64_t i = 0, j = 0;
  while (i < na && j < nb) {
    // Half-open ends: touching only at a corner (end == begin) is not an overlap.
    if (a[i].end <= b[j].begin) {
      ++i;
    } else if (b[j].end <= a[i].begin) {
      ++j;
    } else {
      unite(parent, first_a + i, first_b + j);
      if (a[i].end < b[j].end)
        ++i;
      else
        ++j;
    }
  }
}

}  // namespace

template <typename T>
std::int64_t largest_component_3d(const View3<const T>& mask, const View3<std::uint8_t>& out) {
  const std::ptrdiff_t F = mask.shape[0], R = mask.shape[1], C = mask.shape[2];
  const std::ptrdiff_t rows = F * R;
  // An empty volume returns 0 and leaves `out` unwritten.
  if (rows == 0 || C == 0) return 0;

  // 1. Runs of every row: count, prefix sum, fill.
  std::vector<std::int64_t> first(static_cast<std::size_t>(rows) + 1, 0);
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t fr = 0; fr < rows; ++fr) {
    const std::ptrdiff_t f = fr / R, r = fr % R;
    std::int64_t n = 0;
    bool in = false;
    for (std::ptrdiff_t c = 0; c < C; ++c) {
      const bool on = mask(f, r, c) != T(0);
      // Counts rising edges only, e.g. columns 0110111 give 2 runs.
      n += (on && !in);
      in = on;
    }
    first[static_cast<std::size_t>(fr) + 1] = n;
  }
  // After the prefix sum, first[fr] is the id of row fr's first run and first[rows] is the total.
  for (std::size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
  const std::int64_t nruns = first.back();
  std::vector<Run> runs(static_cast<std::size_t>(nruns));
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t fr = 0; fr < rows; ++fr) {
    const std::ptrdiff_t f = fr / R, r = fr % R;
    auto k = static_cast<std::size_t>(first[static_cast<std::size_t>(fr)]);
    std::ptrdiff_t c = 0;
    while (c < C) {
      while (c < C && mask(f, r, c) == T(0)) ++c;
      if (c >= C) break;
      const std::ptrdiff_t b = c;
      while (c < C && mask(f, r, c) != T(0)) ++c;
      runs[k++] = Run{static_cast<std::int32_t>(b), static_cast<std::int32_t>(c)};
    }
  }

  // 2. Union-find over runs: within frames in parallel (disjoint id ranges), then across frames.
  std::vector<std::int64_t> parent(static_cast<std::size_t>(nruns));
  for (std::int64_t i = 0; i < nruns; ++i) parent[static_cast<std::size_t>(i)] = i;
  auto row_runs = [&](std::ptrdiff_t fr) {
    const auto a = first[static_cast<std::size_t>(fr)];
    return std::pair<std::int64_t, std::int64_t>{a, first[static_cast<std::size_t>(fr) + 1] - a};
  };
#pragma omp parallel for schedule(dynamic, 1)
  for (std::ptrdiff_t f = 0; f < F; ++f) {
    for (std::ptrdiff_t r = 1; r < R; ++r) {
      auto [a0, na] = row_runs(f * R + r - 1);
      auto [b0, nb] = row_runs(f * R + r);
      join_rows(parent, runs.data() + a0, na, a0, runs.data() + b0, nb, b0);
    }
  }
  // Serial, because these joins link id ranges of different frames.
  for (std::ptrdiff_t f = 1; f < F; ++f) {
    for (std::ptrdiff_t r = 0; r < R; ++r) {
      auto [a0, na] = row_runs((f - 1) * R + r);
      auto [b0, nb] = row_runs(f * R + r);
      join_rows(parent, runs.data() + a0, na, a0, runs.data() + b0, nb, b0);
    }
  }

  // 3. Sizes per root; the root is the smallest run id, so ties go to raster order.
  std::vector<std::int64_t> size(static_cast<std::size_t>(nruns), 0);
  for (std::int64_t i = 0; i < nruns; ++i) {
    // parent[i] <= i always, so one ascending pass compresses every path fully.
    const auto root = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)])];
    parent[static_cast<std::size_t>(i)] = root;
    const Run& run = runs[static_cast<std::size_t>(i)];
    // Component size is the number of voxels, the sum of its run lengths.
    size[static_cast<std::size_t>(root)] += run.end - run.begin;
  }
  // With no runs, best stays -1, no run matches it, `out` is all zero and 0 is returned.
  std::int64_t best = -1, best_size = 0;
  for (std::int64_t i = 0; i < nruns; ++i) {
    // Strict > keeps the earliest root, i.e. the component first met in raster order, on a tie.
    if (size[static_cast<std::size_t>(i)] > best_size) {
      best_size = size[static_cast<std::size_t>(i)];
      best = i;
    }
  }

  // 4. Paint.
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t fr = 0; fr < rows; ++fr) {
    const std::ptrdiff_t f = fr / R, r = fr % R;
    for (std::ptrdiff_t c = 0; c < C; ++c) out(f, r, c) = 0;
    for (auto i = first[static_cast<std::size_t>(fr)]; i < first[static_cast<std::size_t>(fr) + 1]; ++i) {
      if (parent[static_cast<std::size_t>(i)] != best) continue;
      const Run& run = runs[static_cast<std::size_t>(i)];
      for (std::int32_t c = run.begin; c < run.end; ++c) out(f, r, c) = 1;
    }
  }
  return best_size;
}

#define OCTSEG_COMPONENTS_INST(T) \
  template std::int64_t largest_component_3d<T>(const View3<const T>&, const View3<std::uint8_t>&);
OCTSEG_COMPONENTS_INST(std::uint8_t)
OCTSEG_COMPONENTS_INST(bool)
OCTSEG_COMPONENTS_INST(std::uint16_t)
OCTSEG_COMPONENTS_INST(std::int16_t)
OCTSEG_COMPONENTS_INST(std::int32_t)
OCTSEG_COMPONENTS_INST(std::int64_t)
OCTSEG_COMPONENTS_INST(float)
OCTSEG_COMPONENTS_INST(double)
#undef OCTSEG_COMPONENTS_INST

}  // namespace octseg
