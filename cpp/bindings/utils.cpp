// Model utilities of the package (placeholder until the segmentation engine lands).
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(utils, m) { m.doc() = "Model utilities of the retinal layer segmentation toolbox"; }
