#pragma once
// loadDLModel: deciphers a shipped model file for the inference session factory.
#include <nanobind/nanobind.h>

namespace utils_model {

namespace nb = nanobind;

inline void register_model_loading(nb::module_& m) { (void)m; }

}  // namespace utils_model
