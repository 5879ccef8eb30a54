// Segmentation-road kernels (resampling, components, surfaces, fitting, boundary
// order, inference windows and argmax) beside a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "octseg/components.hpp"
#include "octseg/inference.hpp"
#include "octseg/resample.hpp"
#include "octseg/surface_fit.hpp"
#include "octseg/surfaces.hpp"

namespace {

// 64 frames x 496 rows x 512 columns; kN = 16,252,928 elements.
constexpr std::ptrdiff_t kF = 64, kR = 496, kC = 512;
constexpr std::size_t kN = static_cast<std::size_t>(kF * kR * kC);

// Contiguous frame-major view of f x r x c elements from p; the dims alone decide how much of the
// buffer it covers.
template <typename T>
octseg::View3<T> view(T* p, std::ptrdiff_t f, std::ptrdiff_t r, std::ptrdiff_t c) {
  return {p, {f, r, c}, {r * c, c, 1}};
}

// Layered label volume: 8 layers (3..10) between curved boundaries, background elsewhere.
const std::vector<std::uint8_t>& labels() {
  static const std::vector<std::uint8_t> v = [] {
    std::vector<std::uint8_t> x(kN, 0);
    for (std::ptrdiff_t f = 0; f < kF; ++f)
      for (std::ptrdiff_t c = 0; c < kC; ++c) {
        // top lies in 110..190 from the sine plus 0..4 by frame, so the 200 layer rows end by row
        // 394, inside the 496 rows.
        const double top = 150.0 + 40.0 * std::sin(static_cast<double>(c) / 80.0) + static_cast<double>(f % 5);
        for (std::ptrdiff_t r = 0; r < kR; ++r) {
          const double d = static_cast<double>(r) - top;
          if (d < 0 || d >= 200) continue;
          // d / 25 truncates to 0..7: eight layers of 25 rows labelled 3 to 10.
          x[static_cast<std::size_t>((f * kR + r) * kC + c)] =
              static_cast<std::uint8_t>(3 + static_cast<int>(d / 25.0));
        }
      }
    return x;
  }();
  return v;
}

const std::vector<float>& intensities() {
  static const std::vector<float> v = [] {
    std::vector<float> x(kN);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 2654435761u) >> 24) / 255.0f;
    return x;
  }();
  return v;
}

// Sized by BENCHMARK_CAPTURE so each kernel can be set beside a copy of its own byte count; both
// buffers are written at construction, a with ones and b with zeros, and bytes are counted once.
void BM_Memcpy(benchmark::State& st, std::size_t bytes) {
  std::vector<std::uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(bytes));
}
// Copies as large as the uint8 label volume and the float intensity volume.
BENCHMARK_CAPTURE(BM_Memcpy, labels_u8, kN)->UseRealTime();
BENCHMARK_CAPTURE(BM_Memcpy, volume_f32, kN * sizeof(float))->UseRealTime();

void BM_ResizeHalfLinearF32(benchmark::State& st) {
  const auto& in = intensities();
  // Half the frames and half the columns: 32 x 496 x 256 floats.
  std::vector<float> out(static_cast<std::size_t>(kF / 2 * kR * kC / 2));
  for (auto _ : st) {
    octseg::resize3d<float>(view<const float>(in.data(), kF, kR, kC), view(out.data(), kF / 2, kR, kC / 2),
                            octseg::ResizeOrder::Linear);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the input's float bytes.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kN * sizeof(float)));
}
BENCHMARK(BM_ResizeHalfLinearF32)->UseRealTime();

void BM_ResizeNearestU8(benchmark::State& st) {
  const auto& in = labels();
  std::vector<std::uint8_t> out(kN);
  for (auto _ : st) {
    // Reads only the first half of the label buffer as a 32-frame volume and stretches it to 64
    // frames.
    octseg::resize3d<std::uint8_t>(view<const std::uint8_t>(in.data(), kF / 2, kR, kC), view(out.data(), kF, kR, kC),
                                   octseg::ResizeOrder::Nearest);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kN));
}
BENCHMARK(BM_ResizeNearestU8)->UseRealTime();

void BM_LargestComponent(benchmark::State& st) {
  const auto& in = labels();
  std::vector<std::uint8_t> out(kN);
  for (auto _ : st) {
    // The kernel's return value goes to DoNotOptimize, which keeps the call.
    benchmark::DoNotOptimize(octseg::largest_component_3d<std::uint8_t>(view<const std::uint8_t>(in.data(), kF, kR, kC),
                                                                        view(out.data(), kF, kR, kC)));
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kN));
}
BENCHMARK(BM_LargestComponent)->UseRealTime();

void BM_ExtractSurfaces(benchmark::State& st) {
  const auto& in = labels();
  // 11 values per frame and column, stored frame, then the 11, then column.
  std::vector<float> out(static_cast<std::size_t>(kF * 11 * kC));
  for (auto _ : st) {
    octseg::extract_surfaces<std::uint8_t>(view<const std::uint8_t>(in.data(), kF, kR, kC), 11, 3,
                                           view(out.data(), kF, 11, kC));
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kN));
}
BENCHMARK(BM_ExtractSurfaces)->UseRealTime();

void BM_RollRowsInverse(benchmark::State& st) {
  const auto& in = labels();
  std::vector<std::uint8_t> out(kN);
  std::vector<std::int64_t> off(static_cast<std::size_t>(kF * kC));
  // Offsets cycle through -40..56 (i % 97 - 40); 97 does not divide 512, so each of the 64 frames
  // starts at a different point of the cycle.
  for (std::size_t i = 0; i < off.size(); ++i) off[i] = static_cast<std::int64_t>(i % 97) - 40;
  const octseg::View2<const std::int64_t> o{off.data(), {kF, kC}, {kC, 1}};
  for (auto _ : st) {
    octseg::roll_rows_inverse<std::uint8_t>(view<const std::uint8_t>(in.data(), kF, kR, kC),
                                            view(out.data(), kF, kR, kC), o, std::uint8_t{0});
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kN));
}
BENCHMARK(BM_RollRowsInverse)->UseRealTime();

void BM_AverageNeighbourFrames(benchmark::State& st) {
  const auto& in = intensities();
  std::vector<float> out(kN);
  for (auto _ : st) {
    octseg::average_neighbour_frames(view<const float>(in.data(), kF, kR, kC), view(out.data(), kF, kR, kC));
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kN * sizeof(float)));
}
BENCHMARK(BM_AverageNeighbourFrames)->UseRealTime();

void BM_BuildBatchInput(benchmark::State& st) {  // every frame once, 3 channels, 496 -> 512 rows
  const auto& in = intensities();
  std::vector<std::ptrdiff_t> frames(kF);
  for (std::ptrdiff_t i = 0; i < kF; ++i) frames[static_cast<std::size_t>(i)] = i;
  // 64 frames x 3 channels x 512 x 512 floats: 512 rows out against 496 in.
  std::vector<float> out(static_cast<std::size_t>(kF * 3 * 512 * kC));
  for (auto _ : st) {
    octseg::build_batch_input(view<const float>(in.data(), kF, kR, kC), frames.data(), kF, 3, 512, kC, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts three times the input's float bytes, one per channel.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kN * sizeof(float) * 3));
}
BENCHMARK(BM_BuildBatchInput)->UseRealTime();

void BM_ArgmaxClasses(benchmark::State& st) {  // 4 images of 11 x 512 x 512 scores
  const std::size_t n = 4 * 11 * 512 * 512;
  std::vector<float> scores(n);
  // Scores are large integer-valued floats; an argmax depends only on their order.
  for (std::size_t i = 0; i < n; ++i) scores[i] = static_cast<float>((i * 2654435761u) >> 20);
  std::vector<std::uint8_t> lab(4 * 512 * 512);
  for (auto _ : st) {
    octseg::argmax_classes(scores.data(), 4, 11, 512, 512, lab.data());
    benchmark::DoNotOptimize(lab.data());
  }
  // Counts the score bytes; the 1,048,576 label bytes written are left out.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n * sizeof(float)));
}
BENCHMARK(BM_ArgmaxClasses)->UseRealTime();
// Copy of the same 4 x 11 x 512 x 512 floats, 46,137,344 bytes.
BENCHMARK_CAPTURE(BM_Memcpy, scores_f32, std::size_t{4 * 11 * 512 * 512 * sizeof(float)})->UseRealTime();

void BM_FitSurfaces(benchmark::State& st) {  // 64 frames x 11 surfaces x 512 A-scans
  const auto& in = labels();
  std::vector<float> surf(static_cast<std::size_t>(kF * 11 * kC)), out(surf.size());
  // Surfaces are extracted once before timing so only fitting is measured; p keeps its
  // default-constructed parameters.
  octseg::extract_surfaces<std::uint8_t>(view<const std::uint8_t>(in.data(), kF, kR, kC), 11, 3,
                                         view(surf.data(), kF, 11, kC));
  octseg::SurfaceFitParams p;
  for (auto _ : st) {
    octseg::fit_surfaces(view<const float>(surf.data(), kF, 11, kC), view(out.data(), kF, 11, kC), p, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * surf.size() * sizeof(float)));
}
BENCHMARK(BM_FitSurfaces)->UseRealTime()->Unit(benchmark::kMillisecond);
// Copy of the 64 x 11 x 512 surface floats that BM_FitSurfaces counts.
BENCHMARK_CAPTURE(BM_Memcpy, surfaces_f32, static_cast<std::size_t>(kF * 11 * kC) * sizeof(float))->UseRealTime();

// 11 boundaries of 64 frames x 512 A-scans, a derived one 3 rows below its upper
// neighbour that crosses the next one in every fourth column (copied in each time).
void BM_OrderBoundaries(benchmark::State& st) {
  constexpr std::ptrdiff_t K = 11;
  // One flag per boundary; entries 7 and 9 are set.
  const std::vector<std::uint8_t> derived{0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0};
  std::vector<float> base(static_cast<std::size_t>(K * kF * kC)), work(base.size());
  // Boundary k sits at row 100 + 6k everywhere, except that boundary 7 gains 8 in every fourth
  // A-scan: 150, below boundary 8 at 148.
  for (std::ptrdiff_t k = 0; k < K; ++k)
    for (std::ptrdiff_t i = 0; i < kF * kC; ++i)
      base[static_cast<std::size_t>(k * kF * kC + i)] =
          100.0f + 6.0f * static_cast<float>(k) + (k == 7 && i % 4 == 0 ? 8.0f : 0.0f);
  for (auto _ : st) {
    // The call gets a writable view of work, so restoring it from base keeps every iteration on
    // the same crossing input; the copy is inside the timing.
    std::memcpy(work.data(), base.data(), base.size() * sizeof(float));
    octseg::order_boundaries(view(work.data(), K, kF, kC), derived.data());
    benchmark::DoNotOptimize(work.data());
  }
  // Counts the boundary floats once; the restoring copy's traffic is not added.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * base.size() * sizeof(float)));
}
BENCHMARK(BM_OrderBoundaries)->UseRealTime();

}  // namespace
