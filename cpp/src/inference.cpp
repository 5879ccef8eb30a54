/*
 * Supplies the numeric steps around batched inference on a volume of frames. Batch input stacks
 * each frame's neighbours as channels, reflected at the volume ends and resized to the network
 * size when needed. Class scores become labels by argmax, and labels are scaled back with
 * nearest-neighbour resizing. A small thread pool runs tasks and collects their exceptions instead
 * of stopping. The remaining helpers mask labels and shift curves by per-column offsets.
 */
#include "octseg/inference.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include "octseg/resample.hpp"

namespace octseg {

// Mirrors without repeating the edge. For n = 4 the period is 6: -1 maps to 1, 4 to 2 and 5 to 1.
// Any n of 1 or less gives 0.
std::ptrdiff_t reflect_index(std::ptrdiff_t j, std::ptrdiff_t n) {
  if (n <= 1) return 0;
  const std::ptrdiff_t period = 2 * (n - 1);
  std::ptrdiff_t m = j % period;
  if (m < 0) m += period;
  return m < n ? m : period - m;
}

void average_neighbour_frames(const View3<const float>& src, const View3<float>& dst) {
  const std::ptrdiff_t n = src.shape[0], H = src.shape[1], W = src.shape[2];
#pragma omp parallel for collapse(2) schedule(static)
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    for (std::ptrdiff_t r = 0; r < H; ++r) {
      // The first and last frames, and every frame of a volume shorter than 3, are copied
      // unchanged.
      if (n < 3 || i == 0 || i == n - 1) {
        for (std::ptrdiff_t c = 0; c < W; ++c) dst(i, r, c) = src(i, r, c);
      } else {
        for (std::ptrdiff_t c = 0; c < W; ++c)
          dst(i, r, c) = ((src(i, r, c) + src(i - 1, r, c)) + src(i + 1, r, c)) / 3.0f;
      }
    }
  }
}

// The output is laid out as [count][channels][h][w]. Channel k of item b is frame frames[b] -
// channels/2 + k, reflected, so a centre frame of 0 with 3 channels uses frames 1, 0, 1.
void build_batch_input(const View3<const float>& vol, const std::ptrdiff_t* frames, std::ptrdiff_t count, int channels,
                       std::ptrdiff_t h, std::ptrdiff_t w, float* out, bool parallel) {
  const std::ptrdiff_t n = vol.shape[0], H = vol.shape[1], W = vol.shape[2];
  const std::ptrdiff_t p = channels / 2;
  const std::ptrdiff_t plane = h * w;
#pragma omp parallel for collapse(2) schedule(static) if (parallel)
  for (std::ptrdiff_t b = 0; b < count; ++b) {
    for (int k = 0; k < channels; ++k) {
      const std::ptrdiff_t src_frame = reflect_index(frames[b] - p + k, n);
      float* dst = out + (b * channels + k) * plane;
      if (h == H && w == W) {
        for (std::ptrdiff_t r = 0; r < H; ++r)
          for (std::ptrdiff_t c = 0; c < W; ++c) dst[r * W + c] = vol(src_frame, r, c);
      } else {
        // A single-frame view with a zero frame stride, so resize3d treats it as a one-frame
        // volume.
        const View3<const float> s{vol.data + src_frame * vol.stride[0], {1, H, W}, {0, vol.stride[1], vol.stride[2]}};
        const View3<float> d{dst, {1, h, w}, {0, w, 1}};
        resize3d<float>(s, d, ResizeOrder::Linear, false);
      }
    }
  }
}

// A strict comparison keeps the lowest class on ties. A NaN score beats a number, and after the
// first NaN nothing replaces it. Labels are bytes, so class indices above 255 wrap around.
void argmax_classes(const float* scores, std::ptrdiff_t n, std::ptrdiff_t classes, std::ptrdiff_t h, std::ptrdiff_t w,
                    std::uint8_t* labels, bool parallel) {
  const std::ptrdiff_t plane = h * w;
  // Work in strips of pixels so the running maximum stays in cache.
  constexpr std::ptrdiff_t kStrip = 4096;
  const std::ptrdiff_t strips = (plane + kStrip - 1) / kStrip;
#pragma omp parallel for collapse(2) schedule(static) if (parallel)
  for (std::ptrdiff_t b = 0; b < n; ++b) {
    for (std::ptrdiff_t st = 0; st < strips; ++st) {
      const std::ptrdiff_t i0 = st * kStrip, i1 = std::min(plane, i0 + kStrip);
      const float* s = scores + b * classes * plane;
      std::uint8_t* l = labels + b * plane;
      // Each strip's running maxima occupy 16 KiB on the thread's stack.
      float best[kStrip];
      std::copy(s + i0, s + i1, best);
      std::fill(l + i0, l + i1, std::uint8_t{0});
      for (std::ptrdiff_t k = 1; k < classes; ++k) {
        const float* sk = s + k * plane;
        const auto kk = static_cast<std::uint8_t>(k);
        for (std::ptrdiff_t i = i0; i < i1; ++i) {
          const float v = sk[i];
          float& bv = best[i - i0];
          if (v > bv || (std::isnan(v) && !std::isnan(bv))) {
            bv = v;
            l[i] = kk;
          }
        }
      }
    }
  }
}

void restore_labels(const std::uint8_t* src, std::ptrdiff_t h, std::ptrdiff_t w, std::ptrdiff_t H, std::ptrdiff_t W,
                    std::uint8_t* dst) {
  const View3<const std::uint8_t> s{src, {1, h, w}, {0, w, 1}};
  const View3<std::uint8_t> d{dst, {1, H, W}, {0, W, 1}};
  resize3d<std::uint8_t>(s, d, ResizeOrder::Nearest, false);
}

std::ptrdiff_t resolve_worker_count(std::ptrdiff_t requested, std::ptrdiff_t n_jobs, std::ptrdiff_t cpu_count) {
  // A request of 0 or less means one worker per CPU, or 4 when the count is unknown. The result is
  // then clamped to between 1 and n_jobs.
  if (requested <= 0) requested = cpu_count > 0 ? cpu_count : 4;
  return std::max<std::ptrdiff_t>(1, std::min(requested, n_jobs));
}

std::vector<std::exception_ptr> run_parallel(std::size_t n, std::size_t workers,
                                             const std::function<void(std::size_t)>& task) {
  std::vector<std::exception_ptr> errors;
  std::mutex mu;
  std::atomic<std::size_t> next{0};
  auto body = [&]() {
    for (;;) {
      // Workers pull indices from a shared counter, so each index runs exactly once, in no fixed
      // order.
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        task(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        // Errors are collected in the order tasks fail, not by index.
        errors.push_back(std::current_exception());
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  try {
    // At least one thread starts even when n is 0.
    for (std::size_t t = 0; t < std::max<std::size_t>(1, std::min(workers, n)); ++t) threads.emplace_back(body);
  } catch (...) {
    // If some threads did start, they finish every task between them.
    if (threads.empty()) throw;  // nothing runs: report the failure to start
  }
  for (auto& t : threads) t.join();
  return errors;
}

void multiply_labels(const std::uint8_t* labels, const std::uint8_t* keep, std::size_t count, std::uint8_t* out) {
  const auto n = static_cast<std::ptrdiff_t>(count);
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = keep[i] ? labels[i] : std::uint8_t{0};
}

void fluid_labels(const std::uint8_t* labels, std::size_t count, bool keep_class, std::uint8_t* out) {
  const auto n = static_cast<std::ptrdiff_t>(count);
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const std::uint8_t l = labels[i];
    // Classes 1 and 2 count as fluid. keep_class keeps their labels; otherwise both become 1.
    const bool fluid = l > 0 && l < 3;
    out[i] = fluid ? (keep_class ? l : std::uint8_t{1}) : std::uint8_t{0};
  }
}

void shift_curves(const View3<const float>& in, const View2<const double>& offset, bool flatten, double crop_top,
                  const View3<float>& out) {
  const std::ptrdiff_t F = in.shape[0], S = in.shape[1], C = in.shape[2];
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t f = 0; f < F; ++f)
    for (std::ptrdiff_t s = 0; s < S; ++s)
      for (std::ptrdiff_t c = 0; c < C; ++c) {
        // One offset per frame and column applies to every surface `s`. With flatten off, only
        // crop_top is added.
        const double off = flatten ? offset(f, c) : 0.0;
        out(f, s, c) = static_cast<float>(static_cast<double>(in(f, s, c)) - off + crop_top);
      }
}

}  // namespace octseg
