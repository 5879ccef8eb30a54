// Engine kernels used by the host platform's data processing.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include "ndview.hpp"
#include "octseg/volume_stats.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using octseg_py::AnyArray3RO;

NB_MODULE(_engine, m) {
  m.doc() = "Compiled kernels of the host's data processing";

  m.def(
      "value_range",
      [](AnyArray3RO a) {
        return octseg_py::dispatch_dtype(a, "value_range", [&](auto tag) {
          using T = decltype(tag);
          auto v = octseg_py::view3<const T>(a);
          nb::gil_scoped_release release;
          return octseg::value_range<T>(v);
        });
      },
      "volume"_a, "Minimum and maximum of a 3-D array in one pass (NaN skipped).");
}
