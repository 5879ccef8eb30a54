"""Segmentation benchmark of the shipped model: boundary error and time per stage.

From one run it prints
- the mean absolute boundary error in rows per boundary on held-out phantoms
  (seeds and noise levels the network never saw), and
- the time per stage of a 64 x 496 x 512 volume: model load, inference (time
  spent inside the session's ``run``) and everything else (scaling, crop, network
  input preparation, label handling, curve generation), with the ratio of
  everything else to inference (target: at most 0.25).

The package's own road is used when it is built (``loadDLModel``,
``create_onnx_session``, ``runModel``, ``generateCurve``); otherwise the
reference pre- and post-processing of ``tools/segref.py`` stands in for
``runModel``/``generateCurve``.

    PYTHONPATH=stage/NAME .venv/bin/python bench/bench_segmentation.py [--quick]
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
import phantom  # noqa: E402
import segref  # noqa: E402

PKG = "korvex_ext_retinal_layer_segmentation"
KEYS = [k for k, _ in segref.MODEL_BOUNDARIES]


class TimedSession:
    """Forwards to an inference session and records the wall time spent in ``run``.

    Calls from several threads may overlap; the union of their intervals is the
    wall time the network took."""

    def __init__(self, session):
        self._session = session
        self._lock = threading.Lock()
        self.intervals = []

    def run(self, *args, **kwargs):
        t0 = time.perf_counter()
        try:
            return self._session.run(*args, **kwargs)
        finally:
            t1 = time.perf_counter()
            with self._lock:
                self.intervals.append((t0, t1))

    def __getattr__(self, name):
        return getattr(self._session, name)

    def busy_time(self):
        total, end = 0.0, -np.inf
        for a, b in sorted(self.intervals):
            if b <= end:
                continue
            total += b - max(a, end)
            end = b
        return total


def _model_dir():
    spec = importlib.util.find_spec(PKG)
    if spec is None:
        sys.exit(f"{PKG} is not importable: set PYTHONPATH=stage/NAME")
    return Path(list(spec.submodule_search_locations)[0]) / "model"


def load_sessions():
    """(3-channel session, sparse session, seconds to load and open the 3-channel model)."""
    from korvex.utils.utilsONNXProvider import create_onnx_session
    from korvex_ext_retinal_layer_segmentation.utils import utils

    mdir = _model_dir()
    meta = json.loads((mdir / "chunks" / "layersegmodel.meta.json").read_text(encoding="utf-8"))
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "layersegmodel.enc"
        with open(path, "wb") as out:
            for c in meta["chunks"]:
                out.write((mdir / "chunks" / c["filename"]).read_bytes())
        t0 = time.perf_counter()
        model = utils.loadDLModel(str(path), key=utils.model_key())
        t1 = time.perf_counter()
        sess = create_onnx_session(model, prefer_gpu=False, optimization_level="basic")
        t2 = time.perf_counter()
    sparse = create_onnx_session(
        utils.loadDLModel(str(mdir / "layersegmodel_sparse.enc"), key=utils.model_key()),
        prefer_gpu=False,
        optimization_level="basic",
    )
    return sess, sparse, (t1 - t0, t2 - t1)


def package_road():
    """(runModel, generateCurve, DataProcessing) when the package has them, else None."""
    try:
        from korvex.utils.utilsDataProcessing import DataProcessing as DP
        from korvex_ext_retinal_layer_segmentation.utils import utils
    except ImportError:
        return None
    needed = (
        hasattr(utils, "runModel"),
        hasattr(utils, "generateCurve"),
        hasattr(DP, "cropping_data_for_layerSegment"),
        hasattr(DP, "mat2gray"),
    )
    return (utils.runModel, utils.generateCurve, DP) if all(needed) else None


def segment(session, vol, channels, road, truth=None):
    """Curves {key: (frames, cols)} of a volume, and {stage: seconds}."""
    timed = TimedSession(session)
    times = {}
    t0 = time.perf_counter()
    if road is not None:
        run_model, generate_curve, DP = road
        scaled = DP.mat2gray(vol)
        cropped, (top, bottom) = DP.cropping_data_for_layerSegment(
            scaled, min_height=416, is_flatten=False, flatten_baseline=-1, flatten_offset=0
        )
        t1 = time.perf_counter()
        seg = run_model(timed, cropped, input_shape=[None, None, channels])
        t2 = time.perf_counter()
        curve_dict, _, _ = generate_curve(seg, "0,1,2", "None", 0, -1, False, top)
        curves = {k: np.asarray(curve_dict["curves"][k]) for k in KEYS}
        t3 = time.perf_counter()
    else:
        top, bottom = segref.crop_rows(truth, vol.shape[1]) if truth else (0, vol.shape[1] // 32 * 32)
        t1 = time.perf_counter()
        labels = segref.segment_onnx(timed, vol, channels, top, bottom)
        t2 = time.perf_counter()
        surf = segref.label_surfaces(labels) + top
        curves = {k: surf[:, i] for i, k in enumerate(KEYS)}
        t3 = time.perf_counter()
    inference = timed.busy_time()
    times["scale+crop"] = t1 - t0
    times["network road without inference"] = (t2 - t1) - inference
    times["inference"] = inference
    times["curve generation"] = t3 - t2
    return curves, times


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer held-out phantoms, smaller timing volume")
    ap.add_argument(
        "--reference", action="store_true", help="use the reference processing even when the package's road is built"
    )
    a = ap.parse_args(argv)

    sess, sparse, (t_decipher, t_session) = load_sessions()
    road = None if a.reference else package_road()
    print(f"road: {'package (runModel/generateCurve)' if road else 'reference (tools/segref.py)'}")
    print(f"model load: decipher {t_decipher * 1e3:.1f} ms, session {t_session * 1e3:.1f} ms")

    cases = segref.HELD_OUT[:2] if a.quick else segref.HELD_OUT
    for name, channels, s in (("3-channel model", 3, sess), ("sparse model", 1, sparse)):
        errs = {k: [] for k in KEYS}
        for seed, (f, r, c, noise, curv, fluid) in zip(range(9100, 9200), cases):
            ph = phantom.make_phantom(f, r, c, seed=seed, noise=noise, curvature=curv, fluid=fluid)
            curves, _ = segment(s, ph.volume, channels, road, ph.boundaries)
            for k in KEYS:
                errs[k].append(np.abs(np.asarray(curves[k], np.float64) - ph.boundaries[k]).ravel())
        print(f"\nmean absolute boundary error, {name}, {len(cases)} held-out phantoms (rows):")
        worst = 0.0
        for k in KEYS:
            e = float(np.nanmean(np.concatenate(errs[k])))
            worst = max(worst, e)
            print(f"  {k:8s} {e:6.3f}")
        print(f"  worst    {worst:6.3f}  (target <= 1.0)")

    shape = (16, 496, 512) if a.quick else (64, 496, 512)
    ph = phantom.make_phantom(*shape, seed=9999, noise=0.12)
    segment(sess, ph.volume[:2], 3, road, ph.boundaries)  # warm-up
    t0 = time.perf_counter()
    _, times = segment(sess, ph.volume, 3, road, ph.boundaries)
    total = time.perf_counter() - t0
    print(f"\ntime per stage, {shape[0]}x{shape[1]}x{shape[2]} volume, 3-channel model ({os.cpu_count()} CPUs):")
    for k, v in times.items():
        print(f"  {k:32s} {v:8.3f} s")
    other = total - times["inference"]
    print(f"  {'total':32s} {total:8.3f} s")
    print(f"everything else / inference = {other / times['inference']:.3f}  (target <= 0.25)")


if __name__ == "__main__":
    main()
