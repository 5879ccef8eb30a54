#pragma once
// Host kernels: volume statistics, flattening, region of interest.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include "ndview.hpp"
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
}

}  // namespace korvex_engine
