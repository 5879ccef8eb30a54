// Model utilities of the package.
#include <nanobind/nanobind.h>

#include "utils_model.hpp"

namespace nb = nanobind;

NB_MODULE(utils, m) {
  m.doc() = "Model utilities of the retinal layer segmentation toolbox";
  utils_model::register_model_loading(m);
}
