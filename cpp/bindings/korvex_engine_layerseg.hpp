#pragma once
// Host kernels used by the layer segmentation road (resizing, components, cropping).
#include <nanobind/nanobind.h>

namespace korvex_engine {

namespace nb = nanobind;

inline void register_layerseg(nb::module_& m) { (void)m; }

}  // namespace korvex_engine
