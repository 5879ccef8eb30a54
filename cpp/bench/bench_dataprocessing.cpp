// Host data-processing kernels beside a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "octseg/enface.hpp"
#include "octseg/flatten.hpp"
#include "octseg/label_edges.hpp"
#include "octseg/levels.hpp"
#include "octseg/roi.hpp"

namespace {

// Frame, row, column order, laid out frame-major with row stride kCols: kVoxels is 64 x 496 x 512
// = 16,252,928 one-byte voxels, and kAscans is 64 x 512 = 32,768 per-column values.
constexpr std::ptrdiff_t kFrames = 64, kRows = 496, kCols = 512;
constexpr std::size_t kVoxels = static_cast<std::size_t>(kFrames * kRows * kCols);
constexpr std::size_t kAscans = static_cast<std::size_t>(kFrames * kCols);

// Built once on first use and shared by every benchmark in this file, so the fill stays outside
// the timed loops; each byte is bits 24 to 31 of the index times a fixed multiplier.
const std::vector<uint8_t>& volume() {
  static const std::vector<uint8_t> v = [] {
    std::vector<uint8_t> x(kVoxels);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    return x;
  }();
  return v;
}

// A smooth curved surface around row 300, as flattening offsets or slab bounds.
std::vector<int32_t> surface(int32_t base, int32_t amplitude) {
  std::vector<int32_t> s(kAscans);
  for (std::ptrdiff_t f = 0; f < kFrames; ++f)
    for (std::ptrdiff_t c = 0; c < kCols; ++c) {
      // d is the signed distance from the middle column, so the curved term is the full amplitude
      // at column 0 (d = -256) and 0 at column 256; surface(-20, 40) runs from 20 at the left edge
      // to -20 in the middle, plus 0 to 2 by frame.
      const std::ptrdiff_t d = c - kCols / 2;
      s[static_cast<std::size_t>(f * kCols + c)] =
          base + static_cast<int32_t>(amplitude * d * d / ((kCols / 2) * (kCols / 2))) + static_cast<int32_t>(f % 3);
    }
  return s;
}

octseg::View3<const uint8_t> in_view() { return {volume().data(), {kFrames, kRows, kCols}, {kRows * kCols, kCols, 1}}; }

// Marks the output as observed so the compiler cannot drop the kernel call as dead work.
void finish(void* out) {
  benchmark::DoNotOptimize(out);
  benchmark::ClobberMemory();
}

void bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(per_iteration));
}

void BM_ShiftAscans(benchmark::State& state) {
  std::vector<uint8_t> out(kVoxels);
  const auto off = surface(-20, 40);
  octseg::View3<uint8_t> o{out.data(), {kFrames, kRows, kCols}, {kRows * kCols, kCols, 1}};
  for (auto _ : state) {
    octseg::shift_ascans<uint8_t>(in_view(), {off.data(), {kFrames, kCols}, {kCols, 1}}, o, uint8_t{0});
    finish(out.data());
  }
  // One read of the input plus one write of the output, the same 2 x kVoxels as the memcpy
  // baseline, so the two rates compare directly.
  bytes(state, 2 * kVoxels);
}

void BM_BrightBandRows(benchmark::State& state) {
  std::vector<int32_t> out(kAscans);
  for (auto _ : state) {
    octseg::bright_band_rows<uint8_t>(in_view(), 3, 16, 0.7, {out.data(), {kFrames, kCols}, {kCols, 1}});
    finish(out.data());
  }
  // Only the input volume is counted; the 32,768 int32 results are not.
  bytes(state, kVoxels);
}

void BM_RowProfiles(benchmark::State& state) {
  std::vector<double> out(static_cast<std::size_t>(kFrames * 16 * kRows));
  for (auto _ : state) {
    octseg::row_profiles<uint8_t>(in_view(), 16, {out.data(), {kFrames, 16, kRows}, {16 * kRows, kRows, 1}});
    finish(out.data());
  }
  bytes(state, kVoxels);
}

void BM_ProjectSlabMean(benchmark::State& state) {
  std::vector<float> out(kAscans);
  // Both bounds share the same curve and frame shift, so the slab is exactly 200 rows thick in
  // every A-scan: rows 100 to 300 in the middle column, 130 to 330 at the left edge.
  const auto up = surface(100, 30), lo = surface(300, 30);
  for (auto _ : state) {
    octseg::project_slab<uint8_t>(in_view(), {up.data(), {kFrames, kCols}, {kCols, 1}},
                                  {lo.data(), {kFrames, kCols}, {kCols, 1}}, octseg::Projection::Mean,
                                  {out.data(), {kFrames, kCols}, {kCols, 1}});
    finish(out.data());
  }
  bytes(state, kVoxels);
}

void BM_RescaleUnit(benchmark::State& state) {
  std::vector<float> out(kVoxels);
  octseg::View3<float> o{out.data(), {kFrames, kRows, kCols}, {kRows * kCols, kCols, 1}};
  for (auto _ : state) {
    octseg::rescale_unit<uint8_t>(in_view(), 20.0, 230.0, o);
    finish(out.data());
  }
  // One uint8 read and one float write per voxel: 1 + 4 = 5 bytes each.
  bytes(state, kVoxels * (1 + sizeof(float)));
}

void BM_LabelBoundaries(benchmark::State& state) {
  std::vector<uint8_t> lab(kVoxels);
  // Flat bands, the same in every frame and column: 0 outside rows 100 to 400, else 3 + (r - 100)
  // / 38, so labels 3 to 9 are 38 rows thick (row 138 starts label 4) and label 10 covers rows 366
  // to 400.
  for (std::ptrdiff_t f = 0; f < kFrames; ++f)
    for (std::ptrdiff_t r = 0; r < kRows; ++r)
      for (std::ptrdiff_t c = 0; c < kCols; ++c)
        lab[static_cast<std::size_t>((f * kRows + r) * kCols + c)] =
            static_cast<uint8_t>(r < 100 || r > 400 ? 0 : 3 + (r - 100) / 38);
  // Nine int32 planes of kFrames x kCols; the 3 and 10 passed below equal the lowest and highest
  // band labels.
  std::vector<int32_t> out(9 * kAscans);
  for (auto _ : state) {
    octseg::label_boundaries({lab.data(), {kFrames, kRows, kCols}, {kRows * kCols, kCols, 1}}, 3, 10,
                             {out.data(), {9, kFrames, kCols}, {kFrames * kCols, kCols, 1}});
    finish(out.data());
  }
  bytes(state, kVoxels);
}

// Baseline: copying the volume's bytes once.
void BM_DataProcessingMemcpyBaseline(benchmark::State& state) {
  std::vector<uint8_t> out(kVoxels);
  for (auto _ : state) {
    std::memcpy(out.data(), volume().data(), kVoxels);
    finish(out.data());
  }
  bytes(state, 2 * kVoxels);
}

}  // namespace

BENCHMARK(BM_ShiftAscans)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BrightBandRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RowProfiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectSlabMean)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RescaleUnit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LabelBoundaries)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DataProcessingMemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
