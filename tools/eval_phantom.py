"""Evaluation phantoms of a second, independent kind, for checking the segmentation network.

Never used for training. The volumes differ on purpose from both ``phantom.py`` and
the training generator ``synth_oct.py``:

- geometry: the retinal pigment epithelium lies on a tilted sphere cap (radius of
  curvature of the eye, random), layer thicknesses are cubic splines through a few
  random knots per layer, the foveal pit is a raised-cosine dip of random radius,
  the nerve fibre layer grows linearly towards one side, and small cyst clusters
  sit in the inner nuclear and outer plexiform layers;
- appearance: grey levels are drawn directly in the displayed (already
  compressed) domain from per-layer intervals, with Rician noise (magnitude of a
  complex Gaussian) on top of multiplicative Rayleigh-amplitude speckle, an
  anisotropic box blur, a linear lateral brightness ramp and a few vertical
  shadow bands with soft edges.

Labels and boundaries follow the conventions of ``phantom.py`` (the 14 keys of
``LAYER_BOUNDARY_KEYS``, label 0..10, a row r is below a boundary b when r >= b).

    from eval_phantom import make_volume, EVAL_CASES, make_circle_volume, CIRCLE_CASES
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from scipy.interpolate import CubicSpline

import phantom

KEYS = phantom.LAYER_BOUNDARY_KEYS

# Thickness (rows of a 496-row B-scan) of the layer below each key: (mean, spread).
_LAYERS = [
    ("ILM", 11.0, 4.0),
    ("NFLGCL", 11.0, 3.0),
    ("GCLIPL", 9.0, 2.0),
    ("IPLINL", 9.5, 2.0),
    ("INLOPL", 7.5, 2.0),
    ("OPLONL", 20.0, 5.0),
    ("ELM", 6.0, 1.5),
    ("EZ", 4.5, 1.0),
    ("EZIZ", 3.0, 0.0),
    ("IZRPE", 5.5, 1.5),
    ("RPEBM", 22.0, 8.0),
    ("SATHAL", 22.0, 8.0),
]
# Displayed grey level of the region starting at each key: (low, high).
_GREY = {
    "above": (0.02, 0.12),
    "PVD": (0.02, 0.12),
    "ILM": (0.55, 0.85),
    "NFLGCL": (0.30, 0.50),
    "GCLIPL": (0.42, 0.65),
    "IPLINL": (0.18, 0.34),
    "INLOPL": (0.40, 0.62),
    "OPLONL": (0.10, 0.25),
    "ELM": (0.22, 0.40),
    "EZ": (0.70, 0.95),
    "EZIZ": (0.38, 0.58),
    "IZRPE": (0.80, 1.00),
    "RPEBM": (0.40, 0.62),
    "SATHAL": (0.28, 0.48),
    "CHOROID": (0.06, 0.18),
}
_LABEL = np.zeros(len(KEYS) + 1, dtype=np.uint8)
for _i, _k in enumerate(KEYS):
    _LABEL[_i + 1] = phantom._LABEL_FROM.get(_k, 0)


@dataclass
class EvalVolume:
    volume: np.ndarray  # (frames, rows, cols) uint8
    boundaries: dict  # key -> float32 (frames, cols)
    labels: np.ndarray  # uint8 (frames, rows, cols)


def _spline(rng, n_knots, length, spread):
    """A smooth profile over [0, length) through random knots, mean 1, relative spread."""
    kx = np.linspace(0, length - 1, n_knots)
    ky = 1.0 + spread * rng.uniform(-1, 1, size=n_knots)
    return CubicSpline(kx, ky, bc_type="natural")


def _stack_from_rpe(rpe, thick):
    """Boundaries stacked upwards from the RPE bottom and downwards into the choroid by the
    layer thicknesses (PVD excluded)."""
    order = [k for k, _, _ in _LAYERS] + ["CHOROID"]
    b = {"RPEBM": rpe}
    idx = order.index("RPEBM")
    for i in range(idx - 1, -1, -1):
        b[order[i]] = b[order[i + 1]] - thick[order[i]]
    for i in range(idx + 1, len(order)):
        b[order[i]] = b[order[i - 1]] + thick[order[i - 1]]
    return b


def make_volume(frames, rows, cols, seed=0) -> EvalVolume:
    rng = np.random.default_rng(seed)
    s = rows / 496.0
    f = np.arange(frames, dtype=np.float64)[:, None]
    x = np.arange(cols, dtype=np.float64)[None, :]
    # Sphere cap: rows of the RPE bottom.
    radius = rng.uniform(4.0, 12.0) * cols  # in pixels; larger is flatter
    cx, cf = rng.uniform(0.2, 0.8) * cols, rng.uniform(0.0, 1.0) * frames
    fscale = cols / max(frames, 1) * rng.uniform(0.3, 1.0)
    d2 = (x - cx) ** 2 + ((f - cf) * fscale) ** 2
    sag = radius - np.sqrt(np.maximum(radius**2 - d2, 0.0))
    tilt = math.tan(math.radians(rng.uniform(-9, 9)))
    rpe = rng.uniform(0.55, 0.72) * rows - sag + tilt * (x - cols / 2)
    # Layer thickness maps (frames x cols): a spline along x, drifting slowly over frames.
    thick = {}
    for key, mean, spread in _LAYERS:
        base = mean * s * rng.uniform(0.75, 1.3)
        sp_a = _spline(rng, int(rng.integers(3, 7)), cols, 0.25)
        sp_b = _spline(rng, int(rng.integers(3, 7)), cols, 0.25)
        t = np.linspace(0, 1, frames)[:, None]
        prof = (1 - t) * sp_a(x[0])[None, :] + t * sp_b(x[0])[None, :]
        thick[key] = np.full((frames, cols), 3.0) if key == "EZIZ" else np.maximum(base * prof, 1.0)
    # Nerve fibre layer towards one side (the disc).
    side = rng.choice([-1.0, 1.0])
    ramp = np.clip(0.5 + side * (x - cols / 2) / cols, 0, 1)
    thick["ILM"] = thick["ILM"] * (1 + rng.uniform(0.0, 2.0) * ramp)
    # Foveal pit: raised cosine; inner layers lose up to most of their thickness.
    if rng.random() < 0.8:
        fx, ff = rng.uniform(0.3, 0.7) * cols, rng.uniform(0.3, 0.7) * frames
        rad = rng.uniform(0.12, 0.3) * cols
        r = np.sqrt((x - fx) ** 2 + ((f - ff) * fscale) ** 2) / rad
        dip = np.where(r < 1, 0.5 * (1 + np.cos(np.pi * np.clip(r, 0, 1))), 0.0) * rng.uniform(0.6, 0.95)
        lost = 0.0
        for key in ("ILM", "NFLGCL", "GCLIPL", "IPLINL", "INLOPL"):
            loss = dip * (thick[key] - 0.5)
            thick[key] = thick[key] - loss
            lost = lost + loss
        thick["OPLONL"] = thick["OPLONL"] + 0.3 * lost
    # Stack upwards from the RPE bottom and downwards into the choroid.
    b = _stack_from_rpe(rpe, thick)
    b["PVD"] = b["ILM"] - rng.uniform(3, 15) * s
    lo = min(float(v.min()) for v in b.values())
    hi = max(float(v.max()) for v in b.values())
    shift = 0.0
    if lo < 3:
        shift = 3 - lo
    if hi + shift > rows - 4:
        shift = rows - 4 - hi
    b = {k: (v + shift).astype(np.float32) for k, v in b.items()}
    return _render(rng, b, frames, rows, cols, s, fscale)


def _render(rng, b, frames, rows, cols, s, fscale, vessels=()):
    """Volume and labels of the boundaries b; vessels: (column, half width, darkening) shadows."""
    f = np.arange(frames, dtype=np.float64)[:, None]
    x = np.arange(cols, dtype=np.float64)[None, :]
    rr = np.arange(rows, dtype=np.float32)[None, :, None]
    region = np.zeros((frames, rows, cols), dtype=np.uint8)
    for k in KEYS:
        region += (rr >= b[k][:, None, :]).astype(np.uint8)
    labels = _LABEL[region]
    grey = np.array([rng.uniform(*_GREY["above"])] + [rng.uniform(*_GREY[k]) for k in KEYS], dtype=np.float32)
    img = grey[region]
    # Cyst clusters (label 1) in the INL / OPL.
    if rng.random() < 0.5:
        for _ in range(int(rng.integers(2, 9))):
            f0 = int(rng.integers(0, frames))
            c0 = rng.uniform(0.15, 0.85) * cols
            r0 = 0.5 * (b["IPLINL"][f0, int(c0)] + b["OPLONL"][f0, int(c0)])
            a, bb = rng.uniform(2, 8) * s, rng.uniform(2, 6) * s
            fr = max(0.6, a / fscale)
            m = (((x[None] - c0) / a) ** 2 + ((rr - r0) / bb) ** 2 + ((f[:, :, None] - f0) / fr) ** 2) < 1.0
            m &= (labels >= 5) & (labels <= 7)
            labels[m] = 1
            img[m] = grey[0]
    # Choroid texture (dark vessel lumens).
    ch = labels == 10
    lum = rng.random((frames, rows, cols)).astype(np.float32)
    img = np.where(ch, img * (0.6 + 0.6 * lum), img)
    # Lateral ramp and shadow bands.
    img *= (1.0 + rng.uniform(-0.25, 0.25) * (x[None] / cols - 0.5)).astype(np.float32)
    for _ in range(int(rng.integers(0, 4))):
        c0, w = rng.uniform(0, cols), rng.uniform(1, 5) * s
        band = 1 - rng.uniform(0.3, 0.7) / (1 + np.exp(np.minimum((np.abs(x - c0) - w) / 0.8, 60.0)))
        below = rr > (b["NFLGCL"][:, None, :] - 1)
        img = np.where(below, img * band[None].astype(np.float32), img)
    for c0, w, depth in vessels:  # large vessels: a bright lumen in the NFL and a deep shadow
        d = np.minimum(np.abs(x - c0), cols - np.abs(x - c0))  # the circle closes on itself
        band = 1 - depth / (1 + np.exp(np.minimum((d - w) / 0.7, 60.0)))
        mid = 0.5 * (b["ILM"] + b["NFLGCL"])[:, None, :]
        lumen = (np.abs(rr - mid) < 0.8 * w * s) & (d[None] < w)
        img = np.where(lumen, np.maximum(img, grey[KEYS.index("ILM") + 1]), img)
        img = np.where(rr > mid + 0.8 * w * s, img * band[None].astype(np.float32), img)
    # Rayleigh-amplitude speckle, box blur, Rician noise.
    sp = rng.rayleigh(1.0 / math.sqrt(math.pi / 2), size=img.shape).astype(np.float32)
    img = img * (1 + rng.uniform(0.3, 0.7) * (sp - 1))
    k = int(rng.integers(1, 3))
    if k > 1:
        img = (img + np.roll(img, 1, axis=2) + np.roll(img, 1, axis=1)) / 3
    sigma = rng.uniform(0.04, 0.12)
    re = img + sigma * rng.standard_normal(img.shape).astype(np.float32)
    im = sigma * rng.standard_normal(img.shape).astype(np.float32)
    img = np.sqrt(re * re + im * im)
    vol = (np.clip(img / max(float(np.percentile(img, 99.9)), 1e-6), 0, 1) * 255 + 0.5).astype(np.uint8)
    return EvalVolume(volume=vol, boundaries=b, labels=labels)


def make_circle_volume(frames, rows, cols, seed=0) -> EvalVolume:
    """Circular scans around the optic disc: the columns run once around the circle.

    The nerve fibre layer follows two raised-cosine humps (superior and inferior,
    60-200 um) over a thin temporal and nasal floor; the ganglion cell layer is
    thinner than at the macula; the RPE rises and falls once around the circle (the
    disc plane is tilted against the scan); the large arcade vessels sit in the
    humps with deep shadows. Frames are circles of slightly growing radius."""
    rng = np.random.default_rng(seed)
    s = rows / 496.0
    um_row = 3.9 / s
    f = np.arange(frames, dtype=np.float64)[:, None]
    x = np.arange(cols, dtype=np.float64)[None, :]
    eye = rng.choice([-1.0, 1.0])
    phi = eye * 2 * math.pi * x / cols + rng.uniform(0, 2 * math.pi)  # 0 = temporal
    grow = 1.0 - 0.015 * f  # NFL thins a little as the radius grows

    def hump(centre, width):
        c = np.cos(phi - centre)
        return np.clip((c - math.cos(width)) / (1 - math.cos(width)), 0, 1) ** 1.5

    floor = rng.uniform(55.0, 75.0)
    sup_c, inf_c = math.radians(rng.uniform(65, 100)), -math.radians(rng.uniform(65, 100))
    nfl_um = (
        floor
        + rng.uniform(70.0, 130.0) * hump(sup_c, math.radians(rng.uniform(50, 80)))
        + rng.uniform(70.0, 130.0) * hump(inf_c, math.radians(rng.uniform(50, 80)))
        + rng.uniform(0.0, 25.0) * hump(math.pi, math.radians(60))
    )
    nfl_um = np.clip(nfl_um * grow, 60.0, 200.0)
    thick = {}
    for key, mean, spread in _LAYERS:
        base = mean * s * rng.uniform(0.8, 1.2)
        if key in ("NFLGCL", "GCLIPL"):
            base *= rng.uniform(0.45, 0.75)
        prof = _spline(rng, int(rng.integers(4, 9)), cols, 0.15)(x[0])[None, :]
        thick[key] = np.full((frames, cols), 3.0) if key == "EZIZ" else np.maximum(base * prof + 0 * f, 1.0)
    thick["ILM"] = nfl_um / um_row
    rpe = rows * rng.uniform(0.55, 0.68) + rng.uniform(5, 25) * s * np.sin(phi - rng.uniform(0, 2 * math.pi))
    rpe = rpe + 0.6 * s * f
    b = _stack_from_rpe(rpe + 0 * f, thick)
    b["PVD"] = b["ILM"] - rng.uniform(3, 15) * s
    lo = min(float(v.min()) for v in b.values())
    hi = max(float(v.max()) for v in b.values())
    shift = 3 - lo if lo < 3 else (rows - 4 - hi if hi > rows - 4 else 0.0)
    b = {k: (v + shift).astype(np.float32) for k, v in b.items()}
    vessels = []
    for centre in (sup_c, inf_c):
        for _ in range(int(rng.integers(2, 4))):
            th = centre + math.radians(rng.uniform(-25, 25))
            col = ((th - phi[0, 0]) * eye) % (2 * math.pi) / (2 * math.pi) * cols
            vessels.append((col, rng.uniform(2.0, 6.0) * cols / 768, rng.uniform(0.4, 0.8)))
    return _render(rng, b, frames, rows, cols, s, cols / max(frames, 1), vessels)


# (frames, rows, cols, seed) of the peripapillary evaluation set.
CIRCLE_CASES = (
    (4, 496, 768, 71001),
    (6, 496, 512, 71002),
    (3, 496, 1024, 71003),
    (8, 512, 768, 71004),
)

# (frames, rows, cols, seed) of the evaluation set.
EVAL_CASES = (
    (32, 496, 64, 70001),
    (40, 512, 80, 70002),
    (12, 496, 256, 70003),
    (8, 448, 192, 70004),
    (64, 384, 128, 70005),
    (20, 640, 160, 70006),
)
