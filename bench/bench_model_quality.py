"""Quality benchmark of the shipped segmentation networks, new against a baseline.

From one run it prints
- project phantoms (held-out seeds of ``tools/phantom.py``): mean absolute
  boundary error per boundary and the worst one (target <= 1.0 px);
- phantoms of the independent evaluation generator ``tools/eval_phantom.py``
  (never used in training): the same figures (target <= 2.0 px);
- circular peripapillary scans of the same generator (thick nerve fibre layer around
  the disc): the same figures (target <= 2.0 px);
- real B-scans (a folder given with ``--real``, e.g. the Duke DME B-scans of
  S. J. Chiu et al., "Kernel regression based segmentation of optical coherence
  tomography images with diabetic macular edema", Biomed. Opt. Express 6(4), 2015):
  per scan the share of columns where ILM or RPEBM steps more than 8 rows between
  neighbouring A-scans (target <= 1 % on every scan) and whether all curves are
  ordered, each B-scan on its own and with the scans in groups of 11 taken as
  volumes (the road of the AI button: the volume is sparse, so its frames are
  resampled and averaged before the network); on the volume road also the spike
  count per boundary: the columns farther than 10 rows from the boundary's own
  31-column running median, summed over the scans, and the scans with any (a steep
  but steady course is no spike, only a curve that goes out and comes back). The
  volume road runs on the scans as they are and with their rows resampled (linear
  interpolation, ``--real-scales``, default 1x and 2x: the retina as thick in rows as
  a 1024-row device draws it; steps target <= 2 % there). It writes an overlay sheet
  (PNG) of the curves on all scans and one of the worst scan per boundary with its
  spike columns marked;
- real B-scans with traced layers (``--traced``, e.g. the six NR206 macular scans of
  X. He et al., Front. Bioeng. Biotechnol. 11:1191803, 2023, with the orientation
  glyph blanked): per traced boundary the mean absolute error over all columns and
  the worst scan's mean (targets: NFLGCL 2.5 rows, worst scan 3.5; IPLINL, INLOPL,
  OPLONL 2.0; ILM and EZ 1.0; RPEBM 1.5), the signed NFLGCL error, and an overlay
  sheet per network with the traced boundaries as dots; each B-scan on its own with
  its rows resampled by linear interpolation (``--row-scales``, default 1x, 1.5x and
  2x: devices of finer axial sampling; the curves converted back to the original
  rows), each B-scan with simulated single-frame speckle (the 8-bit grey levels read
  as a 45 dB logarithmic scale, the intensity times an exponential of mean 1 per
  pixel, fully developed speckle of one unaveraged frame; target: every boundary
  within 0.5 rows of its clean figure), and the scans taken as one volume through
  the volume road (runModel/generateCurve, frames resampled as for a sparse volume);
- inference time per 496 x 512 B-frame (network input 512 x 512) of the new and the
  baseline networks, measured in the same run (target: new <= 1.3 x baseline).

The shipped model is the one of the package on PYTHONPATH; the baseline is the
model that a git revision (``--baseline-rev``, default 6932488) ships, read with
``git show``, or a model folder (``--baseline-dir``).
Segmentation goes through the package's road (``runModel``/``generateCurve``,
the host's ``mat2gray`` and automatic crop). A real B-scan is one frame: in the
road its frames would all be the same, so the network runs once on that frame
with identical channels.

    PYTHONPATH=stage/NAME .venv/bin/python bench/bench_model_quality.py \\
        --real ../shared/data/real-oct/duke-dme --traced ../shared/data/real-oct/nr206 \\
        [--baseline-rev 940f384] [--quick]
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
import synth_oct  # noqa: E402

KEYS = [k for k, _ in segref.MODEL_BOUNDARIES]
MODEL_REL = "src/korvex_ext_retinal_layer_segmentation/model"
STEP_ROWS = 8
SPIKE_ROWS = 10  # a column is a spike when farther than this from ...
SPIKE_WINDOW = 31  # ... the running median over this many columns
GROUP = 11  # real B-scans taken together as one volume
SPIKE_TARGETS = {"ILM": 40, "RPEBM": 30, "CHOROID": 250}  # other boundaries: 100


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


def _sessions(enciphered, level, threads=None):
    """(3-channel session, sparse session, plain model sizes) of a pair of enciphered models;
    ``threads`` bounds the session's intra-op threads (default: the runtime's choice)."""
    from korvex.utils.utilsONNXProvider import create_onnx_session
    from korvex_ext_retinal_layer_segmentation.utils import utils

    out, sizes = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for i, data in enumerate(enciphered):
            path = Path(tmp) / f"m{i}.enc"
            path.write_bytes(data)
            model = utils.loadDLModel(str(path), key=utils.model_key())
            sizes.append(len(model))
            out.append(
                create_onnx_session(model, prefer_gpu=False, optimization_level=level, intra_op_num_threads=threads)
            )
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


def print_step_figures(name, label, figs, limit=1.0):
    """Prints the worst and mean ILM/RPEBM step shares and the order count of one network's
    figures (from real_scan_figures); returns the two shares in percent per scan."""
    ilm = np.array([f[0] for f in figs]) * 100
    rpe = np.array([f[1] for f in figs]) * 100
    ordered = sum(f[2] for f in figs)
    ok = int(np.sum((ilm <= limit) & (rpe <= limit)))
    print(
        f"  {name:8s} {label:9s}: ILM worst {ilm.max():5.2f} % (mean {ilm.mean():5.2f} %), "
        f"RPEBM worst {rpe.max():5.2f} % (mean {rpe.mean():5.2f} %), "
        f"{ok}/{len(figs)} scans within {limit:g} %, ordered {ordered}/{len(figs)}"
    )
    return ilm, rpe


def real_scan_figures(curves):
    """(ILM step share, RPEBM step share, ordered) of one scan's curves."""
    steps = [float(np.mean(np.abs(np.diff(curves[k])) > STEP_ROWS)) for k in ("ILM", "RPEBM")]
    stack = np.stack([curves[k] for k in KEYS])
    ordered = bool(np.all(np.isfinite(stack)) and np.all(np.diff(stack, axis=0) >= -1e-3))
    return steps[0], steps[1], ordered


def spike_columns(curve):
    """Columns of a curve farther than SPIKE_ROWS from its own running median."""
    from scipy import ndimage

    curve = np.asarray(curve, np.float64)
    med = ndimage.median_filter(curve, size=SPIKE_WINDOW, mode="nearest")
    return ~(np.abs(curve - med) <= SPIKE_ROWS)  # NaN counts as a spike


def segment_groups(session, images, channels, road, group=GROUP):
    """Curves {key: (cols,)} of every B-scan, the scans taken in groups as volumes
    through the package road (runModel, generateCurve)."""
    out = []
    for g in range(0, len(images), group):
        part = images[g : g + group]
        if len({im.shape for im in part}) == 1:
            batches = [part]
        else:  # scans of different sizes cannot form one volume
            batches = [[im] for im in part]
        for batch in batches:
            vol = np.stack(batch).astype(np.float32)
            curves, _ = bseg.segment(session, vol, channels, road)
            out += [{k: np.asarray(curves[k], np.float64)[j] for k in KEYS} for j in range(len(batch))]
    return out


def spike_table(all_curves):
    """{key: (spike columns over the scans, scans with any, per-scan counts)}."""
    table = {}
    for k in KEYS:
        per_scan = np.array([int(np.count_nonzero(spike_columns(cv[k]))) for cv in all_curves])
        table[k] = (int(per_scan.sum()), int(np.count_nonzero(per_scan)), per_scan)
    return table


def _print_spikes(tables, n_scans):
    names = list(tables)
    print(
        f"\n  spike columns on the volume road (farther than {SPIKE_ROWS} rows from the {SPIKE_WINDOW}-column "
        f"running median; columns / scans with any, over {n_scans} scans):"
    )
    print("  " + " " * 8 + "".join(f"{n:>22s}" for n in names) + "   target")
    for k in KEYS:
        cells = "".join(f"{f'{tables[n][k][0]} / {tables[n][k][1]}':>22s}" for n in names)
        print(f"  {k:8s}{cells}   <= {SPIKE_TARGETS.get(k, 100)}")


def worst_sheet(images, all_curves, names, table, path, title):
    """One tile per boundary: the scan with the most spike columns of that boundary, all
    curves drawn, the boundary's spike columns marked by red ticks on the top edge."""
    from PIL import Image, ImageDraw

    tiles = []
    for k in KEYS:
        i = int(np.argmax(table[k][2]))
        rgb = Image.fromarray(images[i]).convert("RGB")
        d = ImageDraw.Draw(rgb)
        for kk in KEYS:
            pts = [(float(c), float(r)) for c, r in enumerate(all_curves[i][kk]) if np.isfinite(r)]
            if len(pts) > 1:
                d.line(pts, fill=_COLOURS[kk], width=2 if kk == k else 1)
        for c in np.flatnonzero(spike_columns(all_curves[i][k])):
            d.line([(float(c), 0.0), (float(c), 14.0)], fill=(255, 0, 0), width=1)
        d.text((4, 18), f"{title}: {k} worst {names[i]}, {table[k][2][i]} spike columns", fill=(255, 255, 0))
        tiles.append(rgb)
    w, h = tiles[0].size
    sheet = Image.new("RGB", (3 * w, 3 * h))
    for j, t in enumerate(tiles):
        sheet.paste(t.resize((w, h)), ((j % 3) * w, (j // 3) * h))
    sheet = sheet.resize((3 * w * 2 // 3, 3 * h * 2 // 3), Image.BILINEAR)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    sheet.save(path)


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


def _curve_tile(img, cv):
    """(RGB image, its drawing context) of a B-scan with the network's curves drawn on it."""
    from PIL import Image, ImageDraw

    rgb = Image.fromarray(img).convert("RGB")
    d = ImageDraw.Draw(rgb)
    for k in KEYS:
        pts = [(float(c), float(r)) for c, r in enumerate(cv[k]) if np.isfinite(r)]
        if len(pts) > 1:
            d.line(pts, fill=_COLOURS[k], width=1)
    return rgb, d


def _save_sheet(tiles, per_row, path):
    from PIL import Image

    w, h = tiles[0].size
    rows = (len(tiles) + per_row - 1) // per_row
    sheet = Image.new("RGB", (per_row * w, rows * h))
    for i, t in enumerate(tiles):
        sheet.paste(t, ((i % per_row) * w, (i // per_row) * h))
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    sheet.save(path)


def overlay_sheet(images, curves, names, path, per_row=4, scale=0.5):
    from PIL import Image

    tiles = []
    for img, cv, name in zip(images, curves, names):
        rgb, d = _curve_tile(img, cv)
        d.text((4, 4), name, fill=(255, 255, 0))
        w, h = rgb.size
        tiles.append(rgb.resize((int(w * scale), int(h * scale)), Image.BILINEAR))
    _save_sheet(tiles, per_row, path)


NR206_KEYS = ("ILM", "NFLGCL", "IPLINL", "INLOPL", "OPLONL", "EZ", "RPEBM")
# Targets of the mean absolute error (rows) per traced boundary, and of the worst scan's mean.
NR206_TARGETS = {"ILM": 1.0, "NFLGCL": 2.5, "IPLINL": 2.0, "INLOPL": 2.0, "OPLONL": 2.0, "EZ": 1.0, "RPEBM": 1.5}
NR206_WORST_TARGETS = {"NFLGCL": 3.5}
GLYPH = (380, 130)  # the orientation glyph: rows from 380 down, columns left of 130


def load_traced(folder):
    """(names, images uint8, {key: (scans, cols) interface rows}) of a folder of traced B-scans:
    ``images/NAME.png`` and ``boundaries.npz`` (per boundary the row of the first pixel of the
    deeper layer; the interface lies half a row above it). The orientation glyph in the
    lower-left corner is blanked with the median grey of the rows it sits in."""
    from PIL import Image

    data = np.load(os.path.join(folder, "boundaries.npz"))
    names = [str(n) for n in data["names"]]
    images = []
    for n in names:
        img = np.asarray(Image.open(os.path.join(folder, "images", n + ".png")).convert("L")).copy()
        r0, c0 = GLYPH
        img[r0:, :c0] = np.uint8(np.median(img[r0:, c0:]))
        images.append(img)
    traced = {k: np.asarray(data[k], np.float64) - 0.5 for k in NR206_KEYS}
    return names, images, traced


def resample_rows(img, scale):
    """A B-scan (uint8) with its rows resampled by ``scale`` with linear interpolation: new
    row r samples the old position (r + 0.5) / scale - 0.5 (rows are pixel centres)."""
    h = img.shape[0]
    pos = np.clip((np.arange(int(round(h * scale))) + 0.5) / scale - 0.5, 0, h - 1)
    lo = np.floor(pos).astype(np.int64)
    hi = np.minimum(lo + 1, h - 1)
    t = (pos - lo)[:, None]
    a = img.astype(np.float64)
    return np.clip(np.round(a[lo] * (1 - t) + a[hi] * t), 0, 255).astype(np.uint8)


def curves_to_rows(curves, scale):
    """Curves {key: (cols,)} of a row-resampled B-scan in the rows of the original scan."""
    return {k: (np.asarray(v, np.float64) + 0.5) / scale - 0.5 for k, v in curves.items()}


SPECKLE_DB = 45.0  # dynamic range taken for the 8-bit grey levels of an averaged B-scan
SPECKLE_SEED = 206


def single_frame_speckle(img, seed):
    """A B-scan as one unaveraged frame would show it: the grey levels read as a logarithmic
    scale of SPECKLE_DB decibels, the intensity multiplied by fully developed speckle (an
    exponential of mean 1 per pixel; its decibels less their mean, -2.51 dB, so the mean
    grey stays), written back to 8 bits."""
    rng = np.random.default_rng(seed)
    db = synth_oct.single_frame_speckle_db(rng, img.shape)
    return np.clip(np.round(img.astype(np.float64) + db * 255.0 / SPECKLE_DB), 0, 255).astype(np.uint8)


def traced_errors(all_curves, traced):
    """{key: (mean absolute error over all columns, per-scan mean absolute errors)}."""
    out = {}
    for k in NR206_KEYS:
        per_scan = np.array([np.nanmean(np.abs(cv[k] - traced[k][i])) for i, cv in enumerate(all_curves)])
        out[k] = (float(np.nanmean(np.abs(np.stack([cv[k] for cv in all_curves]) - traced[k]))), per_scan)
    return out


def _print_traced(tables, names, title):
    cols = list(tables)
    print(f"\n  {title}: mean absolute error per boundary over all columns / worst scan's mean (original rows):")
    print("  " + " " * 8 + "".join(f"{n:>22s}" for n in cols) + "   target (mean / worst)")
    for k in NR206_KEYS:
        cells = ""
        for n in cols:
            mean, per_scan = tables[n][k]
            cells += f"{f'{mean:.2f} / {per_scan.max():.2f}':>22s}"
        worst = f" / {NR206_WORST_TARGETS[k]}" if k in NR206_WORST_TARGETS else ""
        print(f"  {k:8s}{cells}   <= {NR206_TARGETS[k]}{worst}")
    for n in cols:
        signed = tables[n]["signed"]
        print(
            f"  {n}: NFLGCL signed mean {signed:+.2f} rows (+: below the traced boundary); worst scan per boundary: "
            + ", ".join(f"{k} {names[int(np.argmax(tables[n][k][1]))]}" for k in NR206_KEYS)
        )


def traced_sheet(images, all_curves, traced, names, path, scale=0.75, crop=1.0):
    """Overlay sheet of the traced scans: network curves as lines, the traced boundaries as
    dots of the same colour every third column (images of rows resampled by ``crop``: the
    same band cut, drawn at the original height)."""
    from PIL import Image

    tiles = []
    for i, (img, cv, name) in enumerate(zip(images, all_curves, names)):
        rgb, d = _curve_tile(img, cv)
        for k in NR206_KEYS:
            for c in range(0, traced[k].shape[1], 3):
                d.point((c, float(traced[k][i, c])), fill=_COLOURS[k])
        d.text((4, 4 + int(40 * crop)), f"{name} (dots: traced)", fill=(255, 255, 0))
        w, h = rgb.size
        band = rgb.crop((0, int(40 * crop), w, h - int(150 * crop)))
        tiles.append(band.resize((int(w * scale), int(band.size[1] / crop * scale)), Image.BILINEAR))
    _save_sheet(tiles, 2, path)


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
        "--baseline-rev", default="6932488", help="git revision whose shipped model is the baseline ('' for none)"
    )
    ap.add_argument(
        "--baseline-dir", help="a model folder (chunks/ and the sparse file) as the baseline instead of a revision"
    )
    ap.add_argument(
        "--traced",
        help="folder of real B-scans with traced layers (images/*.png and boundaries.npz, e.g. the NR206 sample)",
    )
    ap.add_argument(
        "--parts",
        default="phantoms,real,traced,timing",
        help="comma-separated parts to run: phantoms, real, traced, timing (default: all)",
    )
    ap.add_argument(
        "--sheet",
        default=str(ROOT / "build" / "bench" / "real_overlay.png"),
        help="overlay sheet of the curves on the real scans",
    )
    ap.add_argument(
        "--row-scales",
        nargs="+",
        type=float,
        default=[1.0, 1.5, 2.0],
        metavar="S",
        help="row resampling factors of the traced scans (linear; errors in the original rows)",
    )
    ap.add_argument(
        "--real-scales",
        nargs="+",
        type=float,
        default=[1.0, 2.0],
        metavar="S",
        help="row resampling factors of the real scans on the volume road",
    )
    ap.add_argument("--quick", action="store_true", help="fewer phantoms and timing runs")
    ap.add_argument(
        "--threads",
        type=int,
        help="intra-op threads of the sessions that score the networks (on a busy machine); "
        "the timing always uses the runtime's default",
    )
    a = ap.parse_args(argv)

    road = bseg.package_road()
    if road is None:
        sys.exit("the package's road (runModel/generateCurve) is not built: set PYTHONPATH=stage/NAME")
    parts = {p.strip() for p in a.parts.split(",") if p.strip()}
    unknown = parts - {"phantoms", "real", "traced", "timing"}
    if unknown:
        sys.exit(f"unknown --parts: {', '.join(sorted(unknown))}")
    nets = {"new": _enciphered_from_dir(bseg._model_dir())}
    if a.baseline_dir:
        nets["baseline"] = _enciphered_from_dir(Path(a.baseline_dir))
    elif a.baseline_rev:
        nets["baseline"] = _enciphered_from_rev(a.baseline_rev)
    sess = {name: _sessions(enc, "basic", a.threads) for name, enc in nets.items()}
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
    circ_cases = eval_phantom.CIRCLE_CASES[:2] if a.quick else eval_phantom.CIRCLE_CASES
    circ = []
    for f, r, c, seed in circ_cases:
        v = eval_phantom.make_circle_volume(f, r, c, seed)
        circ.append((v.volume, v.boundaries))
    sets = (
        ("project phantoms, held-out", proj, 1.0),
        ("second generator phantoms", ev, 2.0),
        ("second generator, peripapillary circular scans", circ, 2.0),
    )
    for title, cases, target in sets if "phantoms" in parts else ():
        for channels, label in ((3, "3-channel"), (1, "sparse")):
            table = {
                f"{name} {label}": boundary_errors(s[0] if channels == 3 else s[1], channels, road, cases)
                for name, s in sess.items()
            }
            _print_errors(f"{title}, {len(cases)} volumes, {label} network", table, target)

    if a.traced and "traced" in parts:
        tnames, timages, traced = load_traced(a.traced)
        print(f"\nreal B-scans with traced layers: {len(tnames)} from {a.traced}")
        print("  (NR206 sample: X. He et al., Front. Bioeng. Biotechnol. 11:1191803, 2023)")
        stem, ext = os.path.splitext(a.sheet)
        # (title, tag, row scale, speckled, volume road)
        variants = [(f"{sc:g}x rows, each B-scan on its own", f"{sc:g}x", sc, False, False) for sc in a.row_scales]
        variants.append(("single-frame speckle, 1x rows, each B-scan on its own", "speckle", 1.0, True, False))
        variants.append((f"one {len(timages)}-frame volume, 1x rows, volume road", "volume", 1.0, False, True))
        clean = {}
        for title, tag, scale, speckled, volume in variants:
            imgs = [single_frame_speckle(im, SPECKLE_SEED + i) if speckled else im for i, im in enumerate(timages)]
            if scale != 1:
                imgs = [resample_rows(im, scale) for im in imgs]
            tables = {}
            for name, s in sess.items():
                for channels, label in ((3, "3-channel"), (1, "sparse")):
                    session = s[0] if channels == 3 else s[1]
                    if volume:
                        raw = segment_groups(session, imgs, channels, road, group=len(imgs))
                    else:
                        raw = [segment_bscan(session, img, channels, road) for img in imgs]
                    all_curves = [curves_to_rows(cv, scale) for cv in raw]
                    key = f"{name} {label}"
                    tables[key] = traced_errors(all_curves, traced)
                    diff = np.stack([cv["NFLGCL"] for cv in all_curves]) - traced["NFLGCL"]
                    tables[key]["signed"] = float(np.nanmean(diff))
                    if name == "new" or tag == "1x":
                        path = f"{stem}_traced_{tag}_{name}_{'3ch' if channels == 3 else 'sparse'}{ext}"
                        sheet_traced = {k: (v + 0.5) * scale - 0.5 for k, v in traced.items()}
                        traced_sheet(imgs, raw, sheet_traced, tnames, path, crop=scale)
                        print(f"  overlay sheet ({tag}, {key}): {path}")
            _print_traced(tables, tnames, title)
            if tag == "1x":
                clean = tables
            elif speckled and clean:
                print("  speckled less clean, mean absolute error per boundary (target: within 0.5 rows):")
                for key in tables:
                    d = {k: tables[key][k][0] - clean[key][k][0] for k in NR206_KEYS}
                    worst = max(abs(v) for v in d.values())
                    print(f"    {key:20s} " + ", ".join(f"{k} {v:+.2f}" for k, v in d.items()) + f"; worst {worst:.2f}")

    if a.real and "real" in parts:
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
                ilm, rpe = print_step_figures(name, label, figs)
                bad = [os.path.basename(files[i]) for i in range(len(files)) if ilm[i] > 1 or rpe[i] > 1]
                if bad:
                    print(f"    over 1 %: {', '.join(bad[:12])}{' ...' if len(bad) > 12 else ''}")
                if name == "new" and channels == 3:
                    overlay_sheet(images, all_curves, [os.path.basename(f) for f in files], a.sheet)
                    print(f"  overlay sheet (new 3-channel network): {a.sheet}")
        names = [os.path.basename(f) for f in files]
        stem, ext = os.path.splitext(a.sheet)
        for scale in a.real_scales:
            imgs = images if scale == 1 else [resample_rows(im, scale) for im in images]
            limit = 1.0 if scale <= 1 else 2.0
            print(
                f"\n  volume road, {scale:g}x rows: the scans in groups of {GROUP} as volumes (runModel, "
                f"generateCurve); steps target <= {limit:g} % on every scan"
            )
            tables = {}
            for name, s in sess.items():
                for channels, label in ((3, "3-channel"), (1, "sparse")):
                    session = s[0] if channels == 3 else s[1]
                    all_curves = segment_groups(session, imgs, channels, road)
                    figs = [real_scan_figures(cv) for cv in all_curves]
                    ilm, rpe = print_step_figures(name, label, figs, limit)
                    key = f"{name} {label}"
                    tables[key] = spike_table(all_curves)
                    tag = f"{scale:g}x_{name}_{'3ch' if channels == 3 else 'sparse'}"
                    if name == "new":
                        path = f"{stem}_volume_{tag}{ext}"
                        overlay_sheet(imgs, all_curves, names, path, scale=0.5 / scale**0.5)
                        print(f"    overlay sheet, all scans: {path}")
                    path = f"{stem}_worst_{tag}{ext}"
                    worst_sheet(imgs, all_curves, names, tables[key], path, key)
                    print(f"    overlay sheet, worst scan per boundary: {path}")
            _print_spikes(tables, len(imgs))

    if "timing" not in parts:
        return

    repeat = 3 if a.quick else 7
    print(f"\ninference time per 496 x 512 B-frame (input 512 x 512), best of {repeat}, {os.cpu_count()} CPUs:")
    for level in ("basic", "all"):
        ss = sess if level == "basic" and not a.threads else {n: _sessions(e, level) for n, e in nets.items()}
        for channels, label in ((3, "3-channel"), (1, "sparse")):
            names = list(ss)
            t = time_per_frame([ss[n][0 if channels == 3 else 1] for n in names], channels, repeat)
            line = ", ".join(f"{n} {v * 1e3:7.1f} ms" for n, v in zip(names, t))
            ratio = f", new / baseline = {t[0] / t[1]:.2f} (target <= 1.3)" if len(t) > 1 else ""
            print(f"  optimisation {level:5s} {label:9s}: {line}{ratio}")


if __name__ == "__main__":
    main()
