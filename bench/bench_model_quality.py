"""Quality benchmark of the shipped segmentation networks, new against a baseline.

From one run it prints
- project phantoms (held-out seeds of ``tools/phantom.py``): mean absolute
  boundary error per boundary and the worst one (target <= 1.0 px);
- phantoms of the independent evaluation generator ``tools/eval_phantom.py``
  (never used in training): the same figures (target <= 2.0 px);
- real B-scans (a folder given with ``--real``, e.g. the Duke DME B-scans of
  S. J. Chiu et al., "Kernel regression based segmentation of optical coherence
  tomography images with diabetic macular edema", Biomed. Opt. Express 6(4), 2015):
  per scan the share of columns where ILM or RPEBM steps more than 8 rows between
  neighbouring A-scans (target <= 1 % on every scan) and whether all curves are
  ordered; it writes an overlay sheet (PNG) of the curves on the scans;
- inference time per 496 x 512 B-frame (network input 512 x 512) of the new and the
  baseline networks, measured in the same run (target: new <= 1.5 x baseline).

The shipped model is the one of the package on PYTHONPATH; the baseline is the
model that a git revision (``--baseline-rev``) ships, read with ``git show``.
Segmentation goes through the package's road (``runModel``/``generateCurve``,
the host's ``mat2gray`` and automatic crop). A real B-scan is one frame: in the
road its frames would all be the same, so the network runs once on that frame
with identical channels.

    PYTHONPATH=stage/NAME .venv/bin/python bench/bench_model_quality.py \\
        --real ../shared/data/real-oct/duke-dme [--baseline-rev da470ad] [--quick]
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "bench"))
import bench_segmentation as bseg  # noqa: E402
import eval_phantom  # noqa: E402
import phantom  # noqa: E402
import segref  # noqa: E402

KEYS = [k for k, _ in segref.MODEL_BOUNDARIES]
MODEL_REL = "src/korvex_ext_retinal_layer_segmentation/model"
STEP_ROWS = 8


def _enciphered_from_dir(mdir: Path):
    meta = json.loads((mdir / "chunks" / "layersegmodel.meta.json").read_text(encoding="utf-8"))
    main = b"".join((mdir / "chunks" / c["filename"]).read_bytes() for c in meta["chunks"])
    return main, (mdir / "layersegmodel_sparse.enc").read_bytes()


def _enciphered_from_rev(rev: str):
    def show(rel):
        return subprocess.run(
            ["git", "-C", str(ROOT), "show", f"{rev}:{MODEL_REL}/{rel}"], check=True, capture_output=True
        ).stdout

    meta = json.loads(show("chunks/layersegmodel.meta.json"))
    main = b"".join(show("chunks/" + c["filename"]) for c in meta["chunks"])
    return main, show("layersegmodel_sparse.enc")


def _sessions(enciphered, level):
    """(3-channel session, sparse session, plain model sizes) of a pair of enciphered models."""
    from korvex.utils.utilsONNXProvider import create_onnx_session
    from korvex_ext_retinal_layer_segmentation.utils import utils

    out, sizes = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for i, data in enumerate(enciphered):
            path = Path(tmp) / f"m{i}.enc"
            path.write_bytes(data)
            model = utils.loadDLModel(str(path), key=utils.model_key())
            sizes.append(len(model))
            out.append(create_onnx_session(model, prefer_gpu=False, optimization_level=level))
    return out[0], out[1], sizes


def boundary_errors(session, channels, road, cases):
    """{key: mean abs error} over the (volume, boundaries) of cases."""
    errs = {k: [] for k in KEYS}
    for vol, truth in cases:
        curves, _ = bseg.segment(session, vol, channels, road, truth)
        for k in KEYS:
            errs[k].append(np.abs(np.asarray(curves[k], np.float64) - truth[k]).ravel())
    return {k: float(np.nanmean(np.concatenate(v))) for k, v in errs.items()}


def _print_errors(title, table, target):
    names = list(table)
    print(f"\n{title} (mean absolute error, rows):")
    print("  " + " " * 8 + "".join(f"{n:>20s}" for n in names))
    for k in KEYS:
        print(f"  {k:8s}" + "".join(f"{table[n][k]:20.3f}" for n in names))
    print(f"  {'worst':8s}" + "".join(f"{max(table[n].values()):20.3f}" for n in names) + f"   (target <= {target})")


def segment_bscan(session, img, channels, road):
    """Curves {key: (cols,)} of one B-scan through the package road."""
    _, generate_curve, DP = road
    scaled = DP.mat2gray(img[None].astype(np.float32))
    cropped, (top, _) = DP.cropping_data_for_layerSegment(
        scaled, min_height=416, is_flatten=False, flatten_baseline=-1, flatten_offset=0
    )
    frame = np.ascontiguousarray(cropped[0], dtype=np.float32)
    window = DP.resize_pow2_size(np.repeat(frame[:, :, None], channels, axis=2), 5)
    x = np.ascontiguousarray(window.transpose(2, 0, 1)[None], dtype=np.float32)
    scores = session.run(None, {session.get_inputs()[0].name: x})[0]
    labels = np.argmax(scores[0], axis=0).astype(np.uint8)
    if labels.shape != frame.shape:
        labels = DP.restore_resized_pow2size(labels, frame.shape)
    curve_dict, _, _ = generate_curve(labels[None], "0,1,2", "None", 0, -1, False, top)
    return {k: np.asarray(curve_dict["curves"][k], np.float64)[0] for k in KEYS}


def real_scan_figures(curves):
    """(ILM step share, RPEBM step share, ordered) of one scan's curves."""
    steps = [float(np.mean(np.abs(np.diff(curves[k])) > STEP_ROWS)) for k in ("ILM", "RPEBM")]
    stack = np.stack([curves[k] for k in KEYS])
    ordered = bool(np.all(np.isfinite(stack)) and np.all(np.diff(stack, axis=0) >= -1e-3))
    return steps[0], steps[1], ordered


_COLOURS = {
    "ILM": (255, 60, 60),
    "NFLGCL": (255, 170, 0),
    "IPLINL": (255, 255, 0),
    "INLOPL": (0, 220, 0),
    "OPLONL": (0, 220, 220),
    "EZ": (60, 140, 255),
    "EZIZ": (160, 80, 255),
    "RPEBM": (255, 0, 255),
    "CHOROID": (255, 255, 255),
}


def overlay_sheet(images, curves, names, path, per_row=4, scale=0.5):
    from PIL import Image, ImageDraw

    tiles = []
    for img, cv, name in zip(images, curves, names):
        rgb = Image.fromarray(img).convert("RGB")
        d = ImageDraw.Draw(rgb)
        for k in KEYS:
            pts = [(float(c), float(r)) for c, r in enumerate(cv[k])]
            d.line(pts, fill=_COLOURS[k], width=1)
        d.text((4, 4), name, fill=(255, 255, 0))
        w, h = rgb.size
        tiles.append(rgb.resize((int(w * scale), int(h * scale)), Image.BILINEAR))
    w, h = tiles[0].size
    rows = (len(tiles) + per_row - 1) // per_row
    sheet = Image.new("RGB", (per_row * w, rows * h))
    for i, t in enumerate(tiles):
        sheet.paste(t, ((i % per_row) * w, (i // per_row) * h))
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    sheet.save(path)


def time_per_frame(sessions, channels, repeat):
    """Best wall time of one (1, C, 512, 512) run per session, runs interleaved."""
    x = np.random.default_rng(0).random((1, channels, 512, 512), dtype=np.float32)
    best = [np.inf] * len(sessions)
    for s in sessions:
        s.run(None, {s.get_inputs()[0].name: x})
    for _ in range(repeat):
        for i, s in enumerate(sessions):
            t0 = time.perf_counter()
            s.run(None, {s.get_inputs()[0].name: x})
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--real", help="folder of real B-scans (PNG/TIFF, one B-scan per file)")
    ap.add_argument(
        "--baseline-rev", default="da470ad", help="git revision whose shipped model is the baseline ('' for none)"
    )
    ap.add_argument(
        "--sheet",
        default=str(ROOT / "build" / "bench" / "real_overlay.png"),
        help="overlay sheet of the curves on the real scans",
    )
    ap.add_argument("--quick", action="store_true", help="fewer phantoms and timing runs")
    a = ap.parse_args(argv)

    road = bseg.package_road()
    if road is None:
        sys.exit("the package's road (runModel/generateCurve) is not built: set PYTHONPATH=stage/NAME")
    nets = {"new": _enciphered_from_dir(bseg._model_dir())}
    if a.baseline_rev:
        nets["baseline"] = _enciphered_from_rev(a.baseline_rev)
    sess = {name: _sessions(enc, "basic") for name, enc in nets.items()}
    for name, (_, _, sizes) in sess.items():
        print(f"{name}: 3-channel model {sizes[0]} bytes, sparse model {sizes[1]} bytes")

    held = segref.HELD_OUT[:2] if a.quick else segref.HELD_OUT
    proj = []
    for seed, (f, r, c, noise, curv, fluid) in zip(range(9100, 9200), held):
        ph = phantom.make_phantom(f, r, c, seed=seed, noise=noise, curvature=curv, fluid=fluid)
        proj.append((ph.volume, ph.boundaries))
    ev_cases = eval_phantom.EVAL_CASES[:3] if a.quick else eval_phantom.EVAL_CASES
    ev = []
    for f, r, c, seed in ev_cases:
        v = eval_phantom.make_volume(f, r, c, seed)
        ev.append((v.volume, v.boundaries))
    for title, cases, target in (("project phantoms, held-out", proj, 1.0), ("second generator phantoms", ev, 2.0)):
        for channels, label in ((3, "3-channel"), (1, "sparse")):
            table = {
                f"{name} {label}": boundary_errors(s[0] if channels == 3 else s[1], channels, road, cases)
                for name, s in sess.items()
            }
            _print_errors(f"{title}, {len(cases)} volumes, {label} network", table, target)

    if a.real:
        files = sorted(
            f
            for f in glob.glob(os.path.join(a.real, "*"))
            if f.lower().endswith((".png", ".tif", ".tiff", ".bmp", ".jpg"))
        )
        from PIL import Image

        images = [np.asarray(Image.open(f).convert("L")) for f in files]
        print(f"\nreal B-scans: {len(files)} from {a.real}")
        print("  (Duke DME B-scans: S. J. Chiu et al., Biomed. Opt. Express 6(4), 2015)")
        print(
            f"  share of columns where the curve steps more than {STEP_ROWS} rows between "
            "neighbouring A-scans; target <= 1 % on every scan, all curves ordered"
        )
        for name, s in sess.items():
            for channels, label in ((3, "3-channel"), (1, "sparse")):
                session = s[0] if channels == 3 else s[1]
                all_curves, figs = [], []
                for img in images:
                    cv = segment_bscan(session, img, channels, road)
                    all_curves.append(cv)
                    figs.append(real_scan_figures(cv))
                ilm = np.array([f[0] for f in figs]) * 100
                rpe = np.array([f[1] for f in figs]) * 100
                ordered = sum(f[2] for f in figs)
                ok = int(np.sum((ilm <= 1.0) & (rpe <= 1.0)))
                print(
                    f"  {name:8s} {label:9s}: ILM worst {ilm.max():5.2f} % (mean {ilm.mean():5.2f} %), "
                    f"RPEBM worst {rpe.max():5.2f} % (mean {rpe.mean():5.2f} %), "
                    f"{ok}/{len(images)} scans within 1 %, ordered {ordered}/{len(images)}"
                )
                bad = [os.path.basename(files[i]) for i in range(len(files)) if ilm[i] > 1 or rpe[i] > 1]
                if bad:
                    print(f"    over 1 %: {', '.join(bad[:12])}{' ...' if len(bad) > 12 else ''}")
                if name == "new" and channels == 3:
                    overlay_sheet(images, all_curves, [os.path.basename(f) for f in files], a.sheet)
                    print(f"  overlay sheet (new 3-channel network): {a.sheet}")

    repeat = 3 if a.quick else 7
    print(f"\ninference time per 496 x 512 B-frame (input 512 x 512), best of {repeat}, {os.cpu_count()} CPUs:")
    for level in ("basic", "all"):
        ss = sess if level == "basic" else {n: _sessions(e, level) for n, e in nets.items()}
        for channels, label in ((3, "3-channel"), (1, "sparse")):
            names = list(ss)
            t = time_per_frame([ss[n][0 if channels == 3 else 1] for n in names], channels, repeat)
            line = ", ".join(f"{n} {v * 1e3:7.1f} ms" for n, v in zip(names, t))
            ratio = f", new / baseline = {t[0] / t[1]:.2f} (target <= 1.5)" if len(t) > 1 else ""
            print(f"  optimisation {level:5s} {label:9s}: {line}{ratio}")


if __name__ == "__main__":
    main()
