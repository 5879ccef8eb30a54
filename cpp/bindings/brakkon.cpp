// CUDA road of the layer segmentation: B-frame inference with several runs in
// flight on one session (C++ worker threads that take the GIL only to call the
// session), label volume to fitted boundary curves, and the whole-volume entry.
//
// The helpers that the operations use (host data processing, record type,
// surface extraction, fitting, logger, session inspection) are module
// attributes looked up at call time.
#include <nanobind/nanobind.h>

#include "layerseg_runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Importing by this name hands back the module already loaded into Python's module cache, so
// `self()` and `attr()` see whatever is bound on that module at the moment of the call, including
// attributes replaced after load.
constexpr const char* kModuleName = "korvex_ext_retinal_layer_segmentation.utils.brakkon";
// Supplies `_require_cupy` and `extract_surfaces_cuda` at module load; `extract_surfaces_numba` is
// fetched from it only when the curve hooks' fallback loader is invoked.
constexpr const char* kNjitName = "korvex_ext_retinal_layer_segmentation.utils.njit_helper";

nb::object self() { return nb::module_::import_(kModuleName); }
nb::object attr(const char* name) { return self().attr(name); }

// Both handles become integers first. A missing or non-positive request is passed on as 0 together
// with the CPU count, and `octseg::resolve_worker_count` picks the final number. The binding's
// docstring describes the result as clamped to 1..n_jobs, so requested=None with n_jobs=8 on 16
// CPUs gives 8.
std::int64_t resolve_worker_count(nb::handle requested, nb::handle n_jobs) {
  const std::int64_t jobs = octseg_rt::int_arg(n_jobs, "n_jobs");
  std::int64_t req = requested.is_none() ? 0 : octseg_rt::int_arg(requested, "requested");
  // The CPU count is read through the module's `os` attribute only when the request will not be
  // used; a positive request passes 0 here.
  const std::int64_t cpus = req <= 0 ? octseg_rt::cpu_count_from(attr("os")) : 0;
  return static_cast<std::int64_t>(octseg::resolve_worker_count(
      static_cast<std::ptrdiff_t>(req), static_cast<std::ptrdiff_t>(jobs), static_cast<std::ptrdiff_t>(cpus)));
}

// Gathers the module's session helpers, resizer and logger into the hooks and leaves batching,
// threading and the serial retry to `octseg_rt::run_model`; only the integer arguments are
// converted here.
nb::object run_model_gpu(nb::handle session, nb::handle oct_data, nb::handle input_channels, nb::handle batch_size,
                         nb::handle downsample_level, nb::handle device_id, nb::handle number_of_workers) {
  (void)device_id;  // the device is the one the session was created for
  octseg_rt::InferenceHooks hooks;
  hooks.fixed_batch = attr("_session_fixed_batch");
  hooks.io_names = attr("_model_io_names");
  hooks.worker_count = attr("_resolve_worker_count");
  hooks.resize_3d = attr("utilsDP").attr("resize_3d");
  hooks.logger = attr("logger");
  // The format carries three %d fields: worker count, batch size, slice count.
  hooks.start_message = "GPU inference workers=%d batch_size=%d slices=%d";
  hooks.retry_message = "GPU thread-pool inference failed; retrying serially";
  return octseg_rt::run_model(
      hooks, session, oct_data, static_cast<int>(octseg_rt::int_arg(input_channels, "input_channels")),
      octseg_rt::int_arg(batch_size, "batch_size"),
      static_cast<int>(octseg_rt::int_arg(downsample_level, "downsample_level")), number_of_workers);
}

// Every argument is converted before any module attribute is looked up, so a bad `permute` or
// `crop_top` fails before the hooks are assembled. `crop_top` reaches `generate_curve` as a
// double.
nb::tuple generate_curve_gpu(nb::handle layer_seg_mat, nb::handle permute, nb::handle flip, nb::handle flatten_offset,
                             nb::handle flatten_baseline, nb::handle is_flatten, nb::handle crop_top) {
  const std::string perm = octseg_rt::str_arg(permute, "permute");
  const std::string fl = octseg_rt::str_arg(flip, "flip");
  const std::int64_t offset = octseg_rt::int_arg(flatten_offset, "flatten_offset");
  const std::int64_t baseline = octseg_rt::int_arg(flatten_baseline, "flatten_baseline");
  const std::int64_t top = octseg_rt::int_arg(crop_top, "crop_top");
  const bool flat = octseg_rt::truth(is_flatten);
  octseg_rt::CurveHooks hooks;
  hooks.keep_largest = attr("utilsDP").attr("keep_largest_component_3d");
  hooks.extract_primary = attr("extract_surfaces_cuda");
  // A lambda rather than a looked-up object, so the CPU module's function is resolved only if the
  // loader is actually called.
  hooks.load_fallback = []() { return nb::module_::import_(kNjitName).attr("extract_surfaces_numba"); };
  hooks.fit = attr("utils").attr("fit_surfaces");
  hooks.record_type = attr("DataDict");
  hooks.logger = attr("logger");
  hooks.keep_fluid_class = false;
  return octseg_rt::generate_curve(hooks, layer_seg_mat, perm, fl, nb::int_(offset), nb::int_(baseline), flat,
                                   static_cast<double>(top));
}

// Runs these steps in order: convert arguments; require CuPy and a CUDA session; take a contiguous
// 3-D copy; halve large volumes; scale to grey; cut the row band (automatic when crop_bottom is
// 0); infer; fit curves; and map the fluid mask back to the raw grid. The returned label volume
// stays on the cropped and possibly halved grid.
nb::tuple run_impl(nb::handle session, nb::handle input_volume_array, nb::handle input_channels, nb::handle permute,
                   nb::handle flip, nb::handle flatten_offset, nb::handle flatten_baseline, nb::handle is_flatten,
                   nb::handle crop_top, nb::handle crop_bottom, nb::handle batch_size, nb::handle number_of_workers) {
  // Arguments first: texts stay texts, numbers become integers.
  const std::int64_t channels = octseg_rt::int_arg(input_channels, "input_channels");
  const std::string perm = octseg_rt::str_arg(permute, "permute");
  const std::string fl = octseg_rt::str_arg(flip, "flip");
  const std::int64_t offset = octseg_rt::int_arg(flatten_offset, "flatten_offset");
  const std::int64_t baseline = octseg_rt::int_arg(flatten_baseline, "flatten_baseline");
  const bool flat = octseg_rt::truth(is_flatten);
  std::int64_t top = octseg_rt::int_arg(crop_top, "crop_top");
  std::int64_t bottom = octseg_rt::int_arg(crop_bottom, "crop_bottom");
  const std::int64_t batch = octseg_rt::int_arg(batch_size, "batch_size");
  // None passes through as None so `run_model_gpu` applies its own worker resolution; any other
  // value must convert to an integer here.
  nb::object workers = number_of_workers.is_none()
                           ? nb::none()
                           : nb::object(nb::int_(octseg_rt::int_arg(number_of_workers, "number_of_workers")));
  nb::object mod = self();
  nb::object dp = mod.attr("utilsDP");
  nb::object logger = mod.attr("logger");
  nb::module_ np = octseg_rt::np();

  // Both environment checks run before any array work, so a missing CuPy or a CPU-only session
  // fails before the volume is touched.
  mod.attr("_require_cupy")("run_retinal_layer_segmentation_gpu");
  if (!nb::cast<bool>(nb::bool_(mod.attr("_session_uses_cuda")(session))))
    throw nb::builtin_exception(nb::exception_type::runtime_error,
                                "run_retinal_layer_segmentation_gpu needs a CUDA ONNX session. Create it with "
                                "prefer_gpu=True (CUDAExecutionProvider).");
  nb::object device_id = mod.attr("_session_cuda_device_id")(session);

  // The number of dimensions is checked on the contiguous result, so any array-like that numpy
  // accepts can arrive here.
  nb::object work = np.attr("ascontiguousarray")(input_volume_array);
  if (octseg_rt::ndim_of(work) != 3)
    throw nb::value_error("input_volume_array must be a 3-D volume (frames, rows, columns)");
  const auto raw = octseg_rt::shape3(work);
  nb::tuple raw_size = nb::make_tuple(raw[0], raw[1], raw[2]);

  // Only frames and columns shrink, and only when both are at least 640. Rows are never resized,
  // so row bounds stay valid on `work`. For example, (801, 1024, 1000) becomes (400, 1024, 500)
  // under integer division, using nearest-neighbour order 0.
  const bool halved = raw[0] >= 640 && raw[2] >= 640;
  if (halved) {
    nb::list target;
    target.append(raw[0] / 2);
    target.append(raw[1]);
    target.append(raw[2] / 2);
    work = dp.attr("resize_3d")(work, target, "order"_a = 0);
  }
  work = dp.attr("mat2gray")(work);

  nb::object band;
  // A crop_bottom of 0 selects automatic cropping. The returned (top, bottom) then overwrites both
  // bounds, so any crop_top given by the caller is discarded in this branch.
  if (bottom == 0) {
    nb::object res =
        dp.attr("cropping_data_for_layerSegment")(work, "min_height"_a = 416, "is_flatten"_a = flat,
                                                  "flatten_baseline"_a = baseline, "flatten_offset"_a = offset);
    if (nb::len(res) != 2) throw nb::value_error("cropping_data_for_layerSegment must return (band, (top, bottom))");
    band = res[nb::int_(0)];
    nb::object tb = res[nb::int_(1)];
    if (nb::len(tb) != 2) throw nb::value_error("cropping_data_for_layerSegment must return (band, (top, bottom))");
    top = octseg_rt::int_arg(tb[nb::int_(0)], "top");
    bottom = octseg_rt::int_arg(tb[nb::int_(1)], "bottom");
  } else {
    const auto rows = static_cast<std::int64_t>(raw[1]);
    // The bounds are checked against the raw row count; halving keeps axis 1, so the same bounds
    // hold for `work`.
    if (!(0 <= top && top < bottom && bottom <= rows))
      throw nb::value_error(("crop bounds must satisfy 0 <= crop_top < crop_bottom <= rows (" + std::to_string(rows) +
                             "), got crop_top=" + std::to_string(top) + ", crop_bottom=" + std::to_string(bottom))
                                .c_str());
    nb::slice all{nb::none(), nb::none(), nb::none()};
    // Keeps rows top..bottom-1 of every frame and column through ordinary numpy slicing.
    band = work[nb::make_tuple(all, nb::slice(nb::int_(top), nb::int_(bottom), nb::none()), all)];
  }

  logger.attr("info")("Running GPU model inference on volume %s", band.attr("shape"));
  // Dispatched through the module attribute rather than the C++ function, so a replacement bound
  // on the module is the one that runs.
  nb::object labels = mod.attr("run_model_gpu")(session, band, "input_channels"_a = channels, "batch_size"_a = batch,
                                                "number_of_workers"_a = workers, "device_id"_a = device_id);
  logger.attr("info")("Generating layer boundaries (CUDA surface extract)...");
  // `top` is the band's first row in the full volume, passed as crop_top.
  nb::object gen = mod.attr("generate_curve_gpu")(labels, perm, fl, offset, baseline, flat, top);
  nb::object curve_dict = gen[nb::int_(0)];
  nb::object fluid = gen[nb::int_(1)];

  // This pads the band's fluid mask back to the full row count. For example, with 1024 raw rows,
  // top=300 and bottom=716, the pad is 300 rows above and 308 below: 300+416+308=1024.
  const std::int64_t rows_after = static_cast<std::int64_t>(raw[1]) - bottom;
  fluid = np.attr("pad")(fluid,
                         nb::make_tuple(nb::make_tuple(0, 0), nb::make_tuple(top, rows_after), nb::make_tuple(0, 0)));
  // The curves of a flattened volume are shifted back by the offset; so is the fluid mask.
  if (flat && offset != 0) fluid = dp.attr("roll_volume_inverse")(fluid, offset);
  // Set after padding and unflattening, and before any resizing, so `volume_size` always records
  // the raw input shape.
  curve_dict[nb::str("volume_size")] = raw_size;
  curve_dict[nb::str("flatten_offset")] = nb::int_(offset);
  // Padding has already restored rows to raw[1]. The resize here returns frames and columns to the
  // raw sizes. Order 0 keeps the mask's values from being blended.
  if (halved) {
    curve_dict = dp.attr("resize_curve_data")(curve_dict, raw_size);
    nb::list target;
    for (auto v : raw) target.append(v);
    fluid = dp.attr("resize_3d")(fluid, target, "order"_a = 0);
  }
  return nb::make_tuple(curve_dict, fluid, labels);
}

}  // namespace

NB_MODULE(brakkon, m) {
  m.doc() =
      "CUDA road of the retinal layer segmentation.\n\n"
      "The ONNX graph is exported with a batch size of one, so throughput comes from several inference\n"
      "calls in flight at once on the same session: worker threads share the session and call its run\n"
      "concurrently. A serial loop that synchronises with the device after every B-frame leaves the GPU\n"
      "idle and is not used. Surface extraction runs through the GPU array library (CuPy) when present,\n"
      "with a CPU fallback; the connected-component cleanup and the IRLS surface fitting run on the host.\n"
      "The entry needs a session on the CUDA execution provider.";
  // Bindings made at load; a missing component makes the import fail.
  m.attr("logging") = nb::module_::import_("logging");
  // Each import below runs at module load; `os` is kept for the CPU count in
  // `_resolve_worker_count`.
  m.attr("os") = nb::module_::import_("os");
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("ort") = nb::module_::import_("onnxruntime");
  m.attr("DataDict") = nb::module_::import_("korvex.utils.dataDict").attr("DataDict");
  m.attr("utilsDP") = nb::module_::import_("korvex.utils.utilsDataProcessing").attr("DataProcessing");
  nb::module_ njit = nb::module_::import_(kNjitName);
  m.attr("_require_cupy") = njit.attr("_require_cupy");
  m.attr("extract_surfaces_cuda") = njit.attr("extract_surfaces_cuda");
  m.attr("utils") = nb::module_::import_("korvex_ext_retinal_layer_segmentation.utils.utils");
  // The logger is named after the module path in kModuleName, so its configuration follows that
  // name.
  m.attr("logger") = m.attr("logging").attr("getLogger")(kModuleName);

  // `requested` accepts None, which the C++ function maps to automatic sizing.
  m.def("_resolve_worker_count", &resolve_worker_count, "requested"_a.none(), "n_jobs"_a,
        "Worker threads: `requested`, or all logical CPUs (4 when unknown) when absent or not positive; "
        "clamped to 1..n_jobs.");
  m.def(
      "_session_uses_cuda", [](nb::handle s) { return octseg_rt::session_uses_cuda(s); }, "session"_a,
      "Whether the session's providers include CUDAExecutionProvider.");
  m.def(
      "_session_cuda_device_id", [](nb::handle s) { return octseg_rt::session_cuda_device_id(s); }, "session"_a,
      "The CUDA device number of the session's CUDA provider options (0 when unknown).");
  m.def(
      "_model_io_names", [](nb::handle s) { return octseg_rt::model_io_names(s); }, "session"_a,
      "(name of the first input, name of the first output).");
  m.def(
      "_session_fixed_batch", [](nb::handle s) { return octseg_rt::session_fixed_batch(s); }, "session"_a,
      "The fixed leading dimension of the first input or output that has one, else None.");

  // `device_id` accepts None as well as integers, because the C++ function never reads it.
  m.def("run_model_gpu", &run_model_gpu, "session"_a, "oct_data"_a, "input_channels"_a = 3, "batch_size"_a = 1,
        "downsample_level"_a = 5, "device_id"_a.none() = 0, "number_of_workers"_a.none() = nb::none(),
        "Label volume (uint8, the input's shape) of an OCT volume scaled to 0..1: every B-frame goes to the\n"
        "network with its mirrored neighbours as channels; batches run on a pool of worker threads sharing\n"
        "the session, with one serial retry when the pool fails.");
  m.def("generate_curve_gpu", &generate_curve_gpu, "layer_seg_mat"_a, "permute"_a.none() = "0,1,2",
        "flip"_a.none() = "None", "flatten_offset"_a.none() = 0, "flatten_baseline"_a.none() = -1,
        "is_flatten"_a.none() = false, "crop_top"_a.none() = 0,
        "(curve dictionary, fluid mask, fitted surfaces 2..9) of a label volume.");
  // Binding `run_impl` under this name; it reaches inference and curve fitting through the module
  // attributes bound above.
  m.def("run_retinal_layer_segmentation_gpu_impl", &run_impl, "session"_a, "input_volume_array"_a,
        "input_channels"_a.none() = 3, "permute"_a.none() = "0,1,2", "flip"_a.none() = "None",
        "flatten_offset"_a.none() = 0, "flatten_baseline"_a.none() = -1, "is_flatten"_a.none() = false,
        "crop_top"_a.none() = 0, "crop_bottom"_a.none() = 0, "batch_size"_a = 1,
        "number_of_workers"_a.none() = nb::none(),
        "Whole CUDA segmentation road: (curve dictionary, fluid mask, label volume).");
}
