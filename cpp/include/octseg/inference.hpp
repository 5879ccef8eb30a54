#pragma once
// Kernels of the B-frame inference road: neighbour averaging, mirrored channel
// windows, network input assembly, class argmax, label restoration, the batch
// worker pool and the label/curve post-processing.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "octseg/view.hpp"

namespace octseg {

// Frame index of padded position j (0-based, relative to frame 0) mirrored into
// [0, n) without repeating the edge frame: ... 2 1 0 1 2 ... n-2 n-1 n-2 ...,
// period 2(n-1); n == 1 gives 0.
std::ptrdiff_t reflect_index(std::ptrdiff_t j, std::ptrdiff_t n);

// dst(i) = (src(i) + src(i-1)) + src(i+1)) / 3 for interior frames, computed in
// float from the unaveraged values; frames 0 and n-1 (and volumes of fewer than
// 3 frames) are copied. Preconditions: same shapes, no overlap.
void average_neighbour_frames(const View3<const float>& src, const View3<float>& dst);

// Network input of one batch: for each window b (frame frames[b]) and channel k,
// plane (b, k) of `out` (layout count x channels x h x w, contiguous) is frame
// reflect_index(frames[b] - channels/2 + k, n) of `vol`, resized linearly to
// h x w when that differs from the frame size. Runs on the calling thread unless
// `parallel` (callers that are themselves worker threads keep it false).
void build_batch_input(const View3<const float>& vol, const std::ptrdiff_t* frames, std::ptrdiff_t count, int channels,
                       std::ptrdiff_t h, std::ptrdiff_t w, float* out, bool parallel = false);

// labels(n, y, x) = argmax over k of scores(n, k, y, x); ties go to the lowest
// class, NaN counts as the largest score (first NaN wins). Contiguous layouts;
// runs on the calling thread unless `parallel`.
void argmax_classes(const float* scores, std::ptrdiff_t n, std::ptrdiff_t classes, std::ptrdiff_t h, std::ptrdiff_t w,
                    std::uint8_t* labels, bool parallel = false);

// Nearest-neighbour resize of a contiguous h x w label image to H x W (contiguous).
void restore_labels(const std::uint8_t* src, std::ptrdiff_t h, std::ptrdiff_t w, std::ptrdiff_t H, std::ptrdiff_t W,
                    std::uint8_t* dst);

// Worker count: requested <= 0 means hardware threads (cpu_count, 4 when 0);
// the result is max(1, min(requested, n_jobs)).
std::ptrdiff_t resolve_worker_count(std::ptrdiff_t requested, std::ptrdiff_t n_jobs, std::ptrdiff_t cpu_count);

// Runs task(i) for every i in [0, n) on up to `workers` threads that exist only
// during the call; tasks are taken in index order. Returns when every task has
// finished. Exceptions escaping a task are collected and returned (completion
// order). Throws std::system_error when no thread could be started (after
// joining the ones that were).
std::vector<std::exception_ptr> run_parallel(std::size_t n, std::size_t workers,
                                             const std::function<void(std::size_t)>& task);

// Label cleanup: labels(v) * keep(v) into out (all three contiguous, `count` voxels).
void multiply_labels(const std::uint8_t* labels, const std::uint8_t* keep, std::size_t count, std::uint8_t* out);

// Fluid mask: 1 where 0 < label < 3, else 0; with keep_class the label itself is kept.
void fluid_labels(const std::uint8_t* labels, std::size_t count, bool keep_class, std::uint8_t* out);

// Curves in the rows of the uncropped volume: out = in - offset(f, c) * flatten + crop_top.
void shift_curves(const View3<const float>& in, const View2<const double>& offset, bool flatten, double crop_top,
                  const View3<float>& out);

}  // namespace octseg
