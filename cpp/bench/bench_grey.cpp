/*
 * Times grey_from_rgb on 32 interleaved three-channel 496 x 512 frames beside a memcpy of the same
 * input bytes. Both use one static input built on first use, so filling it stays outside the timed
 * loops.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "octseg/grey.hpp"

namespace {

constexpr std::ptrdiff_t kFrames = 32, kRows = 496, kCols = 512, kChannels = 3;

std::vector<uint8_t>& rgb_input() {
  static std::vector<uint8_t> px = [] {
    std::vector<uint8_t> v(static_cast<std::size_t>(kFrames * kRows * kCols * kChannels));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    return v;
  }();
  return px;
}

void BM_GreyFromRgbUint8(benchmark::State& state) {
  const auto& in = rgb_input();
  std::vector<uint8_t> out(static_cast<std::size_t>(kFrames * kRows * kCols));
  // All strides are multiplied by kChannels, so element (f, r, c) is the first byte of pixel ((f *
  // kRows + r) * kCols + c) in the interleaved buffer.
  octseg::View3<const uint8_t> red{
      in.data(), {kFrames, kRows, kCols}, {kRows * kCols * kChannels, kCols * kChannels, kChannels}};
  octseg::View3<uint8_t> o{out.data(), {kFrames, kRows, kCols}, {kRows * kCols, kCols, 1}};
  for (auto _ : state) {
    octseg::grey_from_rgb(red, 1, o);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // The whole three-channel input plus one output byte per pixel.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size() + out.size()));
}

// Baseline: copying the same input bytes once.
void BM_GreyMemcpyBaseline(benchmark::State& state) {
  const auto& in = rgb_input();
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * in.size()));
}

}  // namespace

BENCHMARK(BM_GreyFromRgbUint8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GreyMemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
