/*
 * Times the display conversions on a 128 x 496 x 512 volume beside a memcpy of one 8-bit volume.
 * volume<T>() fills one static volume per element type on first use and shares it, so setup stays
 * out of the timed loops. Each benchmark wraps input and output in strided views, calls one kernel
 * per iteration and then marks the output as observed so the call is kept.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "octseg/display.hpp"

namespace {

constexpr std::ptrdiff_t kFrames = 128, kRows = 496, kCols = 512;

template <typename T>
std::vector<T>& volume() {
  static std::vector<T> v = [] {
    std::vector<T> x(static_cast<std::size_t>(kFrames * kRows * kCols));
    // With a 64-bit size_t the shifted product stays below 2^40, and the cast keeps its low 8 bits
    // for uint8_t, its low 16 for uint16_t and the whole value for float, so the three volumes
    // hold different ranges.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<T>((i * 2654435761u) >> 24);
    return x;
  }();
  return v;
}

template <typename T>
void BM_WindowToUint8(benchmark::State& state) {
  const auto& in = volume<T>();
  std::vector<uint8_t> out(in.size());
  octseg::View3<const T> src{in.data(), {kFrames, kRows, kCols}, {kRows * kCols, kCols, 1}};
  octseg::View3<uint8_t> dst{out.data(), {kFrames, kRows, kCols}, {kRows * kCols, kCols, 1}};
  for (auto _ : state) {
    octseg::window_to_uint8<T>(src, 20.0, 230.0, dst);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Input at its element size plus one output byte: 2, 3 or 5 bytes per voxel for uint8_t,
  // uint16_t and float.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size() * sizeof(T) + out.size()));
}

void BM_SlowScanStackUint8(benchmark::State& state) {
  const auto& in = volume<uint8_t>();
  std::vector<uint8_t> out(in.size());
  octseg::View3<const uint8_t> src{in.data(), {kFrames, kRows, kCols}, {kRows * kCols, kCols, 1}};
  // Output is one kRows x kFrames image per column position, with frames as the contiguous axis.
  octseg::View3<uint8_t> dst{out.data(), {kCols, kRows, kFrames}, {kRows * kFrames, kFrames, 1}};
  for (auto _ : state) {
    octseg::slow_scan_stack_uint8<uint8_t>(src, 20.0, 230.0, dst);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * in.size()));
}

// Takes one kRows x kFrames image at the middle column and reports no byte count, only time in
// microseconds.
void BM_SlowScanWindowUint8(benchmark::State& state) {
  const auto& in = volume<uint8_t>();
  std::vector<float> out(static_cast<std::size_t>(kRows * kFrames));
  octseg::View3<const uint8_t> src{in.data(), {kFrames, kRows, kCols}, {kRows * kCols, kCols, 1}};
  octseg::View2<float> dst{out.data(), {kRows, kFrames}, {kFrames, 1}};
  for (auto _ : state) {
    octseg::slow_scan_window<uint8_t>(src, kCols / 2, 20.0, 230.0, dst);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_SquareUpsampleFloat(benchmark::State& state) {
  // One 128 x 512 float image of ones grows to 512 x 512; only the output's bytes are counted.
  std::vector<float> in(static_cast<std::size_t>(kFrames * kCols), 1.0f);
  std::vector<float> out(static_cast<std::size_t>(kCols * kCols));
  octseg::View3<const float> src{in.data(), {kFrames, kCols, 1}, {kCols, 1, 1}};
  octseg::View3<float> dst{out.data(), {kCols, kCols, 1}, {kCols, 1, 1}};
  for (auto _ : state) {
    octseg::square_upsample_nearest<float>(src, dst);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size() * sizeof(float)));
}

// Baseline: copying the bytes of one 8-bit volume.
void BM_DisplayMemcpyBaseline(benchmark::State& state) {
  const auto& in = volume<uint8_t>();
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * in.size()));
}

}  // namespace

BENCHMARK(BM_WindowToUint8<uint8_t>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WindowToUint8<uint16_t>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WindowToUint8<float>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SlowScanStackUint8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SlowScanWindowUint8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SquareUpsampleFloat)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DisplayMemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
