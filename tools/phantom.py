"""Synthetic retinal OCT phantoms with known layer boundaries.

A phantom is a volume of frames x rows x columns (B-frames of A-scans) showing a
curved retina with the 14 boundaries of ``LAYER_BOUNDARY_KEYS`` at known rows,
a foveal pit, speckle noise and the shadows of superficial vessels, together with
the label volume that a segmentation network is trained to reproduce and a
matching OCTA (flow) volume.

Label scheme of ``Phantom.labels``:
    0  background: vitreous above ILM and everything below CHOROID
    1  intraretinal fluid (cysts), 2 subretinal fluid (only with ``fluid=True``)
    3  ILM..NFLGCL      4  NFLGCL..IPLINL    5  IPLINL..INLOPL   6  INLOPL..OPLONL
    7  OPLONL..EZ       8  EZ..EZIZ          9  EZIZ..RPEBM     10  RPEBM..CHOROID
A voxel at row r lies in the region [top, bottom) of the boundaries around it, so
the top edge of label k+1 is ceil of the boundary row.

Usage as a script writes a volume file:
    python tools/phantom.py OUT.tif [--shape F R C] [--seed N] [--noise X]
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass, field

import numpy as np

LAYER_BOUNDARY_KEYS = (
    "PVD",
    "ILM",
    "NFLGCL",
    "GCLIPL",
    "IPLINL",
    "INLOPL",
    "OPLONL",
    "ELM",
    "EZ",
    "EZIZ",
    "IZRPE",
    "RPEBM",
    "SATHAL",
    "CHOROID",
)

# Layer thicknesses in rows for a 496-row B-frame: (upper boundary, lower boundary, thickness).
_THICKNESS_496 = {
    ("ILM", "NFLGCL"): 12.0,
    ("NFLGCL", "GCLIPL"): 12.0,
    ("GCLIPL", "IPLINL"): 10.0,
    ("IPLINL", "INLOPL"): 10.0,
    ("INLOPL", "OPLONL"): 8.0,
    ("OPLONL", "ELM"): 22.0,
    ("ELM", "EZ"): 5.0,
    ("EZ", "EZIZ"): 4.0,
    ("EZIZ", "IZRPE"): 3.0,  # fixed: the interdigitation zone is 3 rows thick
    ("IZRPE", "RPEBM"): 6.0,
    ("RPEBM", "SATHAL"): 25.0,
    ("SATHAL", "CHOROID"): 25.0,
}
_INNER = {("ILM", "NFLGCL"), ("NFLGCL", "GCLIPL"), ("GCLIPL", "IPLINL"), ("IPLINL", "INLOPL"), ("INLOPL", "OPLONL")}

# Mean reflectivity (0..1) of the region that starts at each boundary.
_REFLECTIVITY = {
    "above": 0.03,
    "PVD": 0.04,
    "ILM": 0.78,
    "NFLGCL": 0.38,
    "GCLIPL": 0.58,
    "IPLINL": 0.26,
    "INLOPL": 0.52,
    "OPLONL": 0.13,
    "ELM": 0.22,
    "EZ": 0.88,
    "EZIZ": 0.42,
    "IZRPE": 0.95,
    "RPEBM": 0.55,
    "SATHAL": 0.38,
    "CHOROID": 0.10,
}

# Label of the region that starts at each boundary (regions not listed are 0).
_LABEL_FROM = {
    "ILM": 3,
    "NFLGCL": 4,
    "GCLIPL": 4,
    "IPLINL": 5,
    "INLOPL": 6,
    "OPLONL": 7,
    "ELM": 7,
    "EZ": 8,
    "EZIZ": 9,
    "IZRPE": 9,
    "RPEBM": 10,
    "SATHAL": 10,
}


@dataclass
class Phantom:
    volume: np.ndarray  # (frames, rows, cols), dtype as asked
    boundaries: dict = field(default_factory=dict)  # key -> float32 (frames, cols) rows
    labels: np.ndarray | None = None  # uint8 (frames, rows, cols)
    octa: np.ndarray | None = None  # same shape and dtype as volume

    @property
    def shape(self):
        return self.volume.shape


def _smooth_noise(rng, shape, scale):
    """Low-frequency random field in [-1, 1] by bilinear upsampling of a coarse grid."""
    f, c = shape
    gf, gc = max(2, int(f / scale) + 2), max(2, int(c / scale) + 2)
    grid = rng.uniform(-1.0, 1.0, size=(gf, gc))
    yf = np.linspace(0, gf - 1.001, f)
    xc = np.linspace(0, gc - 1.001, c)
    y0, x0 = yf.astype(int), xc.astype(int)
    wy, wx = (yf - y0)[:, None], (xc - x0)[None, :]
    g00 = grid[y0][:, x0]
    g01 = grid[y0][:, x0 + 1]
    g10 = grid[y0 + 1][:, x0]
    g11 = grid[y0 + 1][:, x0 + 1]
    return (1 - wy) * ((1 - wx) * g00 + wx * g01) + wy * ((1 - wx) * g10 + wx * g11)


def make_boundaries(frames, rows, cols, seed=0, curvature=1.0, fovea=True, tilt=None):
    """The 14 boundary surfaces as float32 arrays (frames, cols) of rows, top to bottom."""
    rng = np.random.default_rng(seed)
    scale = float(np.clip(rows / 496.0, 0.45, 1.6))
    fy = np.linspace(-1.0, 1.0, frames)[:, None] if frames > 1 else np.zeros((1, 1))
    xx = np.linspace(-1.0, 1.0, cols)[None, :]
    total = sum(_THICKNESS_496.values()) * scale
    # Bowl-shaped RPE with a random tilt and gentle undulation.
    tilt = rng.uniform(-0.04, 0.04, size=2) if tilt is None else np.asarray(tilt, float)
    bowl = curvature * 0.06 * rows * (0.8 * xx**2 + 0.5 * fy**2)
    wobble = 0.012 * rows * _smooth_noise(rng, (frames, cols), max(4.0, cols / 3))
    top_room = 0.22 * rows + 8 * scale
    ilm_base = top_room + tilt[0] * rows * xx + tilt[1] * rows * fy - bowl + wobble
    ilm_base += 0.06 * rows * curvature  # keep the bowl inside the frame
    # Foveal pit: inner layers thin towards the centre, the outer nuclear layer thickens.
    cy, cx = rng.uniform(-0.15, 0.15, size=2)
    r2 = ((xx - cx) / 0.28) ** 2 + ((fy - cy) / 0.28) ** 2
    pit = np.exp(-r2) if fovea else np.zeros_like(r2)
    b = {}
    b["ILM"] = ilm_base
    order = [
        "ILM",
        "NFLGCL",
        "GCLIPL",
        "IPLINL",
        "INLOPL",
        "OPLONL",
        "ELM",
        "EZ",
        "EZIZ",
        "IZRPE",
        "RPEBM",
        "SATHAL",
        "CHOROID",
    ]
    inner_loss = 0.0
    for upper, lower in zip(order[:-1], order[1:]):
        t = _THICKNESS_496[(upper, lower)]
        if (upper, lower) == ("EZIZ", "IZRPE"):
            thick = np.full_like(ilm_base, t)
        else:
            vary = 1.0 + 0.08 * _smooth_noise(rng, (frames, cols), max(4.0, cols / 4))
            thick = t * scale * vary
        if (upper, lower) in _INNER:
            loss = 0.85 * pit * thick
            inner_loss = inner_loss + loss
            thick = thick - loss
        if (upper, lower) == ("OPLONL", "ELM"):
            thick = thick + 0.35 * inner_loss
        b[lower] = b[upper] + thick
    # The retinal pigment epithelium follows the smooth bowl; the pit only moves the inner
    # boundaries, so every A-scan is shifted to put RPEBM back on its undisturbed course.
    rpe_target = (
        ilm_base
        + sum(
            t * scale for (u, l), t in _THICKNESS_496.items() if l in order[: order.index("RPEBM") + 1] and u != "EZIZ"
        )
        + 3.0
    )
    delta = rpe_target - b["RPEBM"]
    for k in order:
        b[k] = b[k] + delta
    # The posterior vitreous membrane floats above the ILM, closer at the fovea edge.
    b["PVD"] = b["ILM"] - (6.0 + 6.0 * (1 - pit)) * scale - 2.0
    # Keep everything inside the frame.
    lo = min(float(v.min()) for v in b.values())
    hi = max(float(v.max()) for v in b.values())
    shift = 0.0
    if lo < 2:
        shift = 2 - lo
    if hi + shift > rows - 3:
        shift = (rows - 3) - hi
    del total
    return {k: (b[k] + shift).astype(np.float32) for k in LAYER_BOUNDARY_KEYS}


def _region_index(boundaries, rows):
    """For every voxel, how many of the ordered boundaries lie at or above it."""
    keys = LAYER_BOUNDARY_KEYS
    f, c = boundaries["ILM"].shape
    r = np.arange(rows, dtype=np.float32)[None, :, None]
    idx = np.zeros((f, rows, c), dtype=np.uint8)
    for k in keys:
        idx += (r >= boundaries[k][:, None, :]).astype(np.uint8)
    return idx  # 0 above PVD, i above the (i+1)-th boundary, 14 below CHOROID


def make_phantom(
    frames=16,
    rows=128,
    cols=128,
    seed=0,
    noise=0.08,
    dtype="uint8",
    curvature=1.0,
    fovea=True,
    vessels=True,
    fluid=False,
    contrast=1.0,
    speckle=True,
) -> Phantom:
    """A phantom volume with known boundaries, labels and a matching OCTA volume."""
    if min(frames, rows, cols) < 1:
        raise ValueError("frames, rows and cols must be positive")
    rng = np.random.default_rng(seed)
    bnd = make_boundaries(frames, rows, cols, seed=seed, curvature=curvature, fovea=fovea)
    region = _region_index(bnd, rows)

    # Reflectivity per region, then a thin bright ELM line and a faint PVD line.
    refl_table = np.array([_REFLECTIVITY["above"]] + [_REFLECTIVITY[k] for k in LAYER_BOUNDARY_KEYS], dtype=np.float32)
    img = refl_table[region]
    label_table = np.zeros(15, dtype=np.uint8)
    for i, k in enumerate(LAYER_BOUNDARY_KEYS):
        label_table[i + 1] = _LABEL_FROM.get(k, 0)
    labels = label_table[region]
    r = np.arange(rows, dtype=np.float32)[None, :, None]
    for key, gain in (("ELM", 0.35), ("PVD", 0.18)):
        img += gain * np.exp(-0.5 * ((r - bnd[key][:, None, :]) / 0.8) ** 2)
    # Choroidal vessels: dark lumens in the choroid.
    chor = labels == 10
    tex = rng.random((frames, rows, cols)).astype(np.float32)
    img = np.where(chor, img * (0.55 + 0.8 * tex**2), img)

    if fluid:
        ff, cc = np.meshgrid(np.arange(frames), np.arange(cols), indexing="ij")
        for _ in range(max(1, frames * cols // 4000)):
            f0, c0 = rng.integers(0, frames), rng.integers(cols // 5, 4 * cols // 5)
            top, bot = bnd["IPLINL"][f0, c0], bnd["ELM"][f0, c0]
            r0 = rng.uniform(top + 1, max(top + 1.5, bot - 1))
            ry = max(1.5, 0.3 * (bot - top))
            rc = rng.uniform(2, max(3, cols / 25))
            rf = max(0.6, rc * frames / cols)
            d = ((ff - f0) / rf) ** 2 + ((cc - c0) / rc) ** 2
            cyst = (d[:, None, :] + ((r - r0) / ry) ** 2) < 1.0
            cyst &= (labels >= 5) & (labels <= 7)
            labels[cyst] = 1
            img[cyst] = 0.02
        # A shallow subretinal detachment under the fovea region.
        f0, c0 = frames // 2, cols // 2
        h = 4.0 * np.exp(-(((ff - f0) / max(1, frames / 6)) ** 2 + ((cc - c0) / (cols / 8)) ** 2))
        under = (r >= bnd["EZIZ"][:, None, :]) & (r < bnd["EZIZ"][:, None, :] + h[:, None, :]) & (h[:, None, :] > 1)
        labels[under & (labels == 9)] = 2
        img[under & (labels == 2)] = 0.03

    # Superficial vessels: bright in the nerve fibre layer, shadows below.
    flow = np.zeros((frames, rows, cols), dtype=np.float32)
    if vessels:
        n_vessels = max(1, cols // 48)
        for _ in range(n_vessels):
            c0 = rng.uniform(0.05, 0.95) * cols
            slope = rng.uniform(-0.3, 0.3) * cols / max(frames, 1)
            width = rng.uniform(1.5, 3.0) * max(rows / 496.0, 0.6)
            cpos = c0 + slope * np.arange(frames)
            cols_idx = np.arange(cols)[None, :]
            prof = np.exp(-0.5 * ((cols_idx - cpos[:, None]) / width) ** 2)  # (frames, cols)
            vessel_row = bnd["NFLGCL"] - 1.0
            in_vessel = np.exp(-0.5 * ((r - vessel_row[:, None, :]) / (width + 0.5)) ** 2) * prof[:, None, :]
            img = img + 0.35 * in_vessel
            below = r > (vessel_row[:, None, :] + width)
            img = np.where(below, img * (1.0 - 0.6 * prof[:, None, :]), img)
            flow = np.maximum(flow, in_vessel)
    # Capillary plexuses (inner and deep) and the choriocapillaris for the OCTA volume.
    plex = (0.5 + 0.5 * _smooth_noise(rng, (frames, cols), 3.0)) ** 3
    for key, amp in (("GCLIPL", 0.5), ("INLOPL", 0.45)):
        flow = np.maximum(flow, amp * plex[:, None, :] * np.exp(-0.5 * ((r - bnd[key][:, None, :]) / 1.2) ** 2))
    flow = np.maximum(flow, 0.6 * chor * tex)

    # Axial blur (coherence length), speckle and additive noise.
    img = 0.25 * np.roll(img, 1, axis=1) + 0.5 * img + 0.25 * np.roll(img, -1, axis=1)
    img *= contrast
    if speckle:
        img = img * rng.gamma(4.0, 0.25, size=img.shape).astype(np.float32)
    img = img + noise * rng.standard_normal(img.shape).astype(np.float32)
    octa = flow * rng.gamma(3.0, 1.0 / 3.0, size=flow.shape).astype(np.float32) + 0.05 * noise * rng.random(
        flow.shape, dtype=np.float32
    )

    volume = _to_dtype(img, dtype)
    octa_v = _to_dtype(octa, dtype)
    return Phantom(volume=volume, boundaries=bnd, labels=labels, octa=octa_v)


def _to_dtype(img, dtype):
    dtype = np.dtype(dtype)
    img = np.clip(img, 0.0, 1.0)
    if dtype == np.uint8:
        return (img * 255.0 + 0.5).astype(np.uint8)
    if dtype == np.uint16:
        return (img * 65535.0 + 0.5).astype(np.uint16)
    return img.astype(dtype)


def boundary_error(curves, boundaries, keys=None):
    """Mean absolute difference in rows per key between two boundary sets."""
    keys = keys or [k for k in LAYER_BOUNDARY_KEYS if k in curves and k in boundaries]
    return {k: float(np.mean(np.abs(np.asarray(curves[k], np.float64) - boundaries[k]))) for k in keys}


def _main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out", help="output file (.tif/.tiff or .npy)")
    ap.add_argument("--shape", nargs=3, type=int, default=(32, 496, 512), metavar=("F", "R", "C"))
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--noise", type=float, default=0.12)
    ap.add_argument("--octa", help="also write the OCTA volume to this file")
    a = ap.parse_args()
    ph = make_phantom(*a.shape, seed=a.seed, noise=a.noise)
    _write(a.out, ph.volume)
    if a.octa:
        _write(a.octa, ph.octa)


def _write(path, vol):
    if path.lower().endswith((".tif", ".tiff")):
        import tifffile

        tifffile.imwrite(path, vol, compression="zlib")
    else:
        np.save(path, vol)


if __name__ == "__main__":
    _main()
