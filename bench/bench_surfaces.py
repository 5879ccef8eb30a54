"""Surface extraction: the compiled kernel (utils.njit_helper.extract_surfaces_numba,
C++ with OpenMP) beside the same algorithm in numba (parallel) and in numpy.

Run:  PYTHONPATH=stage/<name> .venv/bin/python bench/bench_surfaces.py [--frames 128]
Prints the time of each and the ratios from one run (target: >= 3x numba).
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import phantom  # noqa: E402
from korvex_ext_retinal_layer_segmentation.utils import njit_helper  # noqa: E402
from _timing import best_of  # noqa: E402

try:
    import numba
except ImportError:  # pragma: no cover
    numba = None


if numba is not None:

    @numba.njit(parallel=True, cache=False)
    def extract_numba(labels, n, start):
        F, R, C = labels.shape
        out = np.zeros((F, n, C), np.float32)
        s0 = min(max(start - 1, 0), n - 1)
        top = n - 1
        for f in numba.prange(F):
            surf = np.full((n, C), -1.0, np.float32)
            seen = np.full(C, s0, np.int64)
            bottom = np.full(C, -1.0, np.float32)
            for r in range(R):
                for c in range(C):
                    raw = labels[f, r, c]
                    if raw < start:
                        continue
                    lab = top if raw > top else np.int64(raw)
                    if lab == top:
                        surf[top, c] = r + 1.0
                    bottom[c] = r + 1.0
                    m = seen[c]
                    if lab > m:
                        for k in range(m, lab):
                            surf[k, c] = r
                        seen[c] = lab
            valid = np.zeros(C, np.bool_)
            for c in range(C):
                if surf[n - 1, c] == -1.0:
                    surf[n - 1, c] = bottom[c]
                for k in range(n - 2, s0 - 1, -1):
                    if surf[k, c] == -1.0:
                        surf[k, c] = surf[k + 1, c]
                for k in range(s0 + 1, n):
                    if surf[k, c] == -1.0:
                        surf[k, c] = surf[k - 1, c]
                valid[c] = surf[n - 1, c] != -1.0
            prev = -1
            for c in range(C + 1):
                if c < C and not valid[c]:
                    continue
                if c - prev > 1:
                    for k in range(s0, n):
                        a = surf[k, prev] if prev >= 0 else (surf[k, c] if c < C else 0.0)
                        b = surf[k, c] if c < C else a
                        for g in range(prev + 1, c):
                            t = (g - prev) / (c - prev) if (prev >= 0 and c < C) else 0.0
                            surf[k, g] = a + t * (b - a)
                prev = c
            for k in range(n):
                kk = k if k > s0 else s0
                for c in range(C):
                    out[f, k, c] = surf[kk, c]
        return out


def extract_numpy(labels: np.ndarray, n: int, start: int) -> np.ndarray:
    F, R, C = labels.shape
    s0 = min(max(start - 1, 0), n - 1)
    lab = np.minimum(labels, n - 1)
    layer = labels >= start
    surf = np.full((F, n, C), -1.0, np.float32)
    for k in range(s0, n - 1):
        m = lab >= k + 1
        first = m.argmax(axis=1).astype(np.float32)
        surf[:, k] = np.where(m.any(axis=1), first, -1.0)
    deep = lab == n - 1
    last = R - deep[:, ::-1].argmax(axis=1)
    surf[:, n - 1] = np.where(deep.any(axis=1), last, -1.0)
    any_layer = layer.any(axis=1)
    bottom = np.where(any_layer, R - layer[:, ::-1].argmax(axis=1), -1.0)
    surf[:, n - 1] = np.where(surf[:, n - 1] == -1.0, bottom, surf[:, n - 1])
    for k in range(n - 2, s0 - 1, -1):
        surf[:, k] = np.where(surf[:, k] == -1.0, surf[:, k + 1], surf[:, k])
    for k in range(s0 + 1, n):
        surf[:, k] = np.where(surf[:, k] == -1.0, surf[:, k - 1], surf[:, k])
    cols = np.arange(C)
    for f in range(F):
        ok = surf[f, n - 1] != -1.0
        if ok.all():
            continue
        for k in range(s0, n):
            surf[f, k] = np.interp(cols, cols[ok], surf[f, k, ok]) if ok.any() else 0.0
    surf[:, :s0] = surf[:, s0 : s0 + 1]
    return surf


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=128)
    ap.add_argument("--rows", type=int, default=496)
    ap.add_argument("--cols", type=int, default=512)
    args = ap.parse_args()
    p = phantom.make_phantom(16, args.rows, args.cols, seed=0, fluid=True)
    labels = np.ascontiguousarray(np.resize(p.labels, (args.frames, args.rows, args.cols)))
    n, start = int(labels.max()) + 1, 3
    print(f"labels {labels.shape} uint8 ({labels.nbytes / 1e6:.0f} MB), {os.cpu_count()} logical CPUs")

    t_ours, ours = best_of(lambda: njit_helper.extract_surfaces_numba(labels, n_boundaries=n, start_layer_label=start))
    t_np, ref_np = best_of(lambda: extract_numpy(labels, n, start), repeat=1)
    np.testing.assert_allclose(ours, ref_np, atol=1e-4)
    print(f"ours (C++/OpenMP)   {t_ours * 1e3:9.1f} ms")
    print(f"numpy               {t_np * 1e3:9.1f} ms   ours is {t_np / t_ours:6.1f}x faster")
    if numba is None:
        print("numba not installed (pip install -r requirements-dev.txt)")
        return
    extract_numba(labels[:2], n, start)  # compile
    t_nb, ref_nb = best_of(lambda: extract_numba(labels, n, start))
    np.testing.assert_allclose(ours, ref_nb, atol=1e-4)
    print(f"numba (parallel)    {t_nb * 1e3:9.1f} ms   ours is {t_nb / t_ours:6.1f}x faster (target >= 3x)")


if __name__ == "__main__":
    main()
