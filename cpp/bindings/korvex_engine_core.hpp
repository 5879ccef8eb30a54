/*
 * Registers host-side volume kernels on a nanobind module. Each binding first validates shapes and
 * arguments while holding the GIL and picks the element type with `dispatch_dtype`. It then
 * allocates a fresh C-contiguous output through `Owned` and releases the GIL only around the
 * `octseg` kernel call. The result comes back as a NumPy array that owns its buffer through a
 * capsule. Integer surface inputs are read through strided views, so non-contiguous arrays need no
 * copy. `register_core` adds the decoding, range and colour kernels and then calls
 * `register_core_dp` for the slab and shift kernels.
 */
#pragma once
// Host kernels: volume statistics, flattening, region of interest.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include <nanobind/stl/string.h>

#include <string>

#include "ndview.hpp"
#include "octseg/enface.hpp"
#include "octseg/flatten.hpp"
#include "octseg/grey.hpp"
#include "octseg/label_edges.hpp"
#include "octseg/levels.hpp"
#include "octseg/rle.hpp"
#include "octseg/roi.hpp"
#include "octseg/volume_stats.hpp"

namespace korvex_engine {

namespace nb = nanobind;
using namespace nb::literals;

namespace core_detail {

using Int2RO = nb::ndarray<const int32_t, nb::ndim<2>, nb::device::cpu>;

// A new C-contiguous array of `shape`, owned by Python through a capsule.
template <typename T, std::size_t N>
struct Owned {
  // The capsule holds the only deleter. The buffer is freed with delete[] once both this member
  // and any NumPy array built on it are released, including when a kernel throws before
  // `to_numpy`.
  T* data;
  nb::capsule owner;
  std::array<std::size_t, N> shape;

  explicit Owned(const std::array<std::size_t, N>& s) : data(nullptr), shape(s) {
    std::size_t n = 1;
    for (std::size_t d : s) n *= d;
    // At least one element is allocated, so a shape containing a zero still yields a real pointer
    // for the capsule.
    data = new T[n > 0 ? n : 1];
    owner = nb::capsule(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
  }
  // Only pointer, rank and shape are given, so NumPy receives default C-contiguous strides
  // matching the layout the destination views assume.
  nb::object to_numpy() { return nb::cast(nb::ndarray<nb::numpy, T>(data, N, shape.data(), owner)); }
};

inline std::ptrdiff_t dim(std::size_t v) { return static_cast<std::ptrdiff_t>(v); }

template <typename A>
octseg::View2<const int32_t> view2_int(const A& a) {
  // nanobind reports strides in elements, the same unit as the {nc, 1}-style strides of the
  // destination views, so any row- or column-major int32 array is read in place.
  return {a.data(),
          {dim(a.shape(0)), dim(a.shape(1))},
          {static_cast<std::ptrdiff_t>(a.stride(0)), static_cast<std::ptrdiff_t>(a.stride(1))}};
}

template <typename A, typename V>
void require_frames_cols(const A& a, const V& vol, const char* what) {
  // The check is against axes 0 and 2 of the volume. For a (49, 496, 512) volume, an offset of
  // shape (49, 500) fails with a message showing both shapes.
  if (a.shape(0) != vol.shape(0) || a.shape(1) != vol.shape(2))
    throw nb::value_error((std::string(what) + ": expected shape (frames, columns) = (" + std::to_string(vol.shape(0)) +
                           ", " + std::to_string(vol.shape(2)) + "), got (" + std::to_string(a.shape(0)) + ", " +
                           std::to_string(a.shape(1)) + ")")
                              .c_str());
}

// Only exact lower-case names match; "Mean" raises.
inline octseg::Projection projection_of(const std::string& mode) {
  if (mode == "mean") return octseg::Projection::Mean;
  if (mode == "max") return octseg::Projection::Max;
  if (mode == "min") return octseg::Projection::Min;
  if (mode == "sum") return octseg::Projection::Sum;
  throw nb::value_error(("project_slab: mode must be mean, max, min or sum, got '" + mode + "'").c_str());
}

// Floating types take the value as given. Integer types clamp it to their range first, so -5
// becomes 0 and 300 becomes 255 for uint8.
template <typename T>
T fill_value(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<T>(v < lo ? lo : (v > hi ? hi : v));
  }
}

}  // namespace core_detail

inline void register_core_dp(nb::module_& m) {
  using namespace core_detail;
  using octseg_py::AnyArray3RO;

  m.def(
      "shift_ascans",
      [](AnyArray3RO volume, Int2RO offset, double fill) {
        // Shape is checked before dispatch, so a mismatched offset fails for every dtype before
        // any allocation.
        require_frames_cols(offset, volume, "shift_ascans: offset");
        return octseg_py::dispatch_dtype(volume, "shift_ascans", [&](auto tag) {
          using T = decltype(tag);
          // The output has the input's shape and dtype.
          Owned<T, 3> out({volume.shape(0), volume.shape(1), volume.shape(2)});
          const std::ptrdiff_t nf = dim(volume.shape(0)), nr = dim(volume.shape(1)), nc = dim(volume.shape(2));
          octseg::View3<T> dst{out.data, {nf, nr, nc}, {nr * nc, nc, 1}};
          {
            nb::gil_scoped_release release;
            octseg::shift_ascans<T>(octseg_py::view3<const T>(volume), view2_int(offset), dst, fill_value<T>(fill));
          }
          return out.to_numpy();
        });
      },
      "volume"_a, "offset"_a, "fill"_a = 0.0,
      "New volume with every A-scan moved down by offset[frame, column] rows: "
      "out[f, r + offset[f, c], c] = volume[f, r, c]; rows moved in from outside get `fill`.");

  m.def(
      "bright_band_rows",
      [](AnyArray3RO volume, std::ptrdiff_t half_rows, std::ptrdiff_t half_cols, double rel_level) {
        // A half-width of 0 gives a one-row or one-column window, so the smallest window is a
        // single sample.
        if (half_rows < 0 || half_cols < 0)
          throw nb::value_error("bright_band_rows: half_rows and half_cols must be >= 0");
        if (!(rel_level > 0.0 && rel_level <= 1.0))
          throw nb::value_error("bright_band_rows: rel_level must lie in (0, 1]");
        return octseg_py::dispatch_dtype(volume, "bright_band_rows", [&](auto tag) {
          using T = decltype(tag);
          // There is one int32 row index per (frame, column).
          Owned<int32_t, 2> out({volume.shape(0), volume.shape(2)});
          octseg::View2<int32_t> dst{out.data, {dim(volume.shape(0)), dim(volume.shape(2))}, {dim(volume.shape(2)), 1}};
          {
            nb::gil_scoped_release release;
            octseg::bright_band_rows<T>(octseg_py::view3<const T>(volume), half_rows, half_cols, rel_level, dst);
          }
          return out.to_numpy();
        });
      },
      "volume"_a, "half_rows"_a, "half_cols"_a = 0, "rel_level"_a = 1.0,
      "int32 (frames, columns): deepest centre row whose window of (2*half_rows+1) rows by (2*half_cols+1) "
      "columns sums to at least rel_level times the A-scan's brightest window (1: the brightest).");

  m.def(
      "row_profiles",
      [](AnyArray3RO volume, std::ptrdiff_t blocks) {
        // `blocks` is capped at the column count, so every block has at least one column.
        if (blocks < 1 || blocks > dim(volume.shape(2)))
          throw nb::value_error("row_profiles: blocks must lie between 1 and the number of columns");
        return octseg_py::dispatch_dtype(volume, "row_profiles", [&](auto tag) {
          using T = decltype(tag);
          const std::ptrdiff_t nf = dim(volume.shape(0)), nr = dim(volume.shape(1));
          // The axes are reordered: rows go last, giving (frames, blocks, rows) with rows
          // contiguous.
          Owned<double, 3> out({volume.shape(0), static_cast<std::size_t>(blocks), volume.shape(1)});
          octseg::View3<double> dst{out.data, {nf, blocks, nr}, {blocks * nr, nr, 1}};
          {
            nb::gil_scoped_release release;
            octseg::row_profiles<T>(octseg_py::view3<const T>(volume), blocks, dst);
          }
          return out.to_numpy();
        });
      },
      "volume"_a, "blocks"_a,
      "float64 (frames, blocks, rows): mean of every row over each of `blocks` column blocks (NaN skipped).");

  m.def(
      "project_slab",
      [](AnyArray3RO volume, Int2RO upper, Int2RO lower, const std::string& mode) {
        require_frames_cols(upper, volume, "project_slab: upper");
        require_frames_cols(lower, volume, "project_slab: lower");
        const octseg::Projection proj = projection_of(mode);
        const auto up = view2_int(upper), lo = view2_int(lower);
        const std::ptrdiff_t nr = dim(volume.shape(1));
        // The whole surface pair is validated with the GIL held before dispatch, so the kernel may
        // index rows upper..lower without checks. upper == lower is allowed and projects one row;
        // upper=10 with lower=9 raises.
        for (std::ptrdiff_t f = 0; f < up.shape[0]; ++f)
          for (std::ptrdiff_t c = 0; c < up.shape[1]; ++c)
            if (up(f, c) < 0 || up(f, c) > lo(f, c) || lo(f, c) >= nr)
              throw nb::value_error("project_slab: surfaces must satisfy 0 <= upper <= lower < rows");
        return octseg_py::dispatch_dtype(volume, "project_slab", [&](auto tag) {
          using T = decltype(tag);
          Owned<float, 2> out({volume.shape(0), volume.shape(2)});
          octseg::View2<float> dst{out.data, {dim(volume.shape(0)), dim(volume.shape(2))}, {dim(volume.shape(2)), 1}};
          {
            nb::gil_scoped_release release;
            octseg::project_slab<T>(octseg_py::view3<const T>(volume), up, lo, proj, dst);
          }
          return out.to_numpy();
        });
      },
      "volume"_a, "upper"_a, "lower"_a, "mode"_a,
      "float32 (frames, columns): mean, max, min or sum of every A-scan over rows upper..lower (both included).");

  m.def(
      "rescale_unit",
      [](AnyArray3RO volume, double lo, double hi) {
        // Only finiteness is required; hi <= lo is allowed and takes the step behaviour the
        // docstring gives.
        if (!std::isfinite(lo) || !std::isfinite(hi)) throw nb::value_error("rescale_unit: lo and hi must be finite");
        return octseg_py::dispatch_dtype(volume, "rescale_unit", [&](auto tag) {
          using T = decltype(tag);
          Owned<float, 3> out({volume.shape(0), volume.shape(1), volume.shape(2)});
          const std::ptrdiff_t nf = dim(volume.shape(0)), nr = dim(volume.shape(1)), nc = dim(volume.shape(2));
          octseg::View3<float> dst{out.data, {nf, nr, nc}, {nr * nc, nc, 1}};
          {
            nb::gil_scoped_release release;
            octseg::rescale_unit<T>(octseg_py::view3<const T>(volume), lo, hi, dst);
          }
          return out.to_numpy();
        });
      },
      "volume"_a, "lo"_a, "hi"_a,
      "float32 volume: (x - lo) / (hi - lo) clipped to 0..1 (a step at lo when hi <= lo); NaN gives 0.");

  m.def(
      "label_boundaries",
      [](nb::ndarray<const uint8_t, nb::ndim<3>, nb::device::cpu> labels, int first_label, int last_label) {
        // Out-of-range labels are rejected before any allocation.
        if (first_label < 0 || last_label < first_label || last_label > 255)
          throw nb::value_error("label_boundaries: need 0 <= first_label <= last_label <= 255");
        // With first_label=1 and last_label=8, n=8, so there are 9 planes: eight top edges plus
        // the last label's bottom edge.
        const std::size_t n = static_cast<std::size_t>(last_label - first_label + 1);
        Owned<int32_t, 3> out({n + 1, labels.shape(0), labels.shape(2)});
        const std::ptrdiff_t nf = dim(labels.shape(0)), nc = dim(labels.shape(2));
        // Planes are spaced nf*nc apart, with frames and columns laid out contiguously within each
        // plane.
        octseg::View3<int32_t> dst{out.data, {dim(n + 1), nf, nc}, {nf * nc, nc, 1}};
        {
          nb::gil_scoped_release release;
          octseg::label_boundaries(octseg_py::view3<const uint8_t>(labels), first_label, last_label, dst);
        }
        return out.to_numpy();
      },
      "labels"_a, "first_label"_a, "last_label"_a,
      "int32 (n + 1, frames, columns): top edge rows of labels first..last and the bottom edge of the last (-1 "
      "absent).");
}

inline void register_core(nb::module_& m) {
  // `segment` must be C-contiguous, while `out` may be any forward-strided view.
  m.def(
      "unpack_bits",
      [](nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> segment,
         nb::ndarray<uint8_t, nb::ndim<1>, nb::device::cpu> out) {
        // The stride check is skipped when `out` is empty; the kernel then receives a stride of 1
        // with zero length.
        if (out.shape(0) > 0 && out.stride(0) < 1)
          throw nb::value_error("unpack_bits: out must run forward (a positive stride)");
        // The GIL is released for the whole decode. Both ndarray arguments stay alive in this
        // frame, so the raw pointers remain valid.
        nb::gil_scoped_release release;
        return octseg::unpack_bits(segment.data(), segment.shape(0), out.data(), out.shape(0),
                                   out.shape(0) > 0 ? static_cast<std::ptrdiff_t>(out.stride(0)) : 1);
      },
      "segment"_a, "out"_a,
      "Decodes a PackBits segment of a DICOM RLE frame into `out` (uint8, any positive stride), filling it at most: "
      "returns the bytes written, fewer than len(out) when the segment ends first.");
  m.def(
      "value_range",
      [](octseg_py::AnyArray3RO a) {
        // The view is built while the GIL is held; only the single scan runs without it. The pair
        // returned is converted to a Python tuple.
        return octseg_py::dispatch_dtype(a, "value_range", [&](auto tag) {
          using T = decltype(tag);
          auto v = octseg_py::view3<const T>(a);
          nb::gil_scoped_release release;
          return octseg::value_range<T>(v);
        });
      },
      "volume"_a, "Minimum and maximum of a 3-D array in one pass (NaN skipped).");

  m.def(
      "grey_from_rgb",
      [](nb::ndarray<nb::ro, nb::device::cpu> img) -> nb::object {
        // A 3-D image is treated as one frame with a frame stride of 0, so the output is always
        // 3-D: (1, rows, columns) for a single image.
        const std::size_t nd = img.ndim();
        if (nd != 3 && nd != 4)
          throw nb::value_error(
              "grey_from_rgb: image must be rows x columns x channels or "
              "frames x rows x columns x channels");
        if (img.shape(nd - 1) < 3) throw nb::value_error("grey_from_rgb: the last axis must hold at least 3 channels");
        const std::size_t o = nd - 3;  // axis offset of rows
        const std::ptrdiff_t nf = nd == 4 ? static_cast<std::ptrdiff_t>(img.shape(0)) : 1;
        const std::ptrdiff_t nr = static_cast<std::ptrdiff_t>(img.shape(o));
        const std::ptrdiff_t nc = static_cast<std::ptrdiff_t>(img.shape(o + 1));
        const std::ptrdiff_t sf = nd == 4 ? static_cast<std::ptrdiff_t>(img.stride(0)) : 0;
        const std::ptrdiff_t sr = static_cast<std::ptrdiff_t>(img.stride(o));
        const std::ptrdiff_t sc = static_cast<std::ptrdiff_t>(img.stride(o + 1));
        // The channel stride lets the kernel step from the red sample, which the input view points
        // at, to the next channels of the same pixel.
        const std::ptrdiff_t sch = static_cast<std::ptrdiff_t>(img.stride(nd - 1));
        return octseg_py::dispatch_dtype(img, "grey_from_rgb", [&](auto tag) -> nb::object {
          using T = decltype(tag);
          // The check is at compile time. This dtype is rejected at run time, while every other
          // type `dispatch_dtype` yields is converted.
          if constexpr (std::is_same_v<T, int32_t>) {
            throw nb::type_error("grey_from_rgb: int32 images are not supported");
          } else {
            const std::size_t n = static_cast<std::size_t>(nf * nr * nc);
            T* buf = new T[n];
            nb::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<T*>(p); });
            octseg::View3<const T> red{static_cast<const T*>(img.data()), {nf, nr, nc}, {sf, sr, sc}};
            octseg::View3<T> out{buf, {nf, nr, nc}, {nr * nc, nc, 1}};
            {
              nb::gil_scoped_release release;
              octseg::grey_from_rgb<T>(red, sch, out);
            }
            const std::size_t shape[3] = {static_cast<std::size_t>(nf), static_cast<std::size_t>(nr),
                                          static_cast<std::size_t>(nc)};
            return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<3>>(buf, 3, shape, owner));
          }
        });
      },
      "image"_a,
      "Grey frames (frames x rows x columns) of a colour image with channels last: "
      "0.299 R + 0.587 G + 0.114 B in float32, cast back to the input type. The input is read in place.");
  register_core_dp(m);
}

}  // namespace korvex_engine
