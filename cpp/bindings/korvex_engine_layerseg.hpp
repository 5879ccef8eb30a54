/*
 * Registers the resampling, connected-component, unflattening and surface-extraction kernels.
 * Every input is a read-only CPU array of any dtype. `dispatch_all` maps the dtype to an element
 * type, and `view3_any` turns a 2-D array into a one-frame 3-D view, so each kernel works only on
 * 3-D views. Outputs are allocated through `octseg_py::Owned`, filled with the GIL released, and
 * returned as objects. Where the input was bool, or the result is a mask, the result is re-viewed
 * as bool.
 */
#pragma once
// Host kernels used by the layer segmentation road (resizing, components, row
// shifts of flattening, surface extraction).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstdint>
#include <string>

#include "ndalloc.hpp"
#include "ndview.hpp"
#include "octseg/components.hpp"
#include "octseg/resample.hpp"
#include "octseg/surfaces.hpp"

namespace korvex_engine {

namespace nb = nanobind;
using namespace nb::literals;

namespace layerseg_detail {

using AnyArray = nb::ndarray<nb::ro, nb::device::cpu>;

// bool shares the uint8 path, since both are one byte per element. Callers that must keep the bool
// dtype re-view their result. Dtypes not listed, such as int8 or float16, raise TypeError.
template <typename F>
nb::object dispatch_all(const AnyArray& a, const char* what, F&& f) {
  const nb::dlpack::dtype dt = a.dtype();
  if (dt == nb::dtype<uint8_t>()) return f(uint8_t{});
  if (dt == nb::dtype<bool>()) return f(uint8_t{});
  if (dt == nb::dtype<uint16_t>()) return f(uint16_t{});
  if (dt == nb::dtype<int16_t>()) return f(int16_t{});
  if (dt == nb::dtype<int32_t>()) return f(int32_t{});
  if (dt == nb::dtype<int64_t>()) return f(int64_t{});
  if (dt == nb::dtype<float>()) return f(float{});
  if (dt == nb::dtype<double>()) return f(double{});
  throw nb::type_error((std::string(what) + ": unsupported dtype").c_str());
}

template <typename T>
octseg::View3<const T> view3_any(const AnyArray& a) {
  // Any rank other than 3 takes the 2-D path, so callers must check the rank first. A 2-D array
  // gets frame size 1 and frame stride 0.
  if (a.ndim() == 3) {
    return {static_cast<const T*>(a.data()),
            {static_cast<std::ptrdiff_t>(a.shape(0)), static_cast<std::ptrdiff_t>(a.shape(1)),
             static_cast<std::ptrdiff_t>(a.shape(2))},
            {static_cast<std::ptrdiff_t>(a.stride(0)), static_cast<std::ptrdiff_t>(a.stride(1)),
             static_cast<std::ptrdiff_t>(a.stride(2))}};
  }
  return {static_cast<const T*>(a.data()),
          {1, static_cast<std::ptrdiff_t>(a.shape(0)), static_cast<std::ptrdiff_t>(a.shape(1))},
          {0, static_cast<std::ptrdiff_t>(a.stride(0)), static_cast<std::ptrdiff_t>(a.stride(1))}};
}

// Validation runs with the GIL held, before dispatch. A 2-D (100, 200) array resized to [50, 400]
// runs as (1, 50, 400) and comes back as (50, 400).
inline nb::object resize_array(const AnyArray& a, const std::vector<std::int64_t>& shape, int order) {
  if (a.ndim() != 2 && a.ndim() != 3) throw nb::value_error("resize_array: array must be 2-D or 3-D");
  if (shape.size() != a.ndim())
    throw nb::value_error(("resize_array: target shape needs " + std::to_string(a.ndim()) + " sizes").c_str());
  for (auto s : shape)
    if (s <= 0) throw nb::value_error("resize_array: target sizes must be positive");
  for (std::size_t i = 0; i < a.ndim(); ++i)
    if (a.shape(i) == 0) throw nb::value_error("resize_array: cannot resize an empty array");
  if (order != 0 && order != 1) throw nb::value_error("resize_array: order must be 0 or 1");
  // The bool flag is read before dispatch, because inside the uint8 path bool and uint8 can no
  // longer be told apart.
  const bool is_bool = a.dtype() == nb::dtype<bool>();
  return dispatch_all(a, "resize_array", [&](auto tag) -> nb::object {
    using T = decltype(tag);
    const auto src = view3_any<T>(a);
    const std::array<std::size_t, 3> s3 =
        a.ndim() == 3
            ? std::array<std::size_t, 3>{static_cast<std::size_t>(shape[0]), static_cast<std::size_t>(shape[1]),
                                         static_cast<std::size_t>(shape[2])}
            : std::array<std::size_t, 3>{1, static_cast<std::size_t>(shape[0]), static_cast<std::size_t>(shape[1])};
    octseg_py::Owned<T, 3> out(s3);
    {
      nb::gil_scoped_release rel;
      const octseg::View3<T> dst{
          out.data(),
          {static_cast<std::ptrdiff_t>(s3[0]), static_cast<std::ptrdiff_t>(s3[1]), static_cast<std::ptrdiff_t>(s3[2])},
          {static_cast<std::ptrdiff_t>(s3[1] * s3[2]), static_cast<std::ptrdiff_t>(s3[2]), 1}};
      octseg::resize3d<T>(src, dst, order == 0 ? octseg::ResizeOrder::Nearest : octseg::ResizeOrder::Linear);
    }
    nb::object res = out.to_object();
    // Indexing frame 0 drops the leading axis added for 2-D input.
    if (a.ndim() == 2) res = res[nb::int_(0)];
    if (is_bool) res = res.attr("view")("bool");
    return res;
  });
}

}  // namespace layerseg_detail

inline void register_layerseg(nb::module_& m) {
  using layerseg_detail::AnyArray;

  m.def("resize_array", &layerseg_detail::resize_array, "array"_a, "shape"_a, "order"_a = 1,
        "Resamples a 2-D or 3-D array to exactly `shape` (order 0: nearest, 1: linear; "
        "sample centres aligned). The result has the input's dtype.");

  m.def(
      "largest_component_3d",
      [](const AnyArray& mask) {
        // Any non-zero value of any supported dtype counts as foreground.
        if (mask.ndim() != 3) throw nb::value_error("largest_component_3d: mask must be 3-D");
        return layerseg_detail::dispatch_all(mask, "largest_component_3d", [&](auto tag) -> nb::object {
          using T = decltype(tag);
          const auto src = layerseg_detail::view3_any<T>(mask);
          octseg_py::Owned<std::uint8_t, 3> out({mask.shape(0), mask.shape(1), mask.shape(2)});
          {
            nb::gil_scoped_release rel;
            const octseg::View3<std::uint8_t> dst{
                out.data(), src.shape, {src.shape[1] * src.shape[2], src.shape[2], 1}};
            octseg::largest_component_3d<T>(src, dst);
          }
          return out.to_object().attr("view")("bool");
        });
      },
      "mask"_a, "Boolean volume that is true exactly on the largest 6-connected component of the non-zero voxels.");

  m.def(
      "roll_rows_inverse",
      [](const AnyArray& volume, nb::ndarray<const std::int64_t, nb::ndim<2>, nb::device::cpu> offset, double fill) {
        if (volume.ndim() != 3) throw nb::value_error("roll_rows_inverse: volume must be 3-D");
        // The offset must be (frames, columns) of the volume. It is read through its own strides,
        // so it need not be contiguous.
        if (offset.shape(0) != volume.shape(0) || offset.shape(1) != volume.shape(2))
          throw nb::value_error("roll_rows_inverse: offset must be (frames, A-scans) of the volume");
        const bool is_bool = volume.dtype() == nb::dtype<bool>();
        return layerseg_detail::dispatch_all(volume, "roll_rows_inverse", [&](auto tag) -> nb::object {
          using T = decltype(tag);
          const auto src = layerseg_detail::view3_any<T>(volume);
          const octseg::View2<const std::int64_t> off{
              offset.data(),
              {static_cast<std::ptrdiff_t>(offset.shape(0)), static_cast<std::ptrdiff_t>(offset.shape(1))},
              {static_cast<std::ptrdiff_t>(offset.stride(0)), static_cast<std::ptrdiff_t>(offset.stride(1))}};
          octseg_py::Owned<T, 3> out({volume.shape(0), volume.shape(1), volume.shape(2)});
          {
            nb::gil_scoped_release rel;
            const octseg::View3<T> dst{out.data(), src.shape, {src.shape[1] * src.shape[2], src.shape[2], 1}};
            // `fill` is converted to the element type with a plain cast.
            octseg::roll_rows_inverse<T>(src, dst, off, static_cast<T>(fill));
          }
          nb::object res = out.to_object();
          if (is_bool) res = res.attr("view")("bool");
          return res;
        });
      },
      "volume"_a, "offset"_a, "fill"_a = 0.0,
      "Undoes flattening: every A-scan is shifted up by its (frame, A-scan) row offset; rows from "
      "outside the volume get `fill`.");

  // Unlike `dispatch_all`, only integer label types are accepted; bool and floating types raise
  // TypeError.
  m.def(
      "extract_surfaces",
      [](const AnyArray& labels, int n_boundaries, int start_layer_label) {
        if (labels.ndim() != 3) throw nb::value_error("extract_surfaces: labels must be 3-D");
        if (n_boundaries < 1) throw nb::value_error("extract_surfaces: n_boundaries must be >= 1");
        if (start_layer_label < 1) throw nb::value_error("extract_surfaces: start_layer_label must be >= 1");
        const nb::dlpack::dtype dt = labels.dtype();
        auto run = [&](auto tag) -> nb::object {
          using T = decltype(tag);
          const auto src = layerseg_detail::view3_any<T>(labels);
          const auto F = labels.shape(0), C = labels.shape(2);
          const auto n = static_cast<std::size_t>(n_boundaries);
          // For F=49, n=8 and C=512, the float32 output is (49, 8, 512) with strides (4096, 512,
          // 1).
          octseg_py::Owned<float, 3> out({F, n, C});
          {
            nb::gil_scoped_release rel;
            const octseg::View3<float> dst{
                out.data(),
                {static_cast<std::ptrdiff_t>(F), n_boundaries, static_cast<std::ptrdiff_t>(C)},
                {static_cast<std::ptrdiff_t>(n * C), static_cast<std::ptrdiff_t>(C), 1}};
            octseg::extract_surfaces<T>(src, n_boundaries, start_layer_label, dst);
          }
          return out.to_object();
        };
        if (dt == nb::dtype<uint8_t>()) return run(uint8_t{});
        if (dt == nb::dtype<uint16_t>()) return run(uint16_t{});
        if (dt == nb::dtype<int16_t>()) return run(int16_t{});
        if (dt == nb::dtype<int32_t>()) return run(int32_t{});
        if (dt == nb::dtype<int64_t>()) return run(int64_t{});
        throw nb::type_error("extract_surfaces: labels must be an integer array");
      },
      "labels"_a, "n_boundaries"_a, "start_layer_label"_a = 3,
      "Boundary surfaces (frames, n_boundaries, A-scans) of a layer label volume, as float32 rows.");
}

}  // namespace korvex_engine
