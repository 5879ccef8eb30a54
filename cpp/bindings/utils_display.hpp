/*
 * Binds the octseg display kernels to Python. Each function checks its arguments and picks the
 * voxel type through dispatch_dtype. It then allocates a fresh owned output array, describes it as
 * a strided view, and runs the kernel on it with the GIL released. The finished array goes back to
 * Python as an object. The whole-volume windows share one path through windowed_volume: a layout
 * function turns the volume's (frames, rows, A-scans) extents into the output's shape and
 * C-contiguous strides. slow_scan_window and square_upsample_nearest build their views by hand,
 * because their outputs are 2-D or take their side from other arguments.
 */
#pragma once
// Display kernels of the frame views: the grey window of a whole volume as 8-bit
// display data, the slow-scan stack and cross-section, and the square stretch of
// en-face images.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "ndalloc.hpp"
#include "ndview.hpp"
#include "octseg/display.hpp"

namespace utils_display {

namespace nb = nanobind;
using namespace nb::literals;

namespace detail {

// Converts a shape entry (size_t) into the signed ptrdiff_t that the octseg views take for extents
// and strides.
inline std::ptrdiff_t dim(std::size_t v) { return static_cast<std::ptrdiff_t>(v); }

// Only finiteness is checked. A window with hi <= lo is allowed and gives the step described in
// the docstrings; `what` prefixes the ValueError message.
inline void require_window(double lo, double hi, const char* what) {
  if (!std::isfinite(lo) || !std::isfinite(hi))
    throw nb::value_error((std::string(what) + ": lo and hi must be finite numbers").c_str());
}

using Extents = std::array<std::ptrdiff_t, 3>;

// Output of the same shape as the volume (frames, rows, A-scans), C-contiguous.
inline std::pair<Extents, Extents> same_layout(std::ptrdiff_t nf, std::ptrdiff_t nr, std::ptrdiff_t nc) {
  // Strides are counted in elements. For a (2, 3, 4) volume the output is (2, 3, 4) with strides
  // (12, 4, 1).
  return {Extents{nf, nr, nc}, Extents{nr * nc, nc, 1}};
}

// Output with the volume's axes reversed (A-scans, rows, frames), C-contiguous.
inline std::pair<Extents, Extents> reversed_layout(std::ptrdiff_t nf, std::ptrdiff_t nr, std::ptrdiff_t nc) {
  // For a (2, 3, 4) volume (2 frames, 3 rows, 4 A-scans) the output is (4, 3, 2) with strides (6,
  // 2, 1), so the frame index moves fastest.
  return {Extents{nc, nr, nf}, Extents{nr * nf, nf, 1}};
}

// Runs one whole-volume window kernel: checks the window, dispatches on the voxel
// type, allocates the output (shape and strides from `layout`) and releases the GIL
// around the kernel.
template <class Out, class Layout, class Kernel>
nb::object windowed_volume(octseg_py::AnyArray3RO volume, double lo, double hi, const char* what, Layout layout,
                           Kernel kernel) {
  // The window is checked before dispatch, so a non-finite lo or hi raises ValueError before any
  // dtype check or allocation.
  require_window(lo, hi, what);
  return octseg_py::dispatch_dtype(volume, what, [&](auto tag) {
    using T = decltype(tag);
    // The extents are read inside the dispatch lambda, and the layout may reorder them for the
    // output.
    const std::ptrdiff_t nf = dim(volume.shape(0)), nr = dim(volume.shape(1)), nc = dim(volume.shape(2));
    // The strides the layout returns must be the C-contiguous strides of that shape, because Owned
    // lays its buffer out that way and the returned array reads it so.
    const auto [shape, strides] = layout(nf, nr, nc);
    // Owned takes unsigned sizes, so the signed extents from the layout are cast back.
    octseg_py::Owned<Out, 3> out(
        {static_cast<std::size_t>(shape[0]), static_cast<std::size_t>(shape[1]), static_cast<std::size_t>(shape[2])});
    octseg::View3<Out> dst{out.data(), shape, strides};
    {
      // While the GIL is released, the kernel sees only raw views of the input and output buffers;
      // no Python object is touched.
      nb::gil_scoped_release release;
      kernel(octseg_py::view3<const T>(volume), dst);
    }
    // Runs after the release guard is destroyed, so the buffer is handed to Python with the GIL
    // held.
    return out.to_object();
  });
}

}  // namespace detail

// Registers five functions on `m`; each docstring spells out the exact arithmetic of its kernel.
inline void register_display(nb::module_& m) {
  using detail::dim;
  using octseg_py::AnyArray3RO;
  using octseg_py::Owned;

  m.def(
      "window_to_uint8",
      [](AnyArray3RO volume, double lo, double hi) {
        // The kernel lambda captures lo and hi by reference. That holds because windowed_volume
        // runs the kernel before it returns.
        return detail::windowed_volume<uint8_t>(
            volume, lo, hi, "window_to_uint8", detail::same_layout,
            [&](const auto& src, const auto& dst) { octseg::window_to_uint8(src, lo, hi, dst); });
      },
      "volume"_a, "lo"_a, "hi"_a,
      "uint8 volume of the same shape: the grey window [lo, hi] mapped onto 0..255\n"
      "(clamp((x - lo) / (hi - lo), 0, 1) in float, times 255, truncated; a step at lo\n"
      "when hi <= lo; NaN gives 0).");

  m.def(
      "window_to_real255",
      [](AnyArray3RO volume, double lo, double hi) {
        return detail::windowed_volume<float>(
            volume, lo, hi, "window_to_real255", detail::same_layout,
            [&](const auto& src, const auto& dst) { octseg::window_to_real255(src, lo, hi, dst); });
      },
      "volume"_a, "lo"_a, "hi"_a,
      "float32 volume of the same shape: the grey window [lo, hi] as display grey 0..255\n"
      "(clamp((x - lo) / (hi - lo), 0, 1) in float, times 255, not truncated; a step at lo\n"
      "when hi <= lo; NaN gives 0).");

  m.def(
      "slow_scan_stack_uint8",
      [](AnyArray3RO volume, double lo, double hi) {
        // Same path as window_to_uint8, except that reversed_layout makes the output (A-scans,
        // rows, frames).
        return detail::windowed_volume<uint8_t>(
            volume, lo, hi, "slow_scan_stack_uint8", detail::reversed_layout,
            [&](const auto& src, const auto& dst) { octseg::slow_scan_stack_uint8(src, lo, hi, dst); });
      },
      "volume"_a, "lo"_a, "hi"_a,
      "uint8 (A-scans, rows, frames): the windowed volume (as window_to_uint8) with its axes\n"
      "reversed, one slow-scan cross-section per A-scan.");

  m.def(
      "slow_scan_window",
      [](AnyArray3RO volume, std::ptrdiff_t column, double lo, double hi) {
        detail::require_window(lo, hi, "slow_scan_window");
        // column is a signed index, so a negative value is rejected here instead of counting from
        // the end as numpy would.
        if (column < 0 || column >= dim(volume.shape(2)))
          throw nb::index_error("slow_scan_window: column is outside the volume's A-scans");
        return octseg_py::dispatch_dtype(volume, "slow_scan_window", [&](auto tag) {
          using T = decltype(tag);
          // The output is (rows, frames): the rows of the chosen A-scan stay rows, and the frames
          // become columns.
          Owned<float, 2> out({volume.shape(1), volume.shape(0)});
          const std::ptrdiff_t nf = dim(volume.shape(0)), nr = dim(volume.shape(1));
          // C-contiguous strides of the (rows, frames) buffer. With 3 frames, row r starts at
          // element r * 3.
          octseg::View2<float> dst{out.data(), {nr, nf}, {nf, 1}};
          {
            nb::gil_scoped_release release;
            octseg::slow_scan_window<T>(octseg_py::view3<const T>(volume), column, lo, hi, dst);
          }
          return out.to_object();
        });
      },
      "volume"_a, "column"_a, "lo"_a, "hi"_a,
      "float32 (rows, frames): A-scan `column` of every frame, windowed onto 0..255 like the\n"
      "B-frame images (clamp((x - lo) / (hi - lo), 0, 1) times 255, not truncated).");

  m.def(
      "square_upsample_nearest",
      [](nb::ndarray<nb::ro, nb::device::cpu> img, std::int64_t max_side) {
        // Only 2-D (grey) or 3-D (channels last) images are taken.
        const std::size_t nd = img.ndim();
        if (nd != 2 && nd != 3) throw nb::value_error("square_upsample_nearest: img must have 2 or 3 axes");
        if (max_side < 0) throw nb::value_error("square_upsample_nearest: max_side must be >= 0 (0: no bound)");
        const std::ptrdiff_t h = dim(img.shape(0)), w = dim(img.shape(1));
        // A 2-D image is treated as one channel with channel stride 1, so the kernel sees a single
        // layout for grey and colour images.
        const std::ptrdiff_t nch = nd == 3 ? dim(img.shape(2)) : 1;
        if (h < 1 || w < 1) throw nb::value_error("square_upsample_nearest: img has no rows or no columns");
        // side = max(h, w): a 200 x 512 image gives 512, and with max_side = 256 it becomes 256,
        // so the maps skip source rows and columns.
        std::ptrdiff_t side = h > w ? h : w;
        if (max_side > 0 && side > max_side) side = static_cast<std::ptrdiff_t>(max_side);
        // nanobind reports strides in elements, as the views expect.
        const std::ptrdiff_t sch = nd == 3 ? static_cast<std::ptrdiff_t>(img.stride(2)) : 1;
        return octseg_py::dispatch_dtype(img, "square_upsample_nearest", [&](auto tag) -> nb::object {
          using T = decltype(tag);
          // The input is read through its own strides, so sliced or transposed images need no
          // copy.
          octseg::View3<const T> src{
              static_cast<const T*>(img.data()),
              {h, w, nch},
              {static_cast<std::ptrdiff_t>(img.stride(0)), static_cast<std::ptrdiff_t>(img.stride(1)), sch}};
          const std::size_t s = static_cast<std::size_t>(side);
          Owned<T, 3> out({s, s, static_cast<std::size_t>(nch)});
          // The output is C-contiguous: element (i, j, k) sits at (i * side + j) * nch + k.
          octseg::View3<T> dst{out.data(), {side, side, nch}, {side * nch, nch, 1}};
          {
            nb::gil_scoped_release release;
            octseg::square_upsample_nearest<T>(src, dst);
          }
          nb::object arr = out.to_object();
          // The kernel always writes three axes, so a 2-D input gets its (side, side, 1) result
          // reshaped to (side, side) through the array's reshape method.
          if (nd == 2) arr = arr.attr("reshape")(nb::make_tuple(side, side));
          return arr;
        });
      },
      "img"_a, "max_side"_a = 0,
      "New (side, side[, channels]) array, side = max(rows, columns), at most max_side when\n"
      "max_side > 0: element (i, j) is element (rows_map[i], cols_map[j]) of img, each map rounding\n"
      "linspace(0, n - 1, side) half to even (a bounded side samples the longer axis).");
}

}  // namespace utils_display
