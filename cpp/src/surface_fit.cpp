/*
 * Fits one smooth surface per index s of an F x S x C stack of boundary heights, treating each
 * surface as an F x C grid of frames by columns. On each frame's line, plateaus (flat runs
 * displaced by a pair of opposite steps) and then abrupt excursions from a running median are
 * marked and replaced by straight-line bridges. Non-finite samples become zero-weight gaps. A
 * weighted least-squares fit with first- and second-difference penalties along both axes is solved
 * by Jacobi-preconditioned conjugate gradients, then re-solved with Huber weights. Optionally,
 * each surface is then raised to at least min_gap above the one before.
 */
#include "octseg/surface_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace octseg {

namespace {

// Returns the upper median and reorders v in place; callers pass copies or scratch vectors. It
// takes the element at size/2 after partial sorting, so {1,2,3,4} gives 3. An empty vector gives
// 0.
double median_of(std::vector<double>& v) {
  if (v.empty()) return 0.0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// The quadratic form of the fit on an F x C grid.
struct FitOperator {
  std::ptrdiff_t F, C;
  // A reference, so the operator reads the caller's current weights; the vector must outlive the
  // operator and hold F*C entries.
  const std::vector<double>& w;
  // Penalty weights: lxx and lyy apply to squared second differences along columns and along
  // frames, lx and ly to squared first differences. A zero or negative value disables that term.
  double lxx, lyy, lx, ly;

  // Computes y = W z + lambda * D^T D z summed over the enabled difference operators D. This is
  // the matrix of the normal equations for minimising sum w(z-d)^2 plus the penalties. Each
  // stencil value t is scattered back with the stencil's own coefficients, which applies D^T. y
  // must already hold F*C entries.
  void apply(const std::vector<double>& z, std::vector<double>& y) const {
    const std::ptrdiff_t N = F * C;
    for (std::ptrdiff_t i = 0; i < N; ++i)
      y[static_cast<std::size_t>(i)] = w[static_cast<std::size_t>(i)] * z[static_cast<std::size_t>(i)];
    const double* zp = z.data();
    double* yp = y.data();
    for (std::ptrdiff_t f = 0; f < F; ++f) {
      const double* zr = zp + f * C;
      double* yr = yp + f * C;
      if (lxx > 0.0) {
        for (std::ptrdiff_t c = 1; c + 1 < C; ++c) {
          const double t = lxx * (zr[c - 1] - 2.0 * zr[c] + zr[c + 1]);
          yr[c - 1] += t;
          yr[c] -= 2.0 * t;
          yr[c + 1] += t;
        }
      }
      if (lx > 0.0) {
        for (std::ptrdiff_t c = 0; c + 1 < C; ++c) {
          const double t = lx * (zr[c + 1] - zr[c]);
          yr[c + 1] += t;
          yr[c] -= t;
        }
      }
    }
    // Frames are consecutive blocks of length C in z, so stencils along the frame axis step by C.
    if (lyy > 0.0) {
      for (std::ptrdiff_t f = 1; f + 1 < F; ++f) {
        const double *a = zp + (f - 1) * C, *b = zp + f * C, *d = zp + (f + 1) * C;
        double *ya = yp + (f - 1) * C, *yb = yp + f * C, *yd = yp + (f + 1) * C;
        for (std::ptrdiff_t c = 0; c < C; ++c) {
          const double t = lyy * (a[c] - 2.0 * b[c] + d[c]);
          ya[c] += t;
          yb[c] -= 2.0 * t;
          yd[c] += t;
        }
      }
    }
    if (ly > 0.0) {
      for (std::ptrdiff_t f = 0; f + 1 < F; ++f) {
        const double *a = zp + f * C, *b = zp + (f + 1) * C;
        double *ya = yp + f * C, *yb = yp + (f + 1) * C;
        for (std::ptrdiff_t c = 0; c < C; ++c) {
          const double t = ly * (b[c] - a[c]);
          yb[c] += t;
          ya[c] -= t;
        }
      }
    }
  }

  // Diagonal of the operator (Jacobi preconditioner).
  void diagonal(std::vector<double>& dg) const {
    // Diagonal of D^T D for second differences: the stencil centred at i contributes 4 (from -2
    // squared) and each neighbouring stencil contributes 1. For example, interior index 5 of n =
    // 10 gives 6, index 1 gives 5 and index 0 gives 1.
    auto second = [](std::ptrdiff_t i, std::ptrdiff_t n) {
      double s = 0.0;  // stencils centred at i-1, i, i+1 that fit in [1, n-2]
      if (i - 1 >= 1 && i - 1 <= n - 2) s += 1.0;
      if (i >= 1 && i <= n - 2) s += 4.0;
      if (i + 1 >= 1 && i + 1 <= n - 2) s += 1.0;
      return s;
    };
    // Diagonal of D^T D for first differences, i.e. the number of neighbouring pairs containing i:
    // 1 at an end, 2 inside, 0 when n is 1.
    auto first = [](std::ptrdiff_t i, std::ptrdiff_t n) { return static_cast<double>((i > 0) + (i + 1 < n)); };
    for (std::ptrdiff_t f = 0; f < F; ++f)
      for (std::ptrdiff_t c = 0; c < C; ++c) {
        const auto i = static_cast<std::size_t>(f * C + c);
        dg[i] = w[i] + lxx * second(c, C) + lx * first(c, C) + lyy * second(f, F) + ly * first(f, F);
        // Also catches NaN. Without it, a zero-weight gap with every penalty off would make the
        // preconditioner divide by zero.
        if (!(dg[i] > 1e-12)) dg[i] = 1e-12;
      }
  }
};

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
}

// Preconditioned conjugate gradients for A x = b, x holds the start; returns iterations.
int solve_cg(const FitOperator& A, const std::vector<double>& b, std::vector<double>& x, int max_iter) {
  const std::size_t N = b.size();
  std::vector<double> dg(N), r(N), z(N), p(N), Ap(N);
  A.diagonal(dg);
  A.apply(x, Ap);
  for (std::size_t i = 0; i < N; ++i) r[i] = b[i] - Ap[i];
  const double bnorm = std::sqrt(dot(b, b));
  // Stops once the residual norm falls to 1e-7 of |b|, or to 1e-7 absolute when b is zero.
  const double tol = 1e-7 * (bnorm > 0.0 ? bnorm : 1.0);
  for (std::size_t i = 0; i < N; ++i) z[i] = r[i] / dg[i];
  p = z;
  double rz = dot(r, z);
  int it = 0;
  for (; it < max_iter; ++it) {
    if (std::sqrt(dot(r, r)) <= tol) break;
    A.apply(p, Ap);
    const double pAp = dot(p, Ap);
    // A non-positive or NaN curvature along p ends the iteration, leaving x as it stands.
    if (!(pAp > 0.0)) break;
    const double alpha = rz / pAp;
    for (std::size_t i = 0; i < N; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * Ap[i];
    }
    for (std::size_t i = 0; i < N; ++i) z[i] = r[i] / dg[i];
    const double rz_new = dot(r, z);
    // The beta here comes from the ratio of successive preconditioned residual products, which
    // keeps the new direction conjugate to the earlier ones.
    const double beta = rz_new / rz;
    rz = rz_new;
    for (std::size_t i = 0; i < N; ++i) p[i] = z[i] + beta * p[i];
  }
  // Counts completed updates; the count is 0 if the start already meets the tolerance or max_iter
  // is 0.
  return it;
}

}  // namespace

// Marks displaced flat runs in mask (same stride as d). A run is accepted only if it lies between
// a pair of opposite, similar-sized steps at most plateau_max_width apart, is flat inside and
// level at both ends, is shifted from both neighbours, and is bordered by a level course. Each
// accepted run, widened by plateau_dilation, is set to 1, and the return counts newly set samples.
// Lines shorter than 3 samples are left alone.
std::int64_t mark_plateaus(const float* d, std::ptrdiff_t n, std::ptrdiff_t stride, const SurfaceFitParams& p,
                           std::uint8_t* mask) {
  if (n < 3) return 0;
  auto at = [&](std::ptrdiff_t i) { return static_cast<double>(d[i * stride]); };
  std::vector<double> g(static_cast<std::size_t>(n - 1));
  for (std::ptrdiff_t i = 0; i + 1 < n; ++i) {
    const double a = at(i), b = at(i + 1);
    // A step touching a non-finite sample counts as 0, so gaps never open or close a run.
    g[static_cast<std::size_t>(i)] = (std::isfinite(a) && std::isfinite(b)) ? b - a : 0.0;
  }
  // Robust noise of the steps: 1.4826 * MAD.
  std::vector<double> tmp(g);
  const double med = median_of(tmp);
  for (auto& v : tmp) v = std::fabs(v - med);
  // The 0.1 floor keeps a perfectly smooth line (MAD 0) from shrinking the edge and flatness
  // thresholds to nothing.
  const double sigma = std::max(1.4826 * median_of(tmp), 0.1);
  const double thr = std::max(p.plateau_min_jump, p.plateau_edge_threshold * sigma);
  const double flat_thr = std::max(p.plateau_flatness_z * sigma, p.plateau_flatness_abs);

  std::vector<std::ptrdiff_t> edges;
  // Edge indices are pushed in ascending order, which the pairing loop below relies on to stop
  // early.
  for (std::ptrdiff_t i = 0; i + 1 < n; ++i)
    if (std::fabs(g[static_cast<std::size_t>(i)]) >= thr) edges.push_back(i);

  // Median of the finite samples k-1..k+1 inside lo..hi (NaN if none): single spikes
  // next to a run must not decide whether it is one.
  auto med3 = [&](std::ptrdiff_t k, std::ptrdiff_t lo, std::ptrdiff_t hi) {
    double v[3];
    int m = 0;
    for (std::ptrdiff_t q = std::max(k - 1, lo); q <= std::min(k + 1, hi); ++q)
      if (std::isfinite(at(q))) v[m++] = at(q);
    if (m == 0) return std::numeric_limits<double>::quiet_NaN();
    std::sort(v, v + m);
    // Two finite samples give their mean, one gives itself and three give the middle value; for
    // example, {5, NaN, 9} gives 7.
    return m == 2 ? 0.5 * (v[0] + v[1]) : v[m / 2];
  };

  // The course outside the displaced run i+1..j must be level: a step that ends a
  // wall (the floor of a cup, a fovea) is anatomy, not a snapped piece of boundary.
  auto level_outside = [&](std::ptrdiff_t i, std::ptrdiff_t j, double step) {
    // A plateau_side of 0 or less turns this check off.
    if (p.plateau_side <= 0) return true;
    const double lim = p.plateau_side_ratio * step;
    const std::ptrdiff_t a = std::max<std::ptrdiff_t>(0, i - p.plateau_side);
    const std::ptrdiff_t b = std::min<std::ptrdiff_t>(n - 1, j + 1 + p.plateau_side);
    // left compares the level just before the run with the level plateau_side samples further
    // left; right does the same after the run. A side with no finite samples yields NaN and
    // passes.
    const double left = med3(i - 1, 0, i) - med3(a, 0, i);
    const double right = med3(b, j + 1, n - 1) - med3(j + 2, j + 1, n - 1);
    if (std::isfinite(left) && std::fabs(left) > lim) return false;
    if (std::isfinite(right) && std::fabs(right) > lim) return false;
    return true;
  };

  std::int64_t marked = 0;
  std::size_t e = 0;
  while (e < edges.size()) {
    const std::ptrdiff_t i = edges[e];
    const double gi = g[static_cast<std::size_t>(i)];
    bool found = false;
    for (std::size_t q = e + 1; q < edges.size(); ++q) {
      const std::ptrdiff_t j = edges[q];
      const std::ptrdiff_t width = j - i;  // samples i+1 .. j are displaced
      // Edges are ascending, so once one edge is too far away, every later one is too.
      if (width > p.plateau_max_width) break;
      if (width < p.plateau_min_width) continue;
      const double gj = g[static_cast<std::size_t>(j)];
      // The steps into and out of the run must have opposite signs.
      if ((gi > 0.0) == (gj > 0.0)) continue;
      const double ai = std::fabs(gi), aj = std::fabs(gj);
      // Amplitudes must agree within plateau_amplitude_match of the larger one: with 0.3, steps of
      // 10 and 8 differ by 2, which is within 3, so they pass.
      if (std::fabs(ai - aj) > p.plateau_amplitude_match * std::max(ai, aj)) continue;
      // Flatness of the displaced run: robust spread (1.4826 MAD), so isolated
      // spikes inside the run do not hide it.
      std::vector<double> run;
      run.reserve(static_cast<std::size_t>(width));
      for (std::ptrdiff_t k = i + 1; k <= j; ++k) {
        const double v = at(k);
        if (std::isfinite(v)) run.push_back(v);
      }
      if (run.empty()) continue;
      const double centre = median_of(run);
      for (auto& v : run) v = std::fabs(v - centre);
      const double spread = 1.4826 * median_of(run);
      if (spread > flat_thr) continue;
      // Both steps must also clearly exceed the run's own scatter.
      if (std::min(ai, aj) < p.edge_to_flatness_ratio * spread) continue;
      // Both ends of the run sit on its level: the steps in and out bound one flat
      // piece, not a wall that leads down to a floor and up again.
      const double end_tol = std::max(2.0 * flat_thr, p.plateau_amplitude_match * std::min(ai, aj));
      // first looks at samples i+1..i+3 and last at samples j-2..j, both clipped to the run.
      const double first = med3(i + 2, i + 1, j), last = med3(j - 1, i + 1, j);
      if ((std::isfinite(first) && std::fabs(first - centre) > end_tol) ||
          (std::isfinite(last) && std::fabs(last - centre) > end_tol))
        continue;
      // The run is displaced from the course on both sides (two spikes around an
      // undisturbed piece also give a pair of opposite steps).
      const double shift = (1.0 - p.plateau_amplitude_match) * std::min(ai, aj);
      // before uses samples i-2..i and after uses j+1..j+3, each clipped to its own side of the
      // run.
      const double before = med3(i - 1, 0, i), after = med3(j + 2, j + 1, n - 1);
      if ((std::isfinite(before) && std::fabs(centre - before) < shift) ||
          (std::isfinite(after) && std::fabs(centre - after) < shift))
        continue;
      if (!level_outside(i, j, std::min(ai, aj))) continue;
      // Marks i+1..j widened by plateau_dilation on each side and clipped to the line; samples
      // already set are not counted again.
      const std::ptrdiff_t b = std::max<std::ptrdiff_t>(0, i + 1 - p.plateau_dilation);
      const std::ptrdiff_t en = std::min<std::ptrdiff_t>(n - 1, j + p.plateau_dilation);
      for (std::ptrdiff_t k = b; k <= en; ++k) {
        if (!mask[k * stride]) ++marked;
        mask[k * stride] = 1;
      }
      // Resumes after the closing edge, so j cannot also open the next run.
      e = q + 1;
      found = true;
      break;
    }
    if (!found) ++e;
  }
  return marked;
}

// Marks short, abrupt departures from a running median in a line of n contiguous samples and
// returns the number of samples newly set in mask. A line shorter than 3, a window under 3 or a
// non-positive maximum width marks nothing.
std::int64_t mark_excursions(const double* d, std::ptrdiff_t n, const SurfaceFitParams& p, std::uint8_t* mask) {
  if (n < 3 || p.excursion_window < 3 || p.excursion_max_width <= 0) return 0;
  // The window spans 2*half+1 samples, so an even excursion_window of 4 uses 5.
  const std::ptrdiff_t half = p.excursion_window / 2;
  // Running median over the window (ends repeated), kept as a sorted window that
  // drops the sample leaving and takes the one entering at every step.
  auto sample = [&](std::ptrdiff_t k) { return d[std::clamp<std::ptrdiff_t>(k, 0, n - 1)]; };
  std::vector<double> r(static_cast<std::size_t>(n)), win;
  win.reserve(static_cast<std::size_t>(2 * half + 1));
  // Initial window for i = 0 with the ends clamped: with half = 2 it holds d[0], d[0], d[0], d[1],
  // d[2].
  for (std::ptrdiff_t k = -half; k <= half; ++k) win.push_back(sample(k));
  std::sort(win.begin(), win.end());
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (i > 0) {
      // Removes one copy of the sample that left; lower_bound lands on an equal value, so
      // duplicates only lose one copy.
      win.erase(std::lower_bound(win.begin(), win.end(), sample(i - half - 1)));
      const double in = sample(i + half);
      win.insert(std::upper_bound(win.begin(), win.end(), in), in);
    }
    // win[half] is the middle of the sorted window, i.e. the running median; r holds the residuals
    // from it.
    r[static_cast<std::size_t>(i)] = d[i] - win[static_cast<std::size_t>(half)];
  }
  std::vector<double> tmp(r);
  const double med = median_of(tmp);
  for (auto& v : tmp) v = std::fabs(v - med);
  // The 0.5 floor keeps a very smooth line from flagging small wiggles.
  const double sigma = std::max(1.4826 * median_of(tmp), 0.5);
  const double thr = std::max(p.excursion_rows, p.excursion_z * sigma);
  std::vector<std::uint8_t> far(static_cast<std::size_t>(n), 0);
  for (std::ptrdiff_t i = 0; i < n; ++i)
    far[static_cast<std::size_t>(i)] = std::fabs(r[static_cast<std::size_t>(i)]) > thr;
  std::int64_t marked = 0;
  for (std::ptrdiff_t i = 0; i < n;) {
    if (!far[static_cast<std::size_t>(i)]) {
      ++i;
      continue;
    }
    std::ptrdiff_t j = i;
    while (j + 1 < n && far[static_cast<std::size_t>(j + 1)]) ++j;
    double peak = 0.0, jump = 0.0;
    for (std::ptrdiff_t k = i; k <= j; ++k) peak = std::max(peak, std::fabs(r[static_cast<std::size_t>(k)]));
    const std::ptrdiff_t ja = std::max<std::ptrdiff_t>(1, i - p.excursion_dilation);
    const std::ptrdiff_t jb = std::min<std::ptrdiff_t>(n - 1, j + 1 + p.excursion_dilation);
    // jump is the largest neighbour step within excursion_dilation samples around the run. A slow
    // drift away from the median has no such step and is left unmarked.
    for (std::ptrdiff_t k = ja; k <= jb; ++k) jump = std::max(jump, std::fabs(d[k] - d[k - 1]));
    const bool abrupt = jump >= std::max(p.excursion_jump_rows, p.excursion_jump_share * peak);
    if (abrupt && j - i + 1 <= p.excursion_max_width) {  // longer runs are a course of their own
      const std::ptrdiff_t a = std::max<std::ptrdiff_t>(0, i - p.excursion_dilation);
      const std::ptrdiff_t b = std::min<std::ptrdiff_t>(n - 1, j + p.excursion_dilation);
      for (std::ptrdiff_t k = a; k <= b; ++k) {
        if (!mask[k]) ++marked;
        mask[k] = 1;
      }
    }
    i = j + 1;
  }
  return marked;
}

namespace {

// Replaces the marked finite-or-not samples of a line by the straight line between
// the nearest unmarked finite samples (constant beyond the first and last).
void bridge_marked(std::vector<double>& d, const std::uint8_t* mask, std::ptrdiff_t n) {
  // prev is the last good index seen, or -1 before the first.
  std::ptrdiff_t prev = -1;
  // i runs up to n so that marked samples after the last good one are filled as well.
  for (std::ptrdiff_t i = 0; i <= n; ++i) {
    const bool good = i < n && !mask[i] && std::isfinite(d[static_cast<std::size_t>(i)]);
    if (i < n && !good) continue;
    // samples prev+1 .. i-1 lie between two good ones (or an end)
    for (std::ptrdiff_t k = prev + 1; k < i; ++k) {
      if (!mask[k]) continue;  // a non-finite sample outside the masks stays a gap
      double v;
      // If the line has no good sample at all, nothing is changed.
      if (prev < 0 && i >= n) {
        continue;
      } else if (prev < 0) {
        v = d[static_cast<std::size_t>(i)];
      } else if (i >= n) {
        v = d[static_cast<std::size_t>(prev)];
      } else {
        // Linear blend: with prev = 2 holding 10 and i = 6 holding 18, k = 4 gives t = 0.5 and a
        // value of 14.
        const double t = static_cast<double>(k - prev) / static_cast<double>(i - prev);
        v = d[static_cast<std::size_t>(prev)] +
            t * (d[static_cast<std::size_t>(i)] - d[static_cast<std::size_t>(prev)]);
      }
      d[static_cast<std::size_t>(k)] = v;
    }
    prev = i;
  }
}

}  // namespace

// Reads in(f, s, c) as the height of surface s at frame f and column c, and writes the fitted
// heights to out in the same layout. If diag is given, it receives per-surface plateau counts, the
// last CG iteration count, the last residual scale and the final weight of every sample.
void fit_surfaces(const View3<const float>& in, const View3<float>& out, const SurfaceFitParams& p,
                  SurfaceFitDiagnostics* diag) {
  const std::ptrdiff_t F = in.shape[0], S = in.shape[1], C = in.shape[2];
  const std::ptrdiff_t N = F * C;
  if (diag) {
    diag->plateau_pixels.assign(static_cast<std::size_t>(S), 0);
    diag->cg_iterations.assign(static_cast<std::size_t>(S), 0);
    diag->residual_scale.assign(static_cast<std::size_t>(S), 0.0);
    diag->weights.assign(static_cast<std::size_t>(F * S * C), 0.0f);
  }
  // Diagnostics are sized even when there is nothing to fit.
  if (N == 0 || S == 0) return;

#pragma omp parallel for schedule(dynamic, 1)
  // Surfaces are fitted independently with per-iteration buffers, and each iteration writes only
  // its own slice of out and diag.
  for (std::ptrdiff_t s = 0; s < S; ++s) {
    std::vector<double> d(static_cast<std::size_t>(N)), base(static_cast<std::size_t>(N)),
        w(static_cast<std::size_t>(N));
    std::vector<std::uint8_t> plateau(static_cast<std::size_t>(N), 0), excursion(static_cast<std::size_t>(C));
    std::vector<float> line(static_cast<std::size_t>(C));
    std::vector<double> ld(static_cast<std::size_t>(C)), filled(static_cast<std::size_t>(C));
    std::vector<std::uint8_t> gap(static_cast<std::size_t>(C));
    std::int64_t nplat = 0, nvalid = 0;
    for (std::ptrdiff_t f = 0; f < F; ++f) {
      for (std::ptrdiff_t c = 0; c < C; ++c) line[static_cast<std::size_t>(c)] = in(f, s, c);
      std::uint8_t* pm = plateau.data() + f * C;
      // Plateaus are found on the raw float line and then bridged in the double copy.
      nplat += mark_plateaus(line.data(), C, 1, p, pm);
      for (std::ptrdiff_t c = 0; c < C; ++c) ld[static_cast<std::size_t>(c)] = line[static_cast<std::size_t>(c)];
      bridge_marked(ld, pm, C);
      // Excursions on the line with its gaps bridged (they only steer the median).
      bool any_finite = false;
      for (std::ptrdiff_t c = 0; c < C; ++c) {
        gap[static_cast<std::size_t>(c)] = !std::isfinite(ld[static_cast<std::size_t>(c)]);
        any_finite = any_finite || !gap[static_cast<std::size_t>(c)];
      }
      // A line with no finite sample is left as all gaps.
      if (any_finite) {
        filled = ld;
        bridge_marked(filled, gap.data(), C);
        std::fill(excursion.begin(), excursion.end(), std::uint8_t{0});
        if (mark_excursions(filled.data(), C, p, excursion.data()) > 0) {
          for (std::ptrdiff_t c = 0; c < C; ++c)
            if (gap[static_cast<std::size_t>(c)]) excursion[static_cast<std::size_t>(c)] = 0;  // gaps stay gaps
          // Excursions are bridged in ld, whose gaps are still NaN, so their interpolation ends at
          // real unmarked samples rather than at bridged gaps.
          bridge_marked(ld, excursion.data(), C);
        }
      }
      for (std::ptrdiff_t c = 0; c < C; ++c) {
        const auto i = static_cast<std::size_t>(f * C + c);
        const double v = ld[static_cast<std::size_t>(c)];
        const bool ok = std::isfinite(v);
        // Remaining non-finite samples enter the fit as zeros with zero weight, so only the
        // smoothness terms decide their values.
        d[i] = ok ? v : 0.0;
        base[i] = ok ? 1.0 : 0.0;
        nvalid += ok;
      }
    }
    // z starts from the data, and each later solve starts from the previous solution.
    std::vector<double> z(d);
    int iters = 0;
    double scale = 0.0;
    if (nvalid > 0) {
      w = base;
      std::vector<double> b(static_cast<std::size_t>(N));
      auto solve = [&]() {
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = w[i] * d[i];
        const FitOperator A{F, C, w, p.lambda_x, p.lambda_y, p.lambda_first_x, p.lambda_first_y};
        // iters keeps only the count from the last solve.
        iters = solve_cg(A, b, z, std::max(0, p.cg_iterations));
      };
      solve();
      std::vector<double> res;
      for (int it = 0; it < p.robust_iterations; ++it) {
        res.clear();
        for (std::size_t i = 0; i < z.size(); ++i)
          if (base[i] >= 1.0) res.push_back(std::fabs(d[i] - z[i]));
        if (res.empty()) break;
        // scale is 1.4826 times the median absolute residual over valid samples, with a minimum of
        // 0.5.
        scale = std::max(1.4826 * median_of(res), 0.5);
        constexpr double k = 1.345;
        for (std::size_t i = 0; i < z.size(); ++i) {
          if (base[i] < 1.0) {
            w[i] = base[i];
            continue;
          }
          const double u = std::fabs(d[i] - z[i]) / scale;
          // Huber weights with k = 1.345: a scale of 2 and a residual of 5 give u = 2.5 and a
          // weight of 1.345 / 2.5 = 0.538.
          w[i] = u <= k ? 1.0 : k / u;
        }
        solve();
      }
    } else {
      // A surface without any valid sample is output as zeros with zero weights.
      std::fill(z.begin(), z.end(), 0.0);
      std::fill(w.begin(), w.end(), 0.0);
    }
    for (std::ptrdiff_t f = 0; f < F; ++f)
      for (std::ptrdiff_t c = 0; c < C; ++c) out(f, s, c) = static_cast<float>(z[static_cast<std::size_t>(f * C + c)]);
    if (diag) {
      diag->plateau_pixels[static_cast<std::size_t>(s)] = nplat;
      diag->cg_iterations[static_cast<std::size_t>(s)] = iters;
      diag->residual_scale[static_cast<std::size_t>(s)] = scale;
      // Weights are stored in the input's frame, surface, column order.
      for (std::ptrdiff_t f = 0; f < F; ++f)
        for (std::ptrdiff_t c = 0; c < C; ++c)
          diag->weights[static_cast<std::size_t>((f * S + s) * C + c)] =
              static_cast<float>(w[static_cast<std::size_t>(f * C + c)]);
    }
  }

  // Runs after all surfaces are fitted. Each surface is raised to at least the previous one plus
  // min_gap, cascading in s: with a gap of 1, heights 10, 9, 9 become 10, 11, 12.
  if (p.enforce_order) {
    const float gap = static_cast<float>(p.min_gap);
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t f = 0; f < F; ++f)
      for (std::ptrdiff_t s = 1; s < S; ++s)
        for (std::ptrdiff_t c = 0; c < C; ++c) out(f, s, c) = std::max(out(f, s, c), out(f, s - 1, c) + gap);
  }
}

}  // namespace octseg
