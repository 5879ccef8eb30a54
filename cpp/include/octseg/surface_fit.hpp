#pragma once
// Smooth, robust fitting of stacked boundary surfaces.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "octseg/view.hpp"

namespace octseg {

struct SurfaceFitParams {
  double lambda_x = 0.8;         // curvature penalty along A-scans (second differences)
  double lambda_y = 0.0;         // curvature penalty across frames
  double lambda_first_x = 0.03;  // slope penalty along A-scans (first differences)
  double lambda_first_y = 0.01;  // slope penalty across frames
  // Plateau artefacts: a run of A-scans displaced by a step up and a matching step
  // back (a piece of the boundary snapped to a neighbouring edge).
  double plateau_edge_threshold = 7.0;    // step size in robust noise units
  double plateau_min_jump = 2.0;          // smallest step in rows
  int plateau_min_width = 3;              // A-scans
  int plateau_max_width = 120;            // A-scans
  double plateau_amplitude_match = 0.35;  // |step in - step out| <= match * larger step
  double plateau_flatness_z = 1.5;        // robust spread inside <= z * noise ...
  double plateau_flatness_abs = 0.5;      // ... or <= this many rows
  double edge_to_flatness_ratio = 4.0;    // smaller step >= ratio * spread inside
  int plateau_dilation = 2;               // A-scans added on each side of a plateau
  // A plateau sits on a level course: over this many A-scans outside each step the
  // data moves by at most side_ratio * the smaller step (a cup floor between two
  // walls is no plateau).
  int plateau_side = 10;
  double plateau_side_ratio = 0.5;
  // Excursions: runs of at most excursion_max_width A-scans farther than
  // max(excursion_rows, excursion_z * noise) from the running median over
  // excursion_window A-scans (the curve leaves its course and comes back), entered
  // or left by a jump of at least max(excursion_jump_rows, excursion_jump_share *
  // the run's largest distance) between neighbouring A-scans. A smooth bump
  // (a druse, a small elevation) has no such jump and stays.
  int excursion_window = 31;
  double excursion_rows = 6.0;
  double excursion_z = 4.0;
  int excursion_max_width = 60;
  int excursion_dilation = 2;
  double excursion_jump_rows = 4.0;
  double excursion_jump_share = 0.4;
  bool enforce_order = true;  // surface k+1 >= surface k + min_gap
  double min_gap = 0.0;
  int robust_iterations = 2;  // reweighted refits after the first fit
  int cg_iterations = 300;    // conjugate-gradient iterations per solve
};

struct SurfaceFitDiagnostics {
  std::vector<std::int64_t> plateau_pixels;  // per surface: data points dropped as plateaus
  std::vector<std::int32_t> cg_iterations;   // per surface: iterations of the last solve
  std::vector<double> residual_scale;        // per surface: robust residual scale of the last refit
  std::vector<float> weights;                // final data weights, (frames, n, columns)
};

// Fits every surface s of `in` (frames, n, columns) with the minimiser of
//   sum w (z - d)^2 + lambda_x |Dxx z|^2 + lambda_y |Dyy z|^2
//                  + lambda_first_x |Dx z|^2 + lambda_first_y |Dy z|^2
// over the (frames x columns) grid, solved by Jacobi-preconditioned conjugate
// gradients. Along every A-scan line, plateau artefacts and then excursions are
// replaced by the straight line between the samples that bound them (a free
// bridge under the curvature penalty would overshoot between steep sides).
// Weights: 0 on non-finite data, else 1 for the first fit; each robust iteration
// recomputes them with Huber's function of the residual over its scale (1.4826
// MAD). Finally, with enforce_order, every surface is pushed down to at least the
// one above plus min_gap.
// Surfaces are fitted in parallel. `diag` may be null.
void fit_surfaces(const View3<const float>& in, const View3<float>& out, const SurfaceFitParams& p,
                  SurfaceFitDiagnostics* diag);

// Marks plateau artefacts of one line of data (length n, stride) into `mask`
// (1 = plateau, dilated). Returns the number of marked samples.
std::int64_t mark_plateaus(const float* d, std::ptrdiff_t n, std::ptrdiff_t stride, const SurfaceFitParams& p,
                           std::uint8_t* mask);

// Marks excursions of one line of finite data (length n, contiguous) into `mask`
// (1 = excursion, dilated). Returns the number of marked samples.
std::int64_t mark_excursions(const double* d, std::ptrdiff_t n, const SurfaceFitParams& p, std::uint8_t* mask);

}  // namespace octseg
