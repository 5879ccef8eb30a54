// Engine kernels used by the host platform's data processing.
#include <nanobind/nanobind.h>

#include "korvex_engine_core.hpp"
#include "korvex_engine_layerseg.hpp"

namespace nb = nanobind;

NB_MODULE(_engine, m) {
  m.doc() = "Compiled kernels of the host's data processing";
  korvex_engine::register_core(m);
  korvex_engine::register_layerseg(m);
}
