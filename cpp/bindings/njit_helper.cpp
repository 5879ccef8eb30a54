// Surface extraction of label volumes: the multithreaded CPU kernel, and the
// GPU entry points that need a GPU array library (CuPy) with a CUDA device.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <string>

#include "ndalloc.hpp"
#include "octseg/surfaces.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Accepts anything numpy can turn into an array, checks it, then makes one C-contiguous uint8 copy
// (or reuses the input when it already is one) so the kernel can read it as a flat block of frames
// × rows × A-scans.
nb::object extract_cpu(nb::handle labels_in, nb::handle n_boundaries, int start_layer_label) {
  nb::module_ np = nb::module_::import_("numpy");
  nb::object labels = np.attr("asarray")(labels_in);
  // The dimension check comes before the dtype check, so a 2-D float array reports the shape error
  // first.
  if (nb::cast<std::size_t>(labels.attr("ndim")) != 3)
    throw nb::value_error("labels must be a 3-D label volume (frames, rows, A-scans)");
  const std::string kind = nb::cast<std::string>(labels.attr("dtype").attr("kind"));
  // Boolean volumes (kind "b") are accepted along with signed and unsigned integers; floats and
  // other kinds are refused here.
  if (kind != "u" && kind != "i" && kind != "b") throw nb::type_error("labels must be an integer label volume");
  if (start_layer_label < 1) throw nb::value_error("start_layer_label must be >= 1");
  // After this call the cast below cannot fail on dtype or layout, because the array is now uint8
  // and C-contiguous.
  labels = np.attr("ascontiguousarray")(labels, "dtype"_a = "uint8");
  auto arr = nb::cast<nb::ndarray<const std::uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>>(labels);
  const auto F = arr.shape(0), R = arr.shape(1), C = arr.shape(2);
  int n = 0;
  // With no count given, it is derived from the data: a volume whose highest label is 9 gives n =
  // 10 surfaces. An empty volume leaves mx at 0 and gives n = 1.
  if (n_boundaries.is_none()) {
    std::uint8_t mx = 0;
    {
      // The scan only reads raw memory, so the GIL is released. `arr` keeps the buffer alive for
      // the whole scan.
      nb::gil_scoped_release rel;
      for (std::size_t i = 0; i < F * R * C; ++i) mx = std::max(mx, arr.data()[i]);
    }
    n = static_cast<int>(mx) + 1;
  } else {
    n = nb::cast<int>(n_boundaries);
  }
  // This check catches only an explicit n_boundaries of zero or below, since the derived value is
  // always at least 1.
  if (n < 1) throw nb::value_error("n_boundaries must be >= 1");
  const auto nu = static_cast<std::size_t>(n);
  // The output keeps frames and A-scans but replaces the rows axis with one row per surface, for
  // example (F, R, C) = (10, 496, 512) with n = 10 gives (10, 10, 512).
  octseg_py::Owned<float, 3> out({F, nu, C});
  {
    // The strides are counted in elements, not bytes: (R*C, C, 1) is the plain C order of the
    // uint8 copy.
    const octseg::View3<const std::uint8_t> src{
        arr.data(),
        {static_cast<std::ptrdiff_t>(F), static_cast<std::ptrdiff_t>(R), static_cast<std::ptrdiff_t>(C)},
        {static_cast<std::ptrdiff_t>(R * C), static_cast<std::ptrdiff_t>(C), 1}};
    const octseg::View3<float> dst{out.data(),
                                   {static_cast<std::ptrdiff_t>(F), n, static_cast<std::ptrdiff_t>(C)},
                                   {static_cast<std::ptrdiff_t>(nu * C), static_cast<std::ptrdiff_t>(C), 1}};
    // The GIL is released only after both views are built, because the kernel works on raw
    // pointers alone. `arr` and `out` outlive this block.
    nb::gil_scoped_release rel;
    octseg::extract_surfaces<std::uint8_t>(src, n, start_layer_label, dst);
  }
  // The float buffer passes to numpy through a capsule, so numpy frees it when the array dies.
  return out.to_object();
}

// The GPU array module, or a RuntimeError naming the caller.
nb::object require_cupy(const std::string& name) {
  // Only an ImportError becomes the explanatory RuntimeError. Any other error raised while
  // importing CuPy propagates unchanged.
  nb::object cp;
  try {
    cp = nb::module_::import_("cupy");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    throw nb::builtin_exception(nb::exception_type::runtime_error,
                                (name + " needs the GPU array library CuPy with a CUDA device, and CuPy is not "
                                        "installed. Install a CuPy build matching your CUDA version (for example "
                                        "cupy-cuda12x) or use the CPU road.")
                                    .c_str());
  }
  long count = 0;
  try {
    // Any ordinary Exception from the device query, such as a missing CUDA driver, counts as zero
    // devices. Non-Exception errors like KeyboardInterrupt are rethrown.
    count = nb::cast<long>(cp.attr("cuda").attr("runtime").attr("getDeviceCount")());
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    count = 0;
  }
  if (count < 1)
    throw nb::builtin_exception(nb::exception_type::runtime_error,
                                (name + " needs a CUDA device for CuPy, and none is available.").c_str());
  return cp;
}

}  // namespace

NB_MODULE(njit_helper, m) {
  m.doc() = "Boundary surfaces of layer label volumes (CPU kernel; GPU entry points need CuPy)";

  // Registered as a plain function, so Python callers get the checks of extract_cpu, including the
  // default n_boundaries derived from the highest label.
  m.def("extract_surfaces_numba", &extract_cpu, "labels"_a, "n_boundaries"_a = nb::none(), "start_layer_label"_a = 3,
        "Surfaces (frames, n_boundaries, A-scans) of a label volume, as float32 rows, computed on all CPU cores.\n\n"
        "Surface k (k >= start_layer_label - 1) is the top edge of layer k + 1; the last surface is the bottom\n"
        "edge of the deepest layer. n_boundaries defaults to the highest label + 1.");

  // Lets Python code run the same CuPy and device check before choosing the GPU road, with an
  // error message that names the caller.
  m.def(
      "_require_cupy", [](const std::string& name) { return require_cupy(name); }, "name"_a,
      "The CuPy module when CuPy and a CUDA device are available; else a RuntimeError naming `name`.");

  m.def(
      "extract_surfaces_cuda",
      [](nb::handle labels, nb::handle n_boundaries, int start_layer_label, bool to_host) {
        // The check runs before any array is touched, so a missing CuPy or device raises a
        // RuntimeError naming this entry point rather than an error from asnumpy.
        nb::object cp = require_cupy("extract_surfaces_cuda");
        // The labels go to the device in one piece and the surfaces come back in one piece;
        // the extraction itself is the CPU kernel on the host copy.
        nb::object host = cp.attr("asnumpy")(labels);
        nb::object out = extract_cpu(host, n_boundaries, start_layer_label);
        // With to_host false, the float32 result is copied back to the device as a CuPy array.
        return to_host ? out : cp.attr("asarray")(out);
      },
      "labels"_a, "n_boundaries"_a = nb::none(), "start_layer_label"_a = 3, "to_host"_a = true,
      "Surface extraction for device arrays (needs CuPy and a CUDA device); returns a host array when to_host.");
}
