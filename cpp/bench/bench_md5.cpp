// MD5 of 256 MiB, from memory and from a file, beside memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "octseg/md5.hpp"

namespace {

// 256 shifted left by 20 is 268,435,456 bytes.
constexpr std::size_t kBytes = std::size_t{256} << 20;

const std::vector<char>& data() {
  static const std::vector<char> d = [] {
    std::vector<char> v(kBytes);
    // A 64-bit Mersenne Twister seeded with 1 gives eight bytes per draw, so every run hashes
    // identical content; kBytes is a multiple of 8, so the loop covers the whole buffer.
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i + 8 <= v.size(); i += 8) {
      const auto x = rng();
      std::memcpy(v.data() + i, &x, 8);
    }
    return v;
  }();
  return d;
}

const std::filesystem::path& data_file() {
  static const std::filesystem::path p = [] {
    // The process id in the name keeps simultaneous runs from sharing one file; the stream is
    // closed when the lambda returns, before the path is used.
    auto path = std::filesystem::temp_directory_path() / ("octseg_bench_md5_" + std::to_string(::getpid()));
    std::ofstream f(path, std::ios::binary);
    f.write(data().data(), static_cast<std::streamsize>(data().size()));
    return path;
  }();
  return p;
}

void BM_Memcpy256MiB(benchmark::State& state) {
  std::vector<char> dst(kBytes, 1);  // touched before timing: no page faults in the loop
  for (auto _ : state) {
    std::memcpy(dst.data(), data().data(), kBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Counted once, not read plus write, like the MD5 benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Md5Buffer256MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(octseg::md5_hex(data().data(), kBytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Md5File256MiB(benchmark::State& state) {
  const auto& p = data_file();
  for (auto _ : state) benchmark::DoNotOptimize(octseg::md5_file_hex(p));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  std::filesystem::remove(p);
}

}  // namespace

BENCHMARK(BM_Memcpy256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Md5Buffer256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
// File hashing runs exactly three iterations; the memcpy is timed for at least one second.
BENCHMARK(BM_Md5File256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
