#pragma once
// Segmentation runtime shared by the package modules `utils` (workspace road,
// CPU session) and `brakkon` (CUDA road): session inspection, batched B-frame
// inference on a worker pool, and label volume to fitted boundary curves.
// Python objects (session, host data processing, record type, logger) are
// called with the GIL held; every kernel runs with the GIL released.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <Python.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ndalloc.hpp"
#include "octseg/components.hpp"
#include "octseg/inference.hpp"
#include "octseg/resample.hpp"
#include "octseg/surface_fit.hpp"
#include "octseg/surfaces.hpp"

namespace octseg_rt {

namespace nb = nanobind;
using namespace nb::literals;

inline nb::module_ np() { return nb::module_::import_("numpy"); }

// ---------------------------------------------------------------------------
// Argument coercion

inline bool is_exception_kind(nb::handle exc) { return PyObject_IsInstance(exc.ptr(), PyExc_Exception) == 1; }

// Any real number, converted to an integer by truncation toward zero; else TypeError naming the argument.
inline std::int64_t int_arg(nb::handle v, const char* name) {
  nb::object real = nb::module_::import_("numbers").attr("Real");
  if (!v.is_none() && !PyBool_Check(v.ptr()) && PyObject_IsInstance(v.ptr(), real.ptr()) == 1) {
    nb::object as_int = nb::module_::import_("builtins").attr("int")(v);
    return nb::cast<std::int64_t>(as_int);
  }
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? 1 : 0;
  throw nb::type_error(
      (std::string(name) + " must be a number, got " + nb::cast<std::string>(nb::type_name(v.type()))).c_str());
}

inline std::string str_arg(nb::handle v, const char* name) {
  if (!PyUnicode_Check(v.ptr()))
    throw nb::type_error(
        (std::string(name) + " must be a text, got " + nb::cast<std::string>(nb::type_name(v.type()))).c_str());
  return nb::cast<std::string>(v);
}

inline nb::object contiguous(nb::handle a, const char* dtype = nullptr) {
  if (dtype) return np().attr("ascontiguousarray")(a, "dtype"_a = dtype);
  return np().attr("ascontiguousarray")(a);
}

inline std::size_t ndim_of(nb::handle a) { return nb::cast<std::size_t>(a.attr("ndim")); }

inline std::array<std::size_t, 3> shape3(nb::handle a) {
  nb::tuple s = nb::cast<nb::tuple>(a.attr("shape"));
  return {nb::cast<std::size_t>(s[0]), nb::cast<std::size_t>(s[1]), nb::cast<std::size_t>(s[2])};
}

// Read-only view of a contiguous typed array: read-only buffers (memory maps,
// frozen arrays) are accepted as they are, without a copy.
template <typename T>
const T* data_ptr(nb::handle a) {
  auto arr = nb::cast<octseg_py::CArray<const T>>(a);
  return static_cast<const T*>(arr.data());
}

// The truth value of any object; a failing truth test raises its own error.
inline bool truth(nb::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

template <typename T>
octseg::View3<T> cview3(T* p, const std::array<std::size_t, 3>& s) {
  const auto F = static_cast<std::ptrdiff_t>(s[0]), R = static_cast<std::ptrdiff_t>(s[1]),
             C = static_cast<std::ptrdiff_t>(s[2]);
  return {p, {F, R, C}, {R * C, C, 1}};
}

// Raises the Python exception object `exc` (GIL held).
[[noreturn]] inline void raise_object(nb::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw nb::python_error();
}

// Python exception object of a captured C++ exception (GIL held).
inline nb::object exception_object(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (nb::python_error& e) {
    return nb::borrow(e.value());
  } catch (nb::builtin_exception& e) {
    nb::handle type = PyExc_RuntimeError;
    switch (e.type()) {
      case nb::exception_type::value_error:
        type = PyExc_ValueError;
        break;
      case nb::exception_type::type_error:
        type = PyExc_TypeError;
        break;
      case nb::exception_type::index_error:
        type = PyExc_IndexError;
        break;
      default:
        break;
    }
    return type(e.what());
  } catch (std::exception& e) {
    return nb::handle(PyExc_RuntimeError)(e.what());
  } catch (...) {
    return nb::handle(PyExc_RuntimeError)("unknown failure");
  }
}

// ---------------------------------------------------------------------------
// Session inspection

inline bool session_uses_cuda(nb::handle session) {
  nb::object providers = session.attr("get_providers")();
  for (nb::handle p : providers)
    if (PyUnicode_Check(p.ptr()) && nb::cast<std::string>(p) == "CUDAExecutionProvider") return true;
  return false;
}

inline std::int64_t session_cuda_device_id(nb::handle session) {
  try {
    nb::object opts = session.attr("get_provider_options")();
    nb::object entry = opts.attr("get")("CUDAExecutionProvider");
    if (entry.is_none() || !nb::bool_(entry)) entry = nb::dict();
    nb::object value = entry.attr("get")("device_id", 0);
    return nb::cast<std::int64_t>(nb::module_::import_("builtins").attr("int")(value));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return 0;
  } catch (nb::cast_error&) {
    return 0;
  }
}

inline nb::tuple model_io_names(nb::handle session) {
  nb::object inputs = session.attr("get_inputs")();
  nb::object outputs = session.attr("get_outputs")();
  return nb::make_tuple(inputs[nb::int_(0)].attr("name"), outputs[nb::int_(0)].attr("name"));
}

inline nb::object session_fixed_batch(nb::handle session) {
  nb::list descs = nb::list(session.attr("get_inputs")());
  for (nb::handle d : session.attr("get_outputs")()) descs.append(d);
  for (nb::handle d : descs) {
    nb::object shape = d.attr("shape");
    if (shape.is_none() || nb::len(shape) == 0) continue;
    nb::object first = shape[nb::int_(0)];
    // A fixed dimension is an integer; symbolic ones are texts, unknown ones None.
    if (PyBool_Check(first.ptr()) || PyUnicode_Check(first.ptr())) continue;
    if (PyLong_Check(first.ptr()) || PyObject_HasAttrString(first.ptr(), "__index__")) {
      const auto v = nb::cast<std::int64_t>(nb::module_::import_("operator").attr("index")(first));
      if (v > 0) return nb::int_(v);
    }
  }
  return nb::none();
}

// CPUs the process may run on: the size of its affinity mask where the system has
// one (taskset, a container's CPU set), else the logical CPU count (0 when unknown).
inline std::int64_t cpu_count_from(nb::handle os_module) {
  if (nb::hasattr(os_module, "sched_getaffinity")) {
    try {
      return static_cast<std::int64_t>(nb::len(os_module.attr("sched_getaffinity")(0)));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
  nb::object n = os_module.attr("cpu_count")();
  if (n.is_none()) return 0;
  return nb::cast<std::int64_t>(n);
}

// ---------------------------------------------------------------------------
// Batched B-frame inference

struct InferenceHooks {
  nb::object fixed_batch;   // session -> int | None
  nb::object io_names;      // session -> (input, output)
  nb::object worker_count;  // (requested, n_jobs) -> int
  nb::object resize_3d;     // host resize (sparse mode)
  nb::object logger;
  const char* start_message = nullptr;  // "%d %d %d" workers, batch, slices (or null)
  const char* retry_message = nullptr;
};

// Runs the network over every B-frame of `oct_data` (GIL held on entry).
inline nb::object run_model(const InferenceHooks& hooks, nb::handle session, nb::handle oct_data, int input_channels,
                            std::int64_t batch_size, int downsample_level, nb::handle number_of_workers) {
  // 1. Effective batch (frames per call) and the fixed batch the graph needs per call.
  nb::object fixed_obj = hooks.fixed_batch(session);
  const std::int64_t fixed = fixed_obj.is_none() ? 0 : nb::cast<std::int64_t>(fixed_obj);
  // A graph with a fixed batch k always gets k windows per call: the frames go in
  // full batches of k, and only the last batch is padded.
  std::int64_t b = std::max<std::int64_t>(1, batch_size);
  if (fixed > 0) b = fixed;
  if (input_channels < 1) throw nb::value_error("input_channels must be >= 1");

  // 2. Working volume, 3. sparse mode.
  nb::object work = contiguous(oct_data, "float32");
  if (ndim_of(work) != 3)
    throw nb::value_error(
        ("oct_data must be a 3-D volume (frames, rows, A-scans), got " + std::to_string(ndim_of(work)) + " dimensions")
            .c_str());
  const auto raw = shape3(work);
  const auto F = static_cast<std::int64_t>(raw[0]), H = static_cast<std::int64_t>(raw[1]),
             W = static_cast<std::int64_t>(raw[2]);
  if (F == 0 || H == 0 || W == 0) throw nb::value_error("oct_data must not be empty");
  // A few frames across a wide scan are resampled to more frames, so that every
  // frame the network sees has neighbours that lie close to it. A single frame has
  // none: its resampled frames would all be copies of it, so it goes alone.
  const bool sparse = F > 1 && W > 2 * F && F < 96;
  if (sparse) {
    const std::int64_t nframe = std::min<std::int64_t>(W, 11 * std::max<std::int64_t>(F, 11));
    work = hooks.resize_3d(work, nb::make_tuple(nframe, H, W), "order"_a = 1);
    work = contiguous(work, "float32");
  }
  const auto ws = shape3(work);
  const auto n = static_cast<std::ptrdiff_t>(ws[0]);

  // 4. Neighbour averaging into a new volume (the caller's array is never written).
  octseg_py::Owned<float, 3> avg(ws);
  {
    const float* src = data_ptr<float>(work);
    nb::gil_scoped_release rel;
    octseg::average_neighbour_frames(cview3<const float>(src, ws), cview3<float>(avg.data(), ws));
  }
  nb::object avg_obj = avg.to_object();  // keeps the buffer alive, owned by Python
  const float* vol = data_ptr<float>(avg_obj);
  const auto vview = cview3<const float>(vol, ws);

  // 5. Input name, batches, workers.
  nb::object names = hooks.io_names(session);
  nb::object input_name = names[nb::int_(0)];
  std::vector<std::ptrdiff_t> starts;
  for (std::ptrdiff_t s = 0; s < n; s += static_cast<std::ptrdiff_t>(b)) starts.push_back(s);
  const std::int64_t workers =
      nb::cast<std::int64_t>(hooks.worker_count(number_of_workers, static_cast<std::int64_t>(starts.size())));
  if (hooks.start_message) hooks.logger.attr("info")(hooks.start_message, workers, b, static_cast<std::int64_t>(n));

  const std::ptrdiff_t Hs = static_cast<std::ptrdiff_t>(ws[1]), Ws = static_cast<std::ptrdiff_t>(ws[2]);
  const std::ptrdiff_t h = octseg::pow2_multiple(Hs, downsample_level);
  const std::ptrdiff_t w = octseg::pow2_multiple(Ws, downsample_level);
  const std::ptrdiff_t call_size = fixed > 0 ? static_cast<std::ptrdiff_t>(fixed) : 0;
  const std::size_t plane = static_cast<std::size_t>(Hs) * static_cast<std::size_t>(Ws);
  // Without a pool the batch kernels spread over the cores themselves; inside the
  // pool every worker keeps to its own thread.
  const bool kernels_parallel = workers <= 1;

  // One batch: called without the GIL; takes it only around the session's run.
  auto make_task = [&](std::uint8_t* labels_out) {
    return [&, labels_out](std::size_t bi) {
      const std::ptrdiff_t start = starts[bi];
      const std::ptrdiff_t end = std::min<std::ptrdiff_t>(start + static_cast<std::ptrdiff_t>(b), n);
      const std::ptrdiff_t count = end - start;
      // A graph with a fixed batch gets full calls: the last window is repeated
      // and the extra outputs are dropped.
      const std::ptrdiff_t ncall = std::max(count, call_size);
      std::vector<std::ptrdiff_t> frames(static_cast<std::size_t>(ncall));
      for (std::ptrdiff_t k = 0; k < ncall; ++k) frames[static_cast<std::size_t>(k)] = std::min(start + k, end - 1);
      octseg_py::Owned<float, 4> input({static_cast<std::size_t>(ncall), static_cast<std::size_t>(input_channels),
                                        static_cast<std::size_t>(h), static_cast<std::size_t>(w)});
      octseg::build_batch_input(vview, frames.data(), ncall, input_channels, h, w, input.data(), kernels_parallel);
      std::vector<std::uint8_t> small;
      std::ptrdiff_t oh = 0, ow = 0;
      {
        nb::gil_scoped_acquire gil;
        nb::dict feed;
        feed[input_name] = input.to_object();
        nb::object outputs = session.attr("run")(nb::none(), feed);
        nb::object scores = contiguous(outputs[nb::int_(0)], "float32");
        if (ndim_of(scores) != 4) throw nb::value_error("the network's first output must be (batch, classes, h, w)");
        nb::tuple sh = nb::cast<nb::tuple>(scores.attr("shape"));
        const auto sn = nb::cast<std::ptrdiff_t>(sh[0]), classes = nb::cast<std::ptrdiff_t>(sh[1]);
        oh = nb::cast<std::ptrdiff_t>(sh[2]);
        ow = nb::cast<std::ptrdiff_t>(sh[3]);
        if (sn < count)
          throw nb::value_error(
              ("the network returned " + std::to_string(sn) + " images for a batch of " + std::to_string(count))
                  .c_str());
        if (classes < 1 || classes > 256) throw nb::value_error("the network must have 1 to 256 classes");
        const float* sp = data_ptr<float>(scores);
        small.resize(static_cast<std::size_t>(count * oh * ow));
        nb::gil_scoped_release rel;
        octseg::argmax_classes(sp, count, classes, oh, ow, small.data(), kernels_parallel);
      }
      for (std::ptrdiff_t k = 0; k < count; ++k) {
        std::uint8_t* dst = labels_out + static_cast<std::size_t>(start + k) * plane;
        const std::uint8_t* src = small.data() + static_cast<std::size_t>(k * oh * ow);
        if (oh == Hs && ow == Ws)
          std::copy(src, src + plane, dst);
        else
          octseg::restore_labels(src, oh, ow, Hs, Ws, dst);
      }
    };
  };

  auto run_serial = [&]() {
    octseg_py::Owned<std::uint8_t, 3> labels(ws);
    std::fill(labels.data(), labels.data() + labels.count(), std::uint8_t{0});
    auto task = make_task(labels.data());
    {
      nb::gil_scoped_release rel;
      for (std::size_t i = 0; i < starts.size(); ++i) task(i);
    }
    return labels.to_object();
  };

  nb::object layer_seg;
  if (workers <= 1) {
    layer_seg = run_serial();
  } else {
    octseg_py::Owned<std::uint8_t, 3> labels(ws);
    std::fill(labels.data(), labels.data() + labels.count(), std::uint8_t{0});
    std::vector<std::exception_ptr> errors;
    std::exception_ptr start_failure;
    {
      auto task = make_task(labels.data());
      nb::gil_scoped_release rel;
      try {
        errors = octseg::run_parallel(starts.size(), static_cast<std::size_t>(workers), task);
      } catch (...) {
        start_failure = std::current_exception();
      }
    }
    if (start_failure) errors.insert(errors.begin(), start_failure);
    if (errors.empty()) {
      layer_seg = labels.to_object();
    } else {
      // An interruption or exit request is never absorbed.
      for (auto& ep : errors) {
        nb::object exc = exception_object(ep);
        if (!is_exception_kind(exc)) raise_object(exc);
      }
      nb::object first = exception_object(errors.front());
      errors.clear();
      hooks.logger.attr("warning")(hooks.retry_message, "exc_info"_a = first);
      layer_seg = run_serial();
    }
  }

  if (sparse) layer_seg = hooks.resize_3d(layer_seg, nb::make_tuple(F, H, W), "order"_a = 0);
  return layer_seg;
}

// ---------------------------------------------------------------------------
// Label volume to curves

struct CurveHooks {
  nb::object keep_largest;                    // bool volume -> bool volume
  nb::object extract_primary;                 // may be None (CPU road)
  std::function<nb::object()> load_fallback;  // the CPU extraction
  nb::object fit;                             // fit_surfaces
  nb::object record_type;                     // DataDict
  nb::object logger;
  bool keep_fluid_class = false;  // fluid labels 1/2 (workspace) or a 0/1 mask
};

// The boundaries of the curve dictionary that vary along a column, top to bottom
// (PVD, GCLIPL and ELM are not read from the labels and stay constant). IZRPE lies
// a fixed distance below EZIZ and SATHAL midway between RPEBM and CHOROID: they are
// derived from the others and yield to them where the order needs it.
struct OrderedBoundary {
  const char* name;
  bool derived;
};
inline constexpr std::array<OrderedBoundary, 11> kOrderedBoundaries{{{"ILM", false},
                                                                     {"NFLGCL", false},
                                                                     {"IPLINL", false},
                                                                     {"INLOPL", false},
                                                                     {"OPLONL", false},
                                                                     {"EZ", false},
                                                                     {"EZIZ", false},
                                                                     {"IZRPE", true},
                                                                     {"RPEBM", false},
                                                                     {"SATHAL", true},
                                                                     {"CHOROID", false}}};

// Puts every column of a C-contiguous float32 stack (boundaries of
// kOrderedBoundaries, frames, A-scans) in order, in place (octseg::order_boundaries).
inline void order_curve_stack(nb::handle stack) {
  auto arr = nb::cast<nb::ndarray<float, nb::ndim<3>, nb::c_contig, nb::device::cpu>>(stack);
  std::array<std::uint8_t, kOrderedBoundaries.size()> derived{};
  for (std::size_t k = 0; k < derived.size(); ++k) derived[k] = kOrderedBoundaries[k].derived ? 1 : 0;
  const std::array<std::size_t, 3> s{arr.shape(0), arr.shape(1), arr.shape(2)};
  float* p = arr.data();
  nb::gil_scoped_release rel;
  octseg::order_boundaries(cview3<float>(p, s), derived.data());
}

inline std::array<std::size_t, 3> volume_size_of(const std::string& permute, const std::array<std::size_t, 3>& dims) {
  nb::list parts = nb::cast<nb::list>(nb::str(permute.c_str()).attr("split")(","));
  if (nb::len(parts) < 3)
    throw nb::index_error(("permute must name three axes separated by commas, got '" + permute + "'").c_str());
  std::array<std::size_t, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    nb::object part = parts[k];
    const auto p = nb::cast<std::int64_t>(nb::module_::import_("builtins").attr("int")(part.attr("strip")()));
    if (p < 0 || p > 2)
      throw nb::value_error(("permute: axis index must be 0, 1 or 2, got " + std::to_string(p)).c_str());
    out[k] = dims[static_cast<std::size_t>(p)];
  }
  return out;
}

inline double lambda_y_for(std::size_t frames) {
  if (frames <= 90) return 0.0;
  return std::max(0.25 * (static_cast<double>(frames) / 512.0), 0.5);
}

// Returns (curve dictionary, fluid labels, fitted surfaces 2..9). `offset` is an
// integer or an array broadcastable to (frames, A-scans).
inline nb::tuple generate_curve(const CurveHooks& hooks, nb::handle layer_seg_mat, const std::string& permute,
                                const std::string& flip, nb::handle flatten_offset, nb::handle flatten_baseline,
                                bool is_flatten, double crop_top) {
  nb::module_ numpy = np();
  nb::object labels = numpy.attr("ascontiguousarray")(layer_seg_mat);
  if (ndim_of(labels) != 3)
    throw nb::value_error(
        ("layer_seg_mat must be a 3-D label volume, got " + std::to_string(ndim_of(labels)) + " dimensions").c_str());
  if (nb::cast<std::string>(labels.attr("dtype").attr("name")) != "uint8") {
    const std::string kind = nb::cast<std::string>(labels.attr("dtype").attr("kind"));
    if (kind != "u" && kind != "i" && kind != "b") throw nb::type_error("layer_seg_mat must hold integer labels");
    if (nb::cast<std::size_t>(labels.attr("size")) > 0 &&
        (nb::cast<std::int64_t>(labels.attr("min")()) < 0 || nb::cast<std::int64_t>(labels.attr("max")()) > 255))
      throw nb::value_error("layer_seg_mat: labels must lie in 0..255");
  }
  labels = contiguous(labels, "uint8");
  const auto dims = shape3(labels);
  const auto vs = volume_size_of(permute, dims);

  nb::dict d;
  d["volume_size"] = nb::make_tuple(vs[0], vs[1], vs[2]);
  nb::list faz;
  faz.append(0);
  faz.append(0);
  nb::list onh;
  onh.append(0);
  onh.append(0);
  d["faz_center"] = faz;
  d["onh_center"] = onh;
  d["version"] = "1.0";
  d["permute"] = nb::str(permute.c_str());
  d["flip"] = nb::str(flip.c_str());
  d["flatten_offset"] = flatten_offset;
  d["flatten_baseline"] = flatten_baseline;
  nb::object curve_dict = hooks.record_type(d);

  // Cleanup: labels outside the largest component of non-background voxels become 0.
  const std::size_t count = dims[0] * dims[1] * dims[2];
  nb::object mask = labels.attr("__gt__")(0);
  nb::object keep = contiguous(hooks.keep_largest(mask), "uint8");
  if (nb::cast<nb::tuple>(keep.attr("shape")).equal(nb::cast<nb::tuple>(labels.attr("shape"))) == false)
    throw nb::value_error("keep_largest_component_3d returned a volume of another shape");
  octseg_py::Owned<std::uint8_t, 3> clean(dims);
  std::uint8_t max_label = 0;
  {
    const std::uint8_t* lp = data_ptr<std::uint8_t>(labels);
    const std::uint8_t* kp = data_ptr<std::uint8_t>(keep);
    nb::gil_scoped_release rel;
    octseg::multiply_labels(lp, kp, count, clean.data());
    for (std::size_t i = 0; i < count; ++i) max_label = std::max(max_label, clean.data()[i]);
  }
  // The boundaries are read from the layer labels 3..10: without them there is no retina to
  // draw (the network found none, as in a scan of something else or of noise alone). An index
  // error, as for any surface the labels lack.
  if (max_label < 3)
    throw nb::index_error("No retina was found in this volume: the network labelled no retinal layer in it");
  if (max_label < 10)
    throw nb::index_error(("No whole retina was found in this volume: the network labelled its layers only up to "
                           "label " +
                           std::to_string(max_label) + " of the 3 to 10 that the boundaries are read from")
                              .c_str());
  nb::object clean_obj = clean.to_object();
  const int n_boundaries = static_cast<int>(max_label) + 1;

  // Surface extraction: the primary road, then the CPU kernel after a failure.
  nb::object surfaces;
  bool done = false;
  if (hooks.extract_primary.is_valid() && !hooks.extract_primary.is_none()) {
    try {
      surfaces = hooks.extract_primary(clean_obj, "n_boundaries"_a = n_boundaries, "start_layer_label"_a = 3,
                                       "to_host"_a = true);
      done = true;
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      hooks.logger.attr("warning")("extract_surfaces_cuda failed (%s); using CPU kernel", nb::str(e.value()));
    }
  }
  if (!done) {
    nb::object cpu = hooks.load_fallback();
    surfaces = cpu(clean_obj, "n_boundaries"_a = n_boundaries, "start_layer_label"_a = 3);
  }

  nb::object fitted =
      hooks.fit(surfaces, "lambda_x"_a = 0.8, "lambda_y"_a = lambda_y_for(dims[0]), "lambda_first_x"_a = 0.03,
                "lambda_first_y"_a = 0.01, "plateau_edge_threshold"_a = 7.0, "plateau_min_jump"_a = 2.0,
                "plateau_min_width"_a = 3, "plateau_max_width"_a = 120, "plateau_amplitude_match"_a = 0.35,
                "plateau_flatness_z"_a = 1.5, "plateau_flatness_abs"_a = 0.5, "edge_to_flatness_ratio"_a = 4.0,
                "plateau_dilation"_a = 2, "enforce_order"_a = true, "min_gap"_a = 0.0, "robust_iterations"_a = 2,
                "cg_iterations"_a = 300, "return_diagnostics"_a = false);
  fitted = contiguous(fitted, "float32");
  if (ndim_of(fitted) != 3) throw nb::value_error("fitted surfaces must be (frames, surfaces, A-scans)");
  const auto fs = shape3(fitted);

  // Curve array: rows of the uncropped volume (minus the flattening shift).
  nb::object off = numpy.attr("broadcast_to")(numpy.attr("asarray")(flatten_offset, "dtype"_a = "float64"),
                                              nb::make_tuple(fs[0], fs[2]));
  octseg_py::Owned<float, 3> curve(fs);
  {
    auto offa = nb::cast<nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>>(off);
    const octseg::View2<const double> ov{
        offa.data(),
        {static_cast<std::ptrdiff_t>(fs[0]), static_cast<std::ptrdiff_t>(fs[2])},
        {static_cast<std::ptrdiff_t>(offa.stride(0)), static_cast<std::ptrdiff_t>(offa.stride(1))}};
    const float* fp = data_ptr<float>(fitted);
    nb::gil_scoped_release rel;
    octseg::shift_curves(cview3<const float>(fp, fs), ov, is_flatten, crop_top, cview3<float>(curve.data(), fs));
  }
  nb::object S = curve.to_object();
  auto surf = [&](int k) {
    if (static_cast<std::size_t>(k) >= fs[1])
      throw nb::index_error(("surface " + std::to_string(k) + " is out of range for " + std::to_string(fs[1]) +
                             " surfaces (the label volume needs labels up to 10)")
                                .c_str());
    return numpy.attr("ascontiguousarray")(S[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), k,
                                                            nb::slice(nb::none(), nb::none(), nb::none()))]);
  };
  auto ones = [&]() { return numpy.attr("ones")(nb::make_tuple(fs[0], fs[2]), "dtype"_a = "float32"); };
  // The boundaries that vary, top to bottom (kOrderedBoundaries), stacked so that
  // every column can be put in order at once.
  nb::object s8 = surf(8), s9 = surf(9), s10 = surf(10);
  nb::list rows;
  for (int k : {2, 3, 4, 5, 6, 7}) rows.append(surf(k));
  rows.append(s8);
  rows.append(numpy.attr("add")(s8, 3.0));  // IZRPE
  rows.append(s9);
  rows.append(numpy.attr("true_divide")(numpy.attr("add")(s9, s10), 2.0));  // SATHAL
  rows.append(s10);
  nb::object stack = contiguous(numpy.attr("stack")(rows), "float32");
  order_curve_stack(stack);
  nb::dict curves;  // in display order; the constant ones between those of the stack
  std::size_t next = 0;
  for (const char* key : {"PVD", "ILM", "NFLGCL", "GCLIPL", "IPLINL", "INLOPL", "OPLONL", "ELM", "EZ", "EZIZ", "IZRPE",
                          "RPEBM", "SATHAL", "CHOROID"}) {
    if (next < kOrderedBoundaries.size() && std::string_view(key) == kOrderedBoundaries[next].name)
      curves[key] = stack[nb::int_(next++)].attr("copy")();
    else
      curves[key] = ones();
  }
  curve_dict[nb::str("curves")] = hooks.record_type(curves);

  octseg_py::Owned<std::uint8_t, 3> fluid(dims);
  {
    const std::uint8_t* cp = data_ptr<std::uint8_t>(clean_obj);
    nb::gil_scoped_release rel;
    octseg::fluid_labels(cp, count, hooks.keep_fluid_class, fluid.data());
  }
  nb::object surf_result = numpy.attr("ascontiguousarray")(
      S[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::slice(nb::int_(2), nb::int_(10), nb::none()),
                       nb::slice(nb::none(), nb::none(), nb::none()))]);
  return nb::make_tuple(curve_dict, fluid.to_object(), surf_result);
}

// ---------------------------------------------------------------------------
// fit_surfaces binding body (shared by `utils`)

inline nb::object fit_surfaces(nb::handle surfaces, const octseg::SurfaceFitParams& p, bool return_diagnostics) {
  nb::object arr = np().attr("asarray")(surfaces);
  if (ndim_of(arr) != 3) throw nb::value_error("surfaces must be a 3-D array (frames, surfaces, A-scans)");
  const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
  if (kind != "f" && kind != "i" && kind != "u") throw nb::type_error("surfaces must be a numeric array");
  const bool is_double = nb::cast<std::string>(arr.attr("dtype").attr("name")) == "float64";
  nb::object in = contiguous(arr, "float32");
  const auto s = shape3(in);
  octseg_py::Owned<float, 3> out(s);
  octseg::SurfaceFitDiagnostics diag;
  {
    const float* ip = data_ptr<float>(in);
    nb::gil_scoped_release rel;
    octseg::fit_surfaces(cview3<const float>(ip, s), cview3<float>(out.data(), s), p,
                         return_diagnostics ? &diag : nullptr);
  }
  nb::object res = out.to_object();
  if (is_double) res = res.attr("astype")("float64");
  if (!return_diagnostics) return res;
  nb::dict info;
  nb::list plate, iters, scale;
  for (auto v : diag.plateau_pixels) plate.append(v);
  for (auto v : diag.cg_iterations) iters.append(v);
  for (auto v : diag.residual_scale) scale.append(v);
  info["plateau_pixels"] = plate;
  info["cg_iterations"] = iters;
  info["residual_scale"] = scale;
  octseg_py::Owned<float, 3> wts(s);
  std::copy(diag.weights.begin(), diag.weights.end(), wts.data());
  info["weights"] = wts.to_object();
  return nb::make_tuple(res, info);
}

}  // namespace octseg_rt
