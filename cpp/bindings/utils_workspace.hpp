/*
 * Binds the workspace kernels of octseg to Python: key-frame interpolation of boundary curves,
 * refilling one curve around a frame, height-surface points for images and boundary curves, and
 * the quad cells of a point grid. Curves arrive as a sequence or mapping of 2-D arrays that
 * curve_list gathers without conversion. view2 turns each array into an octseg view over the
 * caller's memory, and dispatch_curve picks the element type from the first array's dtype. Outputs
 * come from new_surface_arrays, from Owned, or from the caller's `out` pairs, and the kernels fill
 * them with the GIL released. Only raw pointers and views cross into the kernels, never Python
 * objects.
 */
#pragma once
// Kernels of the workspace: key-frame interpolation of boundary curves and the
// height-surface meshes of the 3D view.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ndalloc.hpp"
#include "octseg/interp.hpp"
#include "octseg/mesh.hpp"

namespace utils_workspace {

namespace nb = nanobind;
using namespace nb::literals;

using Array2 = nb::ndarray<nb::ndim<2>, nb::device::cpu>;
using Array2RO = nb::ndarray<nb::ro, nb::ndim<2>, nb::device::cpu>;

template <typename T, typename Arr>
octseg::View2<T> view2(const Arr& a) {
  // Wraps the array's memory without copying, with shape and strides in elements as nanobind
  // reports them. T decides whether the view may write, and callers pass const T for read-only
  // arrays.
  return octseg::View2<T>{static_cast<T*>(const_cast<void*>(static_cast<const void*>(a.data()))),
                          {static_cast<std::ptrdiff_t>(a.shape(0)), static_cast<std::ptrdiff_t>(a.shape(1))},
                          {static_cast<std::ptrdiff_t>(a.stride(0)), static_cast<std::ptrdiff_t>(a.stride(1))}};
}

// Maps the dtypes the kernels know to numpy-style names; any other dtype reads as "other".
inline std::string dtype_name(const nb::dlpack::dtype& dt) {
  if (dt == nb::dtype<float>()) return "float32";
  if (dt == nb::dtype<double>()) return "float64";
  if (dt == nb::dtype<std::uint8_t>()) return "uint8";
  if (dt == nb::dtype<std::int16_t>()) return "int16";
  if (dt == nb::dtype<std::uint16_t>()) return "uint16";
  if (dt == nb::dtype<std::int32_t>()) return "int32";
  return "other";
}

// f(T{}) for the curve element types the kernels take; TypeError naming `what` otherwise.
template <bool WithUint8 = false, typename F>
decltype(auto) dispatch_curve(const nb::dlpack::dtype& dt, const char* what, F&& f) {
  // Every branch returns f's result, so each instantiation of f must return one type for
  // decltype(auto) to deduce. uint8 is tried only when WithUint8 is true, as image_surface asks.
  if (dt == nb::dtype<float>()) return f(float{});
  if (dt == nb::dtype<double>()) return f(double{});
  if (dt == nb::dtype<std::int16_t>()) return f(std::int16_t{});
  if (dt == nb::dtype<std::uint16_t>()) return f(std::uint16_t{});
  if (dt == nb::dtype<std::int32_t>()) return f(std::int32_t{});
  if constexpr (WithUint8) {
    if (dt == nb::dtype<std::uint8_t>()) return f(std::uint8_t{});
  }
  throw nb::type_error(
      (std::string(what) + ": unsupported dtype (expected float32, float64, int16, uint16 or int32)").c_str());
}

// A sequence (or the values of a mapping) of 2-D arrays of one shape and one dtype.
// Entries are taken as they are (no conversion), so in-place writes reach the caller's arrays.
template <typename Arr>
std::vector<Arr> curve_list(nb::handle seq, const char* what) {
  // A mapping, or anything with a values method, contributes its values in iteration order; any
  // other object is iterated directly.
  nb::object items = nb::hasattr(seq, "values") ? seq.attr("values")() : nb::borrow(seq);
  std::vector<Arr> out;
  for (nb::handle item : items) {
    Arr a;
    // try_cast with convert off accepts only arrays that already match Arr (writable CPU arrays
    // for Array2). No temporary copy is made, so in-place kernels reach the caller's data.
    if (!nb::try_cast(item, a, false))
      throw nb::type_error((std::string(what) + ": every entry must be a 2-D numeric array (a read-only or "
                                                "non-CPU array cannot be filled)")
                               .c_str());
    // Each entry is compared with the first only, which is enough because every accepted entry
    // already matched it.
    if (!out.empty() && (a.shape(0) != out[0].shape(0) || a.shape(1) != out[0].shape(1)))
      throw nb::value_error((std::string(what) + ": every curve must have the same shape").c_str());
    if (!out.empty() && a.dtype() != out[0].dtype())
      throw nb::type_error((std::string(what) + ": every curve must have the same dtype").c_str());
    // Storing the ndarray keeps a reference to the caller's array, so the memory stays alive while
    // views point into it.
    out.push_back(a);
  }
  return out;
}

// Allocates (n, 3) and (n,) float32 arrays and hands out their data pointers. Ownership then
// passes into the returned tuple, which keeps both buffers alive while a kernel fills them.
inline nb::tuple new_surface_arrays(std::size_t n, float** points, float** scalars) {
  octseg_py::Owned<float, 2> p({n, 3});
  octseg_py::Owned<float, 1> s({n});
  *points = p.data();
  *scalars = s.data();
  return nb::make_tuple(p.release(), s.release());
}

inline void register_workspace_kernels(nb::module_& m) {
  m.def(
      "interpolate_key_frames",
      [](nb::handle curves, std::vector<std::int64_t> key_frames) {
        const std::vector<Array2> arrays = curve_list<Array2>(curves, "curves");
        // An empty collection is a no-op and returns before key_frames is checked.
        if (arrays.empty()) return;
        const std::int64_t frames = static_cast<std::int64_t>(arrays[0].shape(0));
        // Every key frame must lie inside the curves' frame range and rise strictly. With 10
        // frames, [0, 4, 9] passes, while [0, 10] and [3, 3] fail.
        if (key_frames.size() < 2) throw nb::value_error("key_frames: at least two key frames are needed");
        for (std::size_t i = 0; i < key_frames.size(); ++i) {
          if (key_frames[i] < 0 || key_frames[i] >= frames)
            throw nb::value_error("key_frames: every key frame must lie within [0, frames)");
          if (i > 0 && key_frames[i] <= key_frames[i - 1])
            throw nb::value_error("key_frames: key frames must be strictly increasing");
        }
        // The element type comes from the first array; curve_list has already made all dtypes
        // equal.
        dispatch_curve(arrays[0].dtype(), "curves", [&](auto tag) {
          using T = decltype(tag);
          std::vector<octseg::View2<T>> views;
          for (const Array2& a : arrays) views.push_back(view2<T>(a));
          // The views are built while the GIL is held, and only the interpolation runs without it.
          nb::gil_scoped_release unlocked;
          octseg::pchip_key_frames<T>(views, key_frames);
        });
      },
      "curves"_a, "key_frames"_a,
      "Rewrites, in place, the frames between the first and the last key frame of every curve\n"
      "(frames x A-scans; a sequence or a mapping of arrays of one shape and dtype) with the PCHIP\n"
      "interpolant through the key rows, column by column; equal to SciPy's PchipInterpolator\n"
      "through the key frames. Key frames: strictly increasing frame indices, at least two.");

  // noconvert on curve and mask stops nanobind from passing a converted copy, which would hide the
  // in-place fill from the caller.
  m.def(
      "fill_key_frame_columns",
      [](Array2 curve, nb::ndarray<const std::uint8_t, nb::ndim<2>, nb::device::cpu> mask, std::int64_t frame,
         std::int64_t step) {
        // The mask is paired with the curve element by element, so the shapes must match exactly.
        if (mask.shape(0) != curve.shape(0) || mask.shape(1) != curve.shape(1))
          throw nb::value_error("mask: must have the shape of the curve");
        if (frame < 0 || frame >= static_cast<std::int64_t>(curve.shape(0)))
          throw nb::value_error("frame: must lie within [0, frames)");
        // A negative reach is rejected; step is passed on to the kernel unchanged.
        if (step < 0) throw nb::value_error("step: must be >= 0");
        // The mask view is built outside the dispatch because the mask is always uint8.
        const auto mv = view2<const std::uint8_t>(mask);
        dispatch_curve(curve.dtype(), "curve", [&](auto tag) {
          using T = decltype(tag);
          const auto cv = view2<T>(curve);
          nb::gil_scoped_release unlocked;
          octseg::fill_from_key_mask<T>(cv, mv, frame, step);
        });
      },
      "curve"_a.noconvert(), "mask"_a.noconvert(), "frame"_a, "step"_a,
      "Refills one boundary curve in place around the current frame: in every A-scan column the\n"
      "nearest key point (mask > 0) below and above `frame`, each within `step` frames, pairs with\n"
      "`frame`, and the frames between the ends of a pair take the straight line (two-node PCHIP);\n"
      "ends and columns without a key in reach keep their values. A NaN or infinite row counts as no\n"
      "key point, and a column whose row at `frame` is one is left as it is.");

  m.def(
      "image_surface",
      [](Array2RO img) {
        // One point per pixel: a 4 x 5 image gives 20 points and 20 scalars.
        const std::size_t n = img.shape(0) * img.shape(1);
        float* p = nullptr;
        float* s = nullptr;
        // The outputs are allocated before dispatch. An unsupported dtype then raises TypeError,
        // and the tuple is dropped.
        nb::tuple out = new_surface_arrays(n, &p, &s);
        // <true> adds uint8, so 8-bit images are accepted here, unlike the curve kernels.
        dispatch_curve<true>(img.dtype(), "img", [&](auto tag) {
          using T = decltype(tag);
          const auto v = view2<const T>(img);
          nb::gil_scoped_release unlocked;
          octseg::image_surface<T>(v, p, s);
        });
        return out;
      },
      "img"_a,
      "(points, scalars) of the height surface of a 2-D image: points (H*W, 3) float32 (row, column,\n"
      "value) in row-major order; scalars (H*W,) float32 (value - min) / (max - min + 1e-6).");

  m.def(
      "boundary_surfaces",
      [](nb::handle curves, double top, nb::object offset, bool transpose, nb::object out, std::int64_t max_side,
         double min_row, double max_row) {
        // A bound of 1 is rejected because the docstring's spacing (S - 1) / (side - 1) needs side
        // >= 2; 0 means no bound.
        if (max_side == 1) throw nb::value_error("max_side: a grid needs at least 2 points a side (0: no bound)");
        // NaN bounds are rejected; the defaults -kAnyRow and kAnyRow apply when none are given.
        if (std::isnan(min_row) || std::isnan(max_row)) throw nb::value_error("min_row, max_row: must be numbers");
        const std::vector<Array2RO> arrays = curve_list<Array2RO>(curves, "curves");
        if (arrays.empty()) return nb::list();
        const std::size_t nf = arrays[0].shape(0), na = arrays[0].shape(1);
        // A curve with no frames or no A-scans is rejected before any surface is sized.
        if (nf == 0 || na == 0) throw nb::value_error("curves: empty curves have no surface");
        nb::ndarray<const double, nb::ndim<2>, nb::device::cpu> off;
        const bool has_offset = !offset.is_none();
        if (has_offset) {
          if (!nb::try_cast(offset, off))
            throw nb::type_error("offset: expected a 2-D float64 array (frames x A-scans) or None");
          if (off.shape(0) != nf || off.shape(1) != na)
            throw nb::value_error("offset: must have the shape of the curves");
        }
        // With transpose, the surface grid runs A-scans by frames: 100 frames x 512 A-scans give
        // rows 512 and cols 100.
        const std::int64_t rows = transpose ? static_cast<std::int64_t>(na) : static_cast<std::int64_t>(nf);
        const std::int64_t cols = transpose ? static_cast<std::int64_t>(nf) : static_cast<std::int64_t>(na);
        // surface_side fixes the grid side from rows, cols and max_side. With 512 x 100 and no
        // bound it is 512, so each surface has 512 * 512 points.
        const std::int64_t side = octseg::surface_side(rows, cols, max_side);
        const std::size_t npts = static_cast<std::size_t>(side * side);
        nb::list result;
        std::vector<float*> pts;
        std::vector<float*> scl;
        // Without `out`, one new (points, scalars) pair is made per curve, and their pointers go
        // into pts and scl in curve order.
        if (out.is_none()) {
          for (std::size_t i = 0; i < arrays.size(); ++i) {
            float* p = nullptr;
            float* s = nullptr;
            result.append(new_surface_arrays(npts, &p, &s));
            pts.push_back(p);
            scl.push_back(s);
          }
        } else {
          // Arrays of an earlier call, filled again in place (no new pages to fault in).
          if (nb::len(out) != arrays.size()) throw nb::value_error("out: one (points, scalars) pair per curve");
          for (nb::handle pair : out) {
            nb::ndarray<float, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu> p;
            nb::ndarray<float, nb::ndim<1>, nb::c_contig, nb::device::cpu> s;
            // The kernel writes through raw pointers, so each pair must be a C-contiguous float32
            // (N, 3) array and a float32 (N,) array.
            if (nb::len(pair) != 2 || !nb::try_cast(pair[0], p) || !nb::try_cast(pair[1], s))
              throw nb::type_error("out: pairs of writable C-contiguous (N, 3) and (N,) float32 arrays");
            // N must equal side * side of this call, e.g. 262144 for a 512 side.
            if (p.shape(0) != npts || s.shape(0) != npts)
              throw nb::value_error("out: arrays do not match the surface size");
            pts.push_back(p.data());
            scl.push_back(s.data());
            // The caller's own pair objects go into the result, so the returned list holds the
            // same arrays that were filled.
            result.append(pair);
          }
        }
        // Without an offset the view stays default-built, and the kernel gets nullptr instead of
        // its address.
        const octseg::View2<const double> ov = has_offset ? view2<const double>(off) : octseg::View2<const double>{};
        dispatch_curve(arrays[0].dtype(), "curves", [&](auto tag) {
          using T = decltype(tag);
          std::vector<octseg::View2<const T>> views;
          for (const Array2RO& a : arrays) views.push_back(view2<const T>(a));
          nb::gil_scoped_release unlocked;
          // pts and scl hold one pointer per curve, matching views in order.
          octseg::boundary_surfaces<T>(views, has_offset ? &ov : nullptr, top, transpose, pts, scl, max_side, min_row,
                                       max_row);
        });
        return result;
      },
      "curves"_a, "top"_a, "offset"_a.none() = nb::none(), "transpose"_a = false, "out"_a.none() = nb::none(),
      "max_side"_a = 0, "min_row"_a = -octseg::kAnyRow, "max_row"_a = octseg::kAnyRow,
      "Height surfaces of boundary curves (frames x A-scans; a sequence or mapping of one shape and\n"
      "dtype): height = top - (curve + offset), the offset (frames x A-scans float64, or None) added\n"
      "only to a curve with a value above 1; transposed when asked; stretched to a square of side\n"
      "S = max(rows, columns) by nearest-neighbour maps. With max_side > 0 the grid has at most\n"
      "max_side points a side: the maps then sample the curve and the points are spaced\n"
      "(S - 1) / (side - 1) apart, so the grid still spans 0..S-1. Returns one (points, scalars)\n"
      "pair per curve as image_surface makes them; `out`, the result of an earlier call of the same\n"
      "size, is filled again in place and returned. A position curve + offset that is not finite or\n"
      "lies outside [min_row, max_row] is a gap: its height is NaN and it is left out of the\n"
      "scalars' range.");

  m.def(
      "quad_grid_cells",
      [](std::int64_t rows, std::int64_t cols) {
        // A grid of one row or one column is allowed and has no cells: offsets holds one entry and
        // connectivity is empty.
        if (rows < 1 || cols < 1) throw nb::value_error("rows and cols must be >= 1");
        // cells = (rows - 1) * (cols - 1): a 3 x 4 grid gives 6 quads, 7 offsets and 24 corner
        // indices.
        const std::size_t cells = static_cast<std::size_t>((rows - 1) * (cols - 1));
        octseg_py::Owned<std::int64_t, 1> offsets({cells + 1});
        octseg_py::Owned<std::int64_t, 1> conn({4 * cells});
        {
          // The kernel fills both buffers from raw pointers, so the GIL can be released until the
          // arrays are handed back.
          nb::gil_scoped_release unlocked;
          octseg::quad_grid_cells(rows, cols, offsets.data(), conn.data());
        }
        return nb::make_tuple(offsets.release(), conn.release());
      },
      "rows"_a, "cols"_a,
      "(offsets, connectivity) int64 of the quadrilaterals of a rows x cols point grid in VTK's\n"
      "cell-array layout: one quad per grid square, row-major, corners (r,c) (r+1,c) (r+1,c+1) (r,c+1).");
}

}  // namespace utils_workspace
