/*
 * Times building the 3D view's 14 boundary surfaces, once into existing output arrays and once
 * into new ones, plus quad-cell connectivity for a 512 x 512 grid, beside memcpys of the same byte
 * count. Outputs owns a points array of 3 floats per point and a scalar array per curve and hands
 * boundary_surfaces their raw pointers. kSurfaceBytes, 4 floats per point over 14 surfaces, is
 * shared by the surface benchmarks and both baselines so their rates compare directly.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "octseg/mesh.hpp"

namespace {

// The 14 boundary surfaces of a 128 x 512 volume, stretched to 512 x 512 each.
constexpr std::ptrdiff_t kCurves = 14, kFrames = 128, kCols = 512, kSide = 512;
// 512 x 512 = 262,144 points per surface.
constexpr std::size_t kPoints = static_cast<std::size_t>(kSide * kSide);

std::vector<float> make_curves() {
  std::vector<float> v(static_cast<std::size_t>(kCurves * kFrames * kCols));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 100.0f + 40.0f * std::sin(static_cast<float>(i % 997) * 0.01f);
  return v;
}

// p[i] and s[i] point into pts[i] and scl[i]; make_unique_for_overwrite leaves the floats
// uninitialised, so construction does not write them.
struct Outputs {
  std::vector<std::unique_ptr<float[]>> pts, scl;
  std::vector<float*> p, s;
  Outputs() {
    for (std::ptrdiff_t i = 0; i < kCurves; ++i) {
      pts.push_back(std::make_unique_for_overwrite<float[]>(3 * kPoints));
      scl.push_back(std::make_unique_for_overwrite<float[]>(kPoints));
      p.push_back(pts.back().get());
      s.push_back(scl.back().get());
    }
  }
};

std::vector<octseg::View2<const float>> curve_views(const std::vector<float>& v) {
  std::vector<octseg::View2<const float>> views;
  for (std::ptrdiff_t i = 0; i < kCurves; ++i)
    views.push_back(octseg::View2<const float>{v.data() + i * kFrames * kCols, {kFrames, kCols}, {kCols, 1}});
  return views;
}

// 14 x 262,144 points x 4 floats x 4 bytes = 58,720,256 bytes.
constexpr int64_t kSurfaceBytes = static_cast<int64_t>(kCurves * kPoints * 4 * sizeof(float));

// The 3D view's rebuild: the arrays of the last build are filled again.
void BM_BoundarySurfacesRefill14x128x512(benchmark::State& state) {
  const std::vector<float> v = make_curves();
  const auto views = curve_views(v);
  // Built once before the loop, so every iteration after the first writes memory that was already
  // touched.
  Outputs out;
  for (auto _ : state) {
    octseg::boundary_surfaces<float>(views, nullptr, 496.0, false, out.p, out.s);
    benchmark::DoNotOptimize(out.p.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSurfaceBytes);
}

// The first build: new arrays, whose pages are faulted in by the writing threads.
void BM_BoundarySurfacesNew14x128x512(benchmark::State& state) {
  const std::vector<float> v = make_curves();
  const auto views = curve_views(v);
  for (auto _ : state) {
    // Constructed and destroyed inside the loop, so allocating and freeing all 28 arrays is timed
    // with the build.
    Outputs out;
    octseg::boundary_surfaces<float>(views, nullptr, 496.0, false, out.p, out.s);
    benchmark::DoNotOptimize(out.p.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSurfaceBytes);
}

// A long volume (1000 frames x 64 A-scans) refilled on the 3D view's bounded grid of
// 512 x 512 points: the same bytes as the ordinary 128 x 512 volume above.
void BM_BoundarySurfacesRefillBounded14x1000x64(benchmark::State& state) {
  constexpr std::ptrdiff_t frames = 1000, cols = 64;
  // 14 x 1000 x 64 floats, close to the 14 x 128 x 512 of make_curves, with the same sine pattern
  // written inline for the other shape.
  std::vector<float> v(static_cast<std::size_t>(kCurves * frames * cols));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 100.0f + 40.0f * std::sin(static_cast<float>(i % 997) * 0.01f);
  std::vector<octseg::View2<const float>> views;
  for (std::ptrdiff_t i = 0; i < kCurves; ++i)
    views.push_back(octseg::View2<const float>{v.data() + i * frames * cols, {frames, cols}, {cols, 1}});
  Outputs out;
  for (auto _ : state) {
    octseg::boundary_surfaces<float>(views, nullptr, 1000.0, false, out.p, out.s, kSide);
    benchmark::DoNotOptimize(out.p.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSurfaceBytes);
}

void BM_QuadGridCells512(benchmark::State& state) {
  // 511 x 511 = 261,121 quads: one more offset than cells and four connectivity entries per cell.
  const std::size_t cells = static_cast<std::size_t>((kSide - 1) * (kSide - 1));
  for (auto _ : state) {
    // Allocated inside the loop, like BM_BoundarySurfacesNew, so fresh uninitialised arrays are
    // part of each measurement.
    auto off = std::make_unique_for_overwrite<std::int64_t[]>(cells + 1);
    auto conn = std::make_unique_for_overwrite<std::int64_t[]>(4 * cells);
    octseg::quad_grid_cells(kSide, kSide, off.get(), conn.get());
    benchmark::DoNotOptimize(conn.get());
    benchmark::ClobberMemory();
  }
  // Five int64 per cell: four in conn and about one in off.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(5 * cells * sizeof(std::int64_t)));
}

// Baselines: copying the bytes of the 14 surfaces' points and scalars once, into an
// existing buffer and into a new one.
void BM_MeshMemcpyBaseline(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(kSurfaceBytes);
  // Both buffers are written at construction, so no first-touch cost falls inside the timed loop.
  std::vector<char> in(bytes, 1), out(bytes, 0);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), bytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSurfaceBytes);
}

void BM_MeshMemcpyNewBufferBaseline(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(kSurfaceBytes);
  std::vector<char> in(bytes, 1);
  for (auto _ : state) {
    // A new uninitialised buffer each iteration, so any first-touch cost of fresh memory is timed,
    // the counterpart of BM_BoundarySurfacesNew.
    auto out = std::make_unique_for_overwrite<char[]>(bytes);
    std::memcpy(out.get(), in.data(), bytes);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSurfaceBytes);
}

}  // namespace

BENCHMARK(BM_BoundarySurfacesRefill14x128x512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BoundarySurfacesNew14x128x512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BoundarySurfacesRefillBounded14x1000x64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuadGridCells512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeshMemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeshMemcpyNewBufferBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
