// Model utilities of the package: model loading, the network run of the
// workspace road, curve generation and surface fitting.
#include <nanobind/nanobind.h>

#include "layerseg_runtime.hpp"
#include "utils_display.hpp"
#include "utils_model.hpp"
#include "utils_workspace.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The same name as this module's import path, so its records appear under the package's own logger
// hierarchy.
constexpr const char* kLoggerName = "korvex_ext_retinal_layer_segmentation.utils.utils";

// This is imported on every call; after the first import Python returns the cached module, so
// later calls only look up the attribute.
nb::object host_processing() { return nb::module_::import_("korvex.utils.utilsDataProcessing").attr("DataProcessing"); }

// The hooks read logger and fit_surfaces through the imported module at call time, so reassigning
// those attributes from Python changes what runModel and generateCurve use.
nb::object this_module() { return nb::module_::import_("korvex_ext_retinal_layer_segmentation.utils.utils"); }

nb::object run_model(nb::handle session, nb::handle volume, nb::handle input_shape, nb::handle batch_size,
                     int downsample_level) {
  // The default is three channels, the frame with its neighbours. A missing input_shape, or None
  // as its third entry, keeps it.
  int channels = 3;
  if (!input_shape.is_none()) {
    // Only the third entry is read, but a shorter sequence is refused outright.
    if (nb::len(input_shape) < 3) throw nb::value_error("input_shape must be [rows, A-scans, channels]");
    nb::object c = input_shape[nb::int_(2)];
    if (!c.is_none()) channels = static_cast<int>(octseg_rt::int_arg(c, "input_shape[2]"));
  }
  if (channels < 1) throw nb::value_error("input_shape: channels must be >= 1");
  // When batch_size is None the batch size is 4; otherwise it is converted and checked as an
  // integer.
  const std::int64_t bs = batch_size.is_none() ? 4 : octseg_rt::int_arg(batch_size, "batch_size");
  nb::object mod = this_module();
  octseg_rt::InferenceHooks hooks;
  // Each hook is a Python callable, so the shared runtime calls back into these C++ helpers
  // through the same interface a Python caller would use.
  hooks.fixed_batch =
      nb::cpp_function([](nb::handle s) { return octseg_rt::session_fixed_batch(s); }, nb::arg("session"));
  hooks.io_names = nb::cpp_function([](nb::handle s) { return octseg_rt::model_io_names(s); }, nb::arg("session"));
  // The CPU session spreads every run over all cores itself: one call at a time.
  hooks.worker_count =
      nb::cpp_function([](nb::handle, nb::handle) { return 1; }, nb::arg("requested").none(), nb::arg("n_jobs"));
  hooks.resize_3d = host_processing().attr("resize_3d");
  hooks.logger = mod.attr("logger");
  hooks.start_message = "Inference workers=%d batch_size=%d slices=%d";
  hooks.retry_message = "Inference failed; retrying serially";
  // The final argument is passed as None.
  return octseg_rt::run_model(hooks, session, volume, channels, bs, downsample_level, nb::none());
}

nb::tuple generate_curve(nb::handle seg, nb::handle permute, nb::handle flip, nb::handle flatten_offset,
                         nb::handle flatten_baseline, nb::handle is_flatten, nb::handle top) {
  const std::string perm = octseg_rt::str_arg(permute, "permute");
  const std::string fl = octseg_rt::str_arg(flip, "flip");
  nb::module_ np = octseg_rt::np();
  // The offset is an integer or an array broadcastable to (frames, A-scans).
  nb::object offset = nb::borrow(flatten_offset);
  // A None offset is treated as 0, that is, no flattening shift.
  if (offset.is_none()) offset = nb::int_(0);
  // The crop top must be an integer; it is passed on as a double row offset.
  const double crop_top = static_cast<double>(octseg_rt::int_arg(top, "top"));
  nb::object mod = this_module();
  octseg_rt::CurveHooks hooks;
  hooks.keep_largest = host_processing().attr("keep_largest_component_3d");
  // With no primary extractor set, only the fallback is used. It imports the CPU surface kernel of
  // njit_helper lazily, so importing this module does not load it.
  hooks.extract_primary = nb::none();
  hooks.load_fallback = []() {
    return nb::module_::import_("korvex_ext_retinal_layer_segmentation.utils.njit_helper")
        .attr("extract_surfaces_numba");
  };
  hooks.fit = mod.attr("fit_surfaces");
  hooks.record_type = nb::module_::import_("korvex.utils.dataDict").attr("DataDict");
  hooks.logger = mod.attr("logger");
  // The fluid class is kept; the generateCurve docstring says fluid labels 1 and 2 are returned.
  hooks.keep_fluid_class = true;
  return octseg_rt::generate_curve(hooks, seg, perm, fl, offset, flatten_baseline, octseg_rt::truth(is_flatten),
                                   crop_top);
}

}  // namespace

NB_MODULE(utils, m) {
  m.doc() = "Model utilities of the retinal layer segmentation toolbox";
  // Set before the helper modules register their functions, and read back through this_module by
  // the hooks above.
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(kLoggerName);
  utils_model::register_model_loading(m);
  utils_workspace::register_workspace_kernels(m);
  utils_display::register_display(m);

  m.def(
      "fit_surfaces",
      [](nb::handle surfaces, double lambda_x, double lambda_y, double lambda_first_x, double lambda_first_y,
         double plateau_edge_threshold, double plateau_min_jump, int plateau_min_width, int plateau_max_width,
         double plateau_amplitude_match, double plateau_flatness_z, double plateau_flatness_abs,
         double edge_to_flatness_ratio, int plateau_dilation, bool enforce_order, double min_gap, int robust_iterations,
         int cg_iterations, bool return_diagnostics) {
        // Every check runs before the fit starts: negative weights, an empty or inverted width
        // range and negative counts are refused. For example, widths 3..120 pass, while widths
        // 0..5 or 10..3 raise ValueError.
        if (lambda_x < 0 || lambda_y < 0 || lambda_first_x < 0 || lambda_first_y < 0)
          throw nb::value_error("fit_surfaces: smoothness weights must be >= 0");
        if (plateau_min_width < 1 || plateau_max_width < plateau_min_width)
          throw nb::value_error("fit_surfaces: need 1 <= plateau_min_width <= plateau_max_width");
        if (plateau_dilation < 0 || robust_iterations < 0 || cg_iterations < 0)
          throw nb::value_error("fit_surfaces: plateau_dilation, robust_iterations and cg_iterations must be >= 0");
        // The checked values are copied field by field into the engine's parameter struct;
        // return_diagnostics is passed separately.
        octseg::SurfaceFitParams p;
        p.lambda_x = lambda_x;
        p.lambda_y = lambda_y;
        p.lambda_first_x = lambda_first_x;
        p.lambda_first_y = lambda_first_y;
        p.plateau_edge_threshold = plateau_edge_threshold;
        p.plateau_min_jump = plateau_min_jump;
        p.plateau_min_width = plateau_min_width;
        p.plateau_max_width = plateau_max_width;
        p.plateau_amplitude_match = plateau_amplitude_match;
        p.plateau_flatness_z = plateau_flatness_z;
        p.plateau_flatness_abs = plateau_flatness_abs;
        p.edge_to_flatness_ratio = edge_to_flatness_ratio;
        p.plateau_dilation = plateau_dilation;
        p.enforce_order = enforce_order;
        p.min_gap = min_gap;
        p.robust_iterations = robust_iterations;
        p.cg_iterations = cg_iterations;
        return octseg_rt::fit_surfaces(surfaces, p, return_diagnostics);
      },
      "surfaces"_a, nb::kw_only(), "lambda_x"_a = 0.8, "lambda_y"_a = 0.0, "lambda_first_x"_a = 0.03,
      "lambda_first_y"_a = 0.01, "plateau_edge_threshold"_a = 7.0, "plateau_min_jump"_a = 2.0,
      "plateau_min_width"_a = 3, "plateau_max_width"_a = 120, "plateau_amplitude_match"_a = 0.35,
      "plateau_flatness_z"_a = 1.5, "plateau_flatness_abs"_a = 0.5, "edge_to_flatness_ratio"_a = 4.0,
      "plateau_dilation"_a = 2, "enforce_order"_a = true, "min_gap"_a = 0.0, "robust_iterations"_a = 2,
      "cg_iterations"_a = 300, "return_diagnostics"_a = false,
      "Smooth robust fit of boundary surfaces (frames, surfaces, A-scans).\n\n"
      "Each surface minimises  sum w (z - d)^2 + lambda_x |Dxx z|^2 + lambda_y |Dyy z|^2\n"
      "+ lambda_first_x |Dx z|^2 + lambda_first_y |Dy z|^2  over the frames x A-scans grid (x: along\n"
      "A-scans, y: across frames), solved by preconditioned conjugate gradients (cg_iterations).\n"
      "Plateau artefacts (a run of plateau_min_width..plateau_max_width A-scans displaced by a step of\n"
      "at least max(plateau_min_jump, plateau_edge_threshold * noise) and a matching step back, flat\n"
      "inside) get weight 0, dilated by plateau_dilation; robust_iterations Huber refits follow.\n"
      "With enforce_order each surface lies at least min_gap below the one above.\n"
      "return_diagnostics adds a dict (plateau_pixels, cg_iterations, residual_scale, weights).");

  // The sparse model is selected only by passing input_shape with 1 as its third entry; the
  // default uses three channels and batches of 4.
  m.def("runModel", &run_model, "session"_a, "volume"_a, "input_shape"_a.none() = nb::none(),
        "batch_size"_a.none() = nb::none(), "downsample_level"_a = 5,
        "Segments a volume scaled to 0..1 (frames, rows, A-scans): every B-frame goes to the network with\n"
        "its neighbours as channels (input_shape[2]: 3, or 1 for the sparse model); returns the uint8\n"
        "label volume of the input's shape.");

  // The defaults mean no permutation and no flip, and flattening is off with offset 0 and baseline
  // -1.
  m.def("generateCurve", &generate_curve, "layerSegMat"_a, "permute"_a = "0,1,2", "flip"_a = "None",
        "flatten_offset"_a.none() = 0, "flatten_baseline"_a.none() = -1, "is_flatten"_a.none() = false, "top"_a = 0,
        "Curves of a label volume from runModel: (curve dictionary, fluid labels of the cropped rows\n"
        "(1 and 2, else 0), fitted surfaces 2..9). Curves are rows of the uncropped volume (+ top), minus\n"
        "the flattening offset (an integer or a frames x A-scans array) when is_flatten.");
}
