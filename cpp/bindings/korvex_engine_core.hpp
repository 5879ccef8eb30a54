#pragma once
// Host kernels: volume statistics, flattening, region of interest.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include <type_traits>

#include "ndview.hpp"
#include "octseg/grey.hpp"
#include "octseg/volume_stats.hpp"

namespace korvex_engine {

namespace nb = nanobind;
using namespace nb::literals;

inline void register_core(nb::module_& m) {
  m.def(
      "value_range",
      [](octseg_py::AnyArray3RO a) {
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
        const std::size_t nd = img.ndim();
        if (nd != 3 && nd != 4)
          throw nb::value_error("grey_from_rgb: image must be rows x columns x channels or "
                                "frames x rows x columns x channels");
        if (img.shape(nd - 1) < 3) throw nb::value_error("grey_from_rgb: the last axis must hold at least 3 channels");
        const std::size_t o = nd - 3;  // axis offset of rows
        const std::ptrdiff_t nf = nd == 4 ? static_cast<std::ptrdiff_t>(img.shape(0)) : 1;
        const std::ptrdiff_t nr = static_cast<std::ptrdiff_t>(img.shape(o));
        const std::ptrdiff_t nc = static_cast<std::ptrdiff_t>(img.shape(o + 1));
        const std::ptrdiff_t sf = nd == 4 ? static_cast<std::ptrdiff_t>(img.stride(0)) : 0;
        const std::ptrdiff_t sr = static_cast<std::ptrdiff_t>(img.stride(o));
        const std::ptrdiff_t sc = static_cast<std::ptrdiff_t>(img.stride(o + 1));
        const std::ptrdiff_t sch = static_cast<std::ptrdiff_t>(img.stride(nd - 1));
        return octseg_py::dispatch_dtype(img, "grey_from_rgb", [&](auto tag) -> nb::object {
          using T = decltype(tag);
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
}

}  // namespace korvex_engine
