/*
 * Times unpack_bits on one synthetic run-length coded 496 x 512 image at output strides 1 and 2,
 * beside a memcpy of a plain image. segment() builds the coded stream once with a fixed-seed
 * linear congruential generator, so every run decodes the same bytes.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "octseg/rle.hpp"

namespace {

constexpr std::size_t kPixels = 496 * 512;

// The segment of a 496 x 512 OCT B-scan: dark rows as repeat runs, speckle as copy runs.
const std::vector<std::uint8_t>& segment() {
  static std::vector<std::uint8_t> s = [] {
    std::vector<std::uint8_t> v;
    std::size_t made = 0;
    std::uint32_t seed = 1;
    // Both run lengths and kPixels are multiples of 64, so the stream describes either exactly
    // kPixels bytes or 64 more when the last run is a literal of 128.
    while (made < kPixels) {
      seed = seed * 1664525u + 1013904223u;
      // The top 4 bits give 0..15, and 0..5 choose a repeat run: 6 of 16 outcomes.
      if ((seed >> 28) < 6) {
        // Byte 193 is -63 as a signed byte, a PackBits repeat header meaning 1 - (-63) = 64
        // copies.
        v.push_back(static_cast<std::uint8_t>(257 - 64));  // 64 repeats
        v.push_back(static_cast<std::uint8_t>(seed >> 24));
        made += 64;
      } else {
        v.push_back(127);  // 128 copied bytes
        for (int k = 0; k < 128; ++k) {
          seed = seed * 1664525u + 1013904223u;
          v.push_back(static_cast<std::uint8_t>(seed >> 24));
        }
        made += 128;
      }
    }
    return v;
  }();
  return s;
}

void BM_UnpackBits(benchmark::State& state) {
  const auto& src = segment();
  const auto stride = static_cast<std::ptrdiff_t>(state.range(0));
  std::vector<std::uint8_t> out(kPixels * static_cast<std::size_t>(stride));
  for (auto _ : state) {
    benchmark::DoNotOptimize(octseg::unpack_bits(src.data(), src.size(), out.data(), kPixels, stride));
    benchmark::ClobberMemory();
  }
  // Coded input plus one byte per pixel, whatever the stride.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size() + kPixels));
}

// Baseline: copying the image's bytes once.
void BM_UnpackBitsMemcpyBaseline(benchmark::State& state) {
  const std::vector<std::uint8_t> image(kPixels, 7);
  std::vector<std::uint8_t> out(kPixels);
  for (auto _ : state) {
    std::memcpy(out.data(), image.data(), kPixels);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kPixels));
}

}  // namespace

BENCHMARK(BM_UnpackBits)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UnpackBitsMemcpyBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();
