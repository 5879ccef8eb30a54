/*
 * Times PCHIP filling across key frames for 14 curves and a key-mask fill on one 128 x 512 curve,
 * beside a memcpy of the 14 curves' bytes. Each curve is a 128-frame by 512-column grid of floats,
 * stored back to back. Both kernels get writable views of their input, and nothing restores it
 * between iterations.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "octseg/interp.hpp"

namespace {

// 14 boundaries of a 128 x 512 volume, key frames 0, 32, 64, 96, 127.
constexpr std::ptrdiff_t kCurves = 14, kFrames = 128, kCols = 512;
const std::int64_t kKeys[] = {0, 32, 64, 96, 127};

std::vector<float> make_curves() {
  std::vector<float> v(static_cast<std::size_t>(kCurves * kFrames * kCols));
  // Values stay within 100 +- 40, and the 997-element period is not a multiple of a 512-value row,
  // so consecutive rows differ.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 100.0f + 40.0f * std::sin(static_cast<float>(i % 997) * 0.01f);
  return v;
}

void BM_PchipKeyFrames14x128x512(benchmark::State& state) {
  std::vector<float> v = make_curves();
  std::vector<octseg::View2<float>> views;
  for (std::ptrdiff_t i = 0; i < kCurves; ++i)
    views.push_back(octseg::View2<float>{v.data() + i * kFrames * kCols, {kFrames, kCols}, {kCols, 1}});
  for (auto _ : state) {
    octseg::pchip_key_frames<float>(views, kKeys);
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(v.size() * sizeof(float)));
}

void BM_KeyMaskFill128x512(benchmark::State& state) {
  std::vector<float> v(static_cast<std::size_t>(kFrames * kCols), 50.0f);
  std::vector<std::uint8_t> m(v.size(), 0);
  for (std::ptrdiff_t c = 0; c < kCols; ++c)
    m[static_cast<std::size_t>(54 * kCols + c)] = m[static_cast<std::size_t>(74 * kCols + c)] = 1;
  octseg::View2<float> cv{v.data(), {kFrames, kCols}, {kCols, 1}};
  octseg::View2<const std::uint8_t> mv{m.data(), {kFrames, kCols}, {kCols, 1}};
  for (auto _ : state) {
    octseg::fill_from_key_mask(cv, mv, 64, 10);
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
  }
  // 21 frames, 54 through 74 inclusive, the span between the two key rows.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(21 * kCols * sizeof(float)));
}

// Baseline: copying the bytes of the 14 curves once.
void BM_InterpMemcpyBaseline(benchmark::State& state) {
  const std::vector<float> in = make_curves();
  std::vector<float> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // The bytes once, as the PCHIP benchmark counts them.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size() * sizeof(float)));
}

}  // namespace

BENCHMARK(BM_PchipKeyFrames14x128x512)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KeyMaskFill128x512)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InterpMemcpyBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();
