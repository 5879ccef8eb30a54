"""Reference pre- and post-processing of the segmentation network, in plain numpy.

Used by the training tool (to build samples the way the inference road builds
network inputs), by the benchmark when the package's own runner is missing, and
to score a network on held-out phantoms. Slow but simple; not part of the package.

Conventions shared with the inference road:
- intensities are mat2gray-scaled over the whole volume;
- a volume is sparse when it has more than twice as many A-scans as frames and
  fewer than 96 frames; it is then resampled along the frame axis (linearly,
  end frames aligned) to min(A-scans, 11 * max(frames, 11)) frames;
- interior frames of the working volume are averaged with their two neighbours;
- a network window of frame d holds the averaged frames d - p .. d + p
  (p = channels // 2), mirrored at the ends without repeating the edge frame.
"""

from __future__ import annotations

import numpy as np

import phantom

# Surfaces the network provides, as (boundary key, first label below it); CHOROID is
# the bottom edge of label 10.
MODEL_BOUNDARIES = (
    ("ILM", 3),
    ("NFLGCL", 4),
    ("IPLINL", 5),
    ("INLOPL", 6),
    ("OPLONL", 7),
    ("EZ", 8),
    ("EZIZ", 9),
    ("RPEBM", 10),
    ("CHOROID", 11),
)


def mat2gray(vol):
    vol = np.asarray(vol, dtype=np.float32)
    lo, hi = float(vol.min()), float(vol.max())
    if hi <= lo:
        return np.zeros_like(vol)
    return (vol - lo) / (hi - lo)


def is_sparse(frames: int, cols: int) -> bool:
    return cols > 2 * frames and frames < 96


class WorkingVolume:
    """The resampled (when sparse) and neighbour-averaged frames, computed on demand."""

    def __init__(self, vol):
        self.vol = vol
        f, _, w = vol.shape
        self.n = min(w, 11 * max(f, 11)) if is_sparse(f, w) else f
        self._cache = {}

    def frame_of(self, j: int) -> int:
        """Working frame that lands on frame j of the input volume."""
        f = self.vol.shape[0]
        if self.n == f or f == 1:
            return j if self.n == f else 0
        return int(round(j * (self.n - 1) / (f - 1)))

    def _resampled(self, d: int):
        f = self.vol.shape[0]
        if self.n == f:
            return self.vol[d]
        if f == 1:
            return self.vol[0]
        s = d * (f - 1) / (self.n - 1)
        i0 = min(int(np.floor(s)), f - 2)
        t = np.float32(s - i0)
        return (1 - t) * self.vol[i0] + t * self.vol[i0 + 1]

    def averaged(self, d: int):
        if d not in self._cache:
            if self.n >= 3 and 1 <= d <= self.n - 2:
                a = (self._resampled(d) + self._resampled(d - 1)) + self._resampled(d + 1)
                self._cache[d] = (a / np.float32(3)).astype(np.float32)
            else:
                self._cache[d] = np.asarray(self._resampled(d), dtype=np.float32)
        return self._cache[d]

    def window(self, d: int, channels: int):
        p = channels // 2
        return np.stack([self.averaged(_mirror(d - p + k, self.n)) for k in range(channels)])


def _mirror(i: int, n: int) -> int:
    if n == 1:
        return 0
    period = 2 * (n - 1)
    i = i % period
    return i if i < n else period - i


def working_volume(vol):
    """(working volume, list mapping every input frame to its working frame)."""
    wv = WorkingVolume(vol)
    return wv, [wv.frame_of(j) for j in range(vol.shape[0])]


def window(wv: WorkingVolume, d: int, channels: int):
    return wv.window(d, channels)


def crop_rows(boundaries, rows, min_height=416, multiple=32, margin=12):
    """A band of rows holding PVD..CHOROID, at least min_height high, a multiple of 32."""
    top = int(np.floor(boundaries["PVD"].min())) - margin
    bottom = int(np.ceil(boundaries["CHOROID"].max())) + margin
    height = max(min_height, bottom - top)
    height = min(int(np.ceil(height / multiple) * multiple), rows - rows % multiple)
    centre = (top + bottom) // 2
    top = int(np.clip(centre - height // 2, 0, rows - height))
    return top, top + height


def label_surfaces(labels):
    """Boundary rows (frames, n, cols) of MODEL_BOUNDARIES from label images (frames, rows, cols).

    A boundary lies half a row above the first row of the labels below it (CHOROID:
    half a row below the last row labelled 10)."""
    labels = np.asarray(labels)
    f, rows, c = labels.shape
    out = np.empty((f, len(MODEL_BOUNDARIES), c), dtype=np.float32)
    for i, (_, k) in enumerate(MODEL_BOUNDARIES):
        if k <= 10:
            below = labels >= k
            first = np.argmax(below, axis=1).astype(np.float32)
            first[~below.any(axis=1)] = np.nan
            out[:, i] = first - 0.5
        else:
            ch = labels == 10
            last = rows - 1 - np.argmax(ch[:, ::-1, :], axis=1).astype(np.float32)
            last[~ch.any(axis=1)] = np.nan
            out[:, i] = last + 0.5
    return out


def segment_onnx(session, vol, channels, top, bottom, batch=4):
    """Labels (frames, bottom - top, cols) of every input frame, through an onnxruntime session."""
    scaled = mat2gray(vol)[:, top:bottom]
    wv = WorkingVolume(scaled)
    name = session.get_inputs()[0].name
    f = vol.shape[0]
    labels = np.empty((f, bottom - top, vol.shape[2]), dtype=np.uint8)
    for s in range(0, f, batch):
        js = range(s, min(s + batch, f))
        x = np.stack([wv.window(wv.frame_of(j), channels) for j in js]).astype(np.float32)
        scores = session.run(None, {name: x})[0]
        labels[s : s + len(js)] = np.argmax(scores, axis=1)
    return labels


HELD_OUT = (  # (frames, rows, cols, noise, curvature, fluid)
    (8, 448, 128, 0.12, 1.0, False),
    (16, 496, 256, 0.18, 1.6, False),
    (64, 512, 96, 0.08, 0.5, False),
    (12, 480, 192, 0.05, 1.2, True),
)


def evaluate_onnx(path_or_bytes, channels, seeds=range(9000, 9004), cases=HELD_OUT):
    """Mean absolute boundary error in rows per boundary key on held-out phantoms."""
    import onnxruntime as ort

    opts = ort.SessionOptions()
    sess = ort.InferenceSession(path_or_bytes, opts, providers=["CPUExecutionProvider"])
    errs = {k: [] for k, _ in MODEL_BOUNDARIES}
    for seed, (f, r, c, noise, curv, fluid) in zip(seeds, cases):
        ph = phantom.make_phantom(f, r, c, seed=seed, noise=noise, curvature=curv, fluid=fluid)
        top, bottom = crop_rows(ph.boundaries, r)
        surf = label_surfaces(segment_onnx(sess, ph.volume, channels, top, bottom)) + top
        for i, (key, _) in enumerate(MODEL_BOUNDARIES):
            errs[key].append(np.abs(surf[:, i] - ph.boundaries[key]).ravel())
    return {k: float(np.nanmean(np.concatenate(v))) if v else float("nan") for k, v in errs.items()}
