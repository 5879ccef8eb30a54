"""Train the retinal layer segmentation network on synthetic B-scans and export it to ONNX.

Developer-side tool (needs PyTorch, see requirements-dev.txt); runs on CPU.

Two kinds of training data:
- ``--data synth`` (default): domain-randomised B-scans of ``tools/synth_oct.py``
  (random layer geometry and pathology, random per-layer reflectivity, speckle,
  compression, shadows, padding...), mixed with a share of project phantoms
  (``--phantom-share``). With ``--real DIR`` the grey-level quantiles of the real,
  unlabelled B-scans in DIR are used to histogram-match part of the samples (the
  images themselves are neither stored nor used as training targets).
  Samples are drawn afresh for every step in worker processes, seeded by
  (seed, step), so a run resumed from a checkpoint sees the same data.
- ``--data phantom``: a fixed pool of project phantoms (``tools/phantom.py``).

``--init NET.onnx`` starts from the weights of an exported network of the same
layout (e.g. the shipped one, deciphered); ``--checkpoint FILE`` writes the
training state every ``--checkpoint-every`` steps and ``--resume`` continues
from it; ``--max-minutes`` stops early (checkpoint and export are written), and
``--stop-step N`` stops after step N the same way (the step at which a time limit
stopped a run, to reproduce it).

The network is a small fully-convolutional U-Net. Its input is float32
(N, C, h, w) with intensities scaled to 0..1 (mat2gray of the whole volume,
then cropped to the retina band), h and w multiples of 32. With C = 3 the
channels are the B-frames i-1, i, i+1 of the working volume after neighbour
averaging (the way the inference road prepares them); with C = 1 (the sparse
model) the channel is frame i of the averaged working volume. The first output
holds the class scores (N, 11, h, w) of the labels 0..10 of ``tools/phantom.py``.

Training samples imitate the inference road: a phantom volume is mat2gray-scaled,
resampled along the frame axis when it is sparse (more than twice as many
A-scans as frames and fewer than 96 frames), neighbour-averaged, and cut into
windows around frames that map back to the phantom's own frames; each sample is
a random crop of such a window. Everything is seeded, so a run with the same
arguments gives the same network (same torch build and thread count).

    python tools/train_model.py --channels 3 --out build/model/layerseg.onnx
    python tools/train_model.py --channels 1 --out build/model/layerseg_sparse.onnx
"""

from __future__ import annotations

import argparse
import collections
import math
import multiprocessing as mp
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phantom  # noqa: E402
import segref  # noqa: E402
import synth_oct  # noqa: E402

N_CLASSES = 11
SIZE_MULTIPLE = 32


# ---------------------------------------------------------------------------
# Training data


def _phantom_params(rng: np.random.Generator, dense: bool) -> dict:
    """Random phantom settings: size, noise, curvature, contrast and features."""
    rows = int(rng.integers(416, 641))
    if dense:  # many frames, few A-scans: frames are used as they are
        frames = int(rng.integers(40, 97))
        cols = int(rng.integers(64, min(2 * frames, 160) + 1))
    else:  # sparse: frames are resampled before inference
        frames = int(rng.integers(4, 41))
        cols = int(rng.integers(max(2 * frames + 1, 96), 257))
    return dict(
        frames=frames,
        rows=rows,
        cols=cols,
        seed=int(rng.integers(0, 2**31 - 1)),
        noise=float(rng.uniform(0.02, 0.22)),
        dtype=str(rng.choice(["uint8", "uint8", "uint16", "float32"])),
        curvature=float(rng.uniform(0.0, 2.2)),
        fovea=bool(rng.random() < 0.8),
        vessels=bool(rng.random() < 0.7),
        fluid=bool(rng.random() < 0.25),
        contrast=float(rng.uniform(0.6, 1.4)),
        speckle=bool(rng.random() < 0.9),
    )


def _make_samples(args):
    """Windows (channels, rows, cols) as float16 and their label images, for one phantom."""
    params, channels, per_volume, seed = args
    rng = np.random.default_rng(seed)
    ph = phantom.make_phantom(**params)
    vol = segref.mat2gray(ph.volume)
    working, frame_of = segref.working_volume(vol)
    windows, labels = [], []
    picks = rng.choice(len(frame_of), size=min(per_volume, len(frame_of)), replace=False)
    for j in picks:
        d = frame_of[j]
        windows.append(segref.window(working, d, channels).astype(np.float16))
        labels.append(ph.labels[j])
    band = (float(ph.boundaries["PVD"].min()), float(ph.boundaries["CHOROID"].max()))
    return windows, labels, band


def build_pool(n_volumes: int, channels: int, seed: int, per_volume: int, processes: int):
    rng = np.random.default_rng(seed)
    jobs = []
    for i in range(n_volumes):
        params = _phantom_params(rng, dense=(i % 4 == 0))
        jobs.append((params, channels, per_volume, int(rng.integers(0, 2**31 - 1))))
    with mp.get_context("fork").Pool(processes) as pool:
        results = pool.map(_make_samples, jobs, chunksize=1)
    windows, labels, bands = [], [], []
    for w, l, b in results:
        windows += w
        labels += l
        bands += [b] * len(w)
    return windows, labels, bands


def random_crop(rng, window, label, band, height, width):
    """A crop of the window that holds the retina band most of the time."""
    rows, cols = label.shape
    height = min(height, rows - rows % SIZE_MULTIPLE)
    width = min(width, cols - cols % SIZE_MULTIPLE)
    lo, hi = band
    if rng.random() < 0.85:
        first = max(0, int(math.ceil(hi)) + 6 - height)
        last = min(rows - height, int(math.floor(lo)) - 4)
        top = int(rng.integers(first, last + 1)) if last >= first else int(rng.integers(0, rows - height + 1))
    else:
        top = int(rng.integers(0, rows - height + 1))
    left = int(rng.integers(0, cols - width + 1))
    x = window[:, top : top + height, left : left + width]
    y = label[top : top + height, left : left + width]
    if rng.random() < 0.5:
        x, y = x[:, :, ::-1], y[:, ::-1]
    return x, y


def _phantom_sample(rng, channels, height, width):
    """One window of a project phantom, taken the way the inference road builds it."""
    dense = rng.random() < 0.2
    params = _phantom_params(rng, dense)
    params["rows"] = max(params["rows"], height + 8)
    if dense:
        params["frames"] = int(rng.integers(max(40, width // 2), 97))
        params["cols"] = width
    else:
        params["cols"] = max(params["cols"], width)
        params["frames"] = min(params["frames"], 24)
    ph = phantom.make_phantom(**params)
    wv, frame_of = segref.working_volume(segref.mat2gray(ph.volume))
    j = int(rng.integers(0, len(frame_of)))
    win = wv.window(frame_of[j], channels)
    band = (float(ph.boundaries["PVD"].min()), float(ph.boundaries["CHOROID"].max()))
    x, y = random_crop(rng, win, ph.labels[j], band, height, width)
    return np.ascontiguousarray(x, np.float32), np.ascontiguousarray(y)


# Real B-scans labelled by a teacher network (``--teacher``): (scaled images, labels), set
# in the main process before the sample workers fork, so that they share it.
_TEACHER = None
# Share of the teacher samples given single-frame speckle (``--teacher-speckle``).
_TEACHER_SPECKLE = 0.0


def single_frame_speckle(rng, x, db_range=(35.0, 55.0)):
    """A scaled B-scan (0..1) as one unaveraged frame would show it: its grey levels read as a
    logarithmic scale of a random dynamic range, the intensity multiplied by fully developed
    speckle (an exponential of mean 1 per pixel; its decibels less their mean, -2.51 dB)."""
    db = synth_oct.single_frame_speckle_db(rng, x.shape)
    return np.clip(x + db / rng.uniform(*db_range), 0.0, 1.0).astype(np.float32)


def resample_rows(img, scale, order=1):
    """A B-scan with its rows resampled by ``scale`` (rows are pixel centres: new row r
    samples the old position (r + 0.5) / scale - 0.5), linear for images (order 1) and
    nearest for labels (order 0)."""
    h = img.shape[0]
    n = max(int(round(h * scale)), 1)
    pos = np.clip((np.arange(n) + 0.5) / scale - 0.5, 0, h - 1)
    if order == 0:
        return img[np.clip(np.round(pos).astype(np.int64), 0, h - 1)]
    lo = np.floor(pos).astype(np.int64)
    hi = np.minimum(lo + 1, h - 1)
    t = (pos - lo)[:, None].astype(np.float32)
    a = img.astype(np.float32)
    return (a[lo] * (1 - t) + a[hi] * t).astype(img.dtype if img.dtype.kind == "f" else np.float32)


def teacher_set(teacher_path, folder, rows, threads=2, scales=(1.0,)):
    """The real B-scans of a folder, each min-max scaled (the volume's mat2gray) and cut to a
    band of ``rows`` rows centred on the retina, with the labels that a teacher network (an
    exported ONNX network, channels repeated) gives them: (list of float16 images, list of
    uint8 label images, list of per-column flags of clean labels: layers 3..10 all present,
    in order, without fluid). With ``scales`` every scan and its labels also enter with
    their rows resampled by each scale (the retina as many rows thick as a device of finer
    or coarser axial sampling draws it; the labels are those of the scan at its own rows)."""
    import glob

    import onnxruntime as ort
    from PIL import Image

    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    sess = ort.InferenceSession(teacher_path, opts, providers=["CPUExecutionProvider"])
    inp = sess.get_inputs()[0]
    channels = int(inp.shape[1])
    images, labels, clean = [], [], []
    for f in sorted(glob.glob(os.path.join(folder, "*"))):
        if not f.lower().endswith((".png", ".tif", ".tiff", ".jpg", ".bmp")):
            continue
        a = np.asarray(Image.open(f).convert("L"), dtype=np.float32)
        a = (a - a.min()) / max(float(a.max() - a.min()), 1e-6)
        h, w = a.shape
        ph, pw = -h % SIZE_MULTIPLE, -w % SIZE_MULTIPLE
        padded = np.pad(a, ((0, ph), (0, pw)), mode="edge")
        x = np.repeat(padded[None, None], channels, axis=1)
        lab0 = np.argmax(sess.run(None, {inp.name: x})[0][0], axis=0).astype(np.uint8)[:h, :w]
        for scale in scales:
            img = a if scale == 1 else resample_rows(a, scale)
            lab = lab0 if scale == 1 else resample_rows(lab0, scale, order=0)
            hs = lab.shape[0]
            retina = np.flatnonzero(((lab >= 3) & (lab <= 10)).any(axis=1))
            if retina.size == 0 or hs < rows:
                continue
            top = int(np.clip((retina[0] + retina[-1]) // 2 - rows // 2, 0, hs - rows))
            images.append(img[top : top + rows].astype(np.float16))
            labels.append(np.ascontiguousarray(lab[top : top + rows]))
            clean.append(_clean_columns(labels[-1]))
    return images, labels, clean


def _clean_columns(lab):
    """Per column: the layer labels 3..10 each form one run, top down in order, and no
    fluid (1, 2) is labelled."""
    layered = np.where(lab >= 3, lab.astype(np.int16), -1)
    run = np.maximum.accumulate(layered, axis=0)
    ordered = np.all((layered < 0) | (layered >= run), axis=0)
    present = np.all([(lab == k).any(axis=0) for k in range(3, 11)], axis=0)
    runs = np.sum((lab[1:] != lab[:-1]) & (lab[1:] >= 3), axis=0)  # starts of layer runs
    return ordered & present & ~((lab == 1) | (lab == 2)).any(axis=0) & (runs <= 8)


def _teacher_sample(rng, channels, height, width):
    """A random crop of a teacher-labelled real B-scan, its frame repeated over the channels;
    crops whose labels are clean in 90 % of the columns are preferred (a few draws)."""
    images, labels, clean = _TEACHER
    best = None
    for _ in range(12):
        k = int(rng.integers(0, len(images)))
        left = int(rng.integers(0, labels[k].shape[1] - width + 1))
        share = float(np.mean(clean[k][left : left + width]))
        if best is None or share > best[0]:
            best = (share, k, left)
        if share >= 0.9:
            break
    _, k, left = best
    img, lab = images[k], labels[k]
    rows = lab.shape[0]
    top = int(rng.integers(0, rows - height + 1))
    x = img[top : top + height, left : left + width].astype(np.float32)
    y = lab[top : top + height, left : left + width]
    if _TEACHER_SPECKLE > 0 and rng.random() < _TEACHER_SPECKLE:
        x = single_frame_speckle(rng, x)
    if rng.random() < 0.5:
        x, y = x[:, ::-1], y[:, ::-1]
    x = np.repeat(x[None], channels, axis=0)
    return np.ascontiguousarray(x), np.ascontiguousarray(y)


def synth_batch(job):
    """Network inputs (batch, channels, height, width) and labels of one training step."""
    seed, step, channels, batch, height, width, phantom_share, quantiles = job[:8]
    teacher_share = job[8] if len(job) > 8 and _TEACHER is not None else 0.0
    rng = np.random.default_rng([seed, step])
    xs, ys = [], []
    for _ in range(batch):
        u = rng.random()
        if u < phantom_share:
            x, y = _phantom_sample(rng, channels, height, width)
        elif u < phantom_share + teacher_share:
            x, y = _teacher_sample(rng, channels, height, width)
        else:
            x, y = synth_oct.sample(rng, height, width, channels, quantiles)
        xs.append(x)
        ys.append(y.astype(np.int64))
    return np.stack(xs), np.stack(ys)


# ---------------------------------------------------------------------------
# Network


def build_network(in_channels: int, widths=(16, 32, 48, 64, 80, 96), norm: bool = True):
    """The U-Net; with ``norm=False`` the convolutions carry biases instead of batch
    normalisation (the layout of an exported network, whose normalisation is folded)."""
    import torch
    from torch import nn

    def block(cin, cout):
        if not norm:
            return nn.Sequential(
                nn.Conv2d(cin, cout, 3, padding=1),
                nn.ReLU(inplace=True),
                nn.Conv2d(cout, cout, 3, padding=1),
                nn.ReLU(inplace=True),
            )
        return nn.Sequential(
            nn.Conv2d(cin, cout, 3, padding=1, bias=False),
            nn.BatchNorm2d(cout),
            nn.ReLU(inplace=True),
            nn.Conv2d(cout, cout, 3, padding=1, bias=False),
            nn.BatchNorm2d(cout),
            nn.ReLU(inplace=True),
        )

    class LayerSegNet(nn.Module):
        """U-Net with len(widths) - 1 poolings: input sides must be multiples of 2**(len-1)."""

        def __init__(self):
            super().__init__()
            self.enc = nn.ModuleList()
            cin = in_channels
            for w in widths:
                self.enc.append(block(cin, w))
                cin = w
            self.pool = nn.MaxPool2d(2)
            self.up = nn.ModuleList()
            self.dec = nn.ModuleList()
            for hi, lo in zip(widths[:0:-1], widths[-2::-1]):
                self.up.append(nn.ConvTranspose2d(hi, lo, 2, stride=2))
                self.dec.append(block(2 * lo, lo))
            self.head = nn.Conv2d(widths[0], N_CLASSES, 1)

        def forward(self, x):
            skips = []
            for i, enc in enumerate(self.enc):
                x = enc(x)
                if i < len(self.enc) - 1:
                    skips.append(x)
                    x = self.pool(x)
            for up, dec in zip(self.up, self.dec):
                x = up(x)
                x = dec(torch.cat([x, skips.pop()], dim=1))
            return self.head(x)

    return LayerSegNet()


def forward_convs(net):
    """Convolution modules of the network in the order the forward pass runs them."""
    from torch import nn

    out = []
    for blk in net.enc:
        out += [m for m in blk if isinstance(m, nn.Conv2d)]
    for up, dec in zip(net.up, net.dec):
        out.append(up)
        out += [m for m in dec if isinstance(m, nn.Conv2d)]
    out.append(net.head)
    return out


def load_onnx_weights(net, path):
    """Copies the weights of an exported network (Conv/ConvTranspose nodes in graph order)
    into a network built with ``norm=False``."""
    import onnx
    import torch
    from onnx import numpy_helper

    model = onnx.load(path)
    init = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    nodes = [n for n in model.graph.node if n.op_type in ("Conv", "ConvTranspose")]
    mods = forward_convs(net)
    if len(nodes) != len(mods):
        raise ValueError(f"{path}: {len(nodes)} convolutions, the network has {len(mods)}")
    with torch.no_grad():
        for node, mod in zip(nodes, mods):
            w = init[node.input[1]]
            if tuple(w.shape) != tuple(mod.weight.shape):
                raise ValueError(
                    f"{path}: weight {node.input[1]} has shape {w.shape}, expected {tuple(mod.weight.shape)}"
                )
            mod.weight.copy_(torch.from_numpy(w.copy()))
            if mod.bias is not None:
                b = (
                    init[node.input[2]]
                    if len(node.input) > 2
                    else np.zeros(w.shape[1 if node.op_type == "ConvTranspose" else 0], np.float32)
                )
                mod.bias.copy_(torch.from_numpy(np.asarray(b).copy()))


def _onnx_channels(path):
    import onnx

    dims = onnx.load(path).graph.input[0].type.tensor_type.shape.dim
    return int(dims[1].dim_value)


def average_networks(paths, weights, channels, out):
    """Exports the weighted average of exported networks of one layout (a blend of a network
    and the one it was fine-tuned from keeps part of the behaviour of each). A network of
    another input channel count enters with its first convolution summed over the channels
    (1 from 3: the same answer for a frame repeated over the channels) or spread evenly
    over them (3 from 1)."""
    import torch

    if len(paths) != len(weights):
        raise SystemExit(f"--average: {len(paths)} networks but {len(weights)} weights")
    total = None
    for path, w in zip(paths, weights):
        ch = _onnx_channels(path)
        net = build_network(ch, norm=False)
        load_onnx_weights(net, path)
        params = [[m.weight.detach().clone(), m.bias.detach().clone()] for m in forward_convs(net)]
        if ch != channels:
            first = params[0][0]
            params[0][0] = (
                first.sum(dim=1, keepdim=True) if channels == 1 else first.repeat(1, channels, 1, 1) / channels
            )
        if total is None:
            total = [[w * a, w * b] for a, b in params]
        else:
            for t, (a, b) in zip(total, params):
                t[0] += w * a
                t[1] += w * b
    dest = build_network(channels, norm=False)
    with torch.no_grad():
        for m, (a, b) in zip(forward_convs(dest), total):
            m.weight.copy_(a)
            m.bias.copy_(b)
    export_onnx(dest, channels, out)
    print(f"exported {out}: {' + '.join(f'{w:g} x {p}' for p, w in zip(paths, weights))}", flush=True)


def boundary_weights(y):
    """Pixel weights of the loss: label edges along the rows count five times."""
    import torch

    edge = torch.zeros_like(y, dtype=torch.bool)
    change = y[:, 1:, :] != y[:, :-1, :]
    edge[:, 1:, :] |= change
    edge[:, :-1, :] |= change
    return 1.0 + 4.0 * edge.float()


def far_error_weights(scores, y, reach=3):
    """1 where the prediction is wrong more than ``reach`` rows from every label edge of
    its column (stray pixels that make a boundary curve jump), else 0."""
    import torch

    change = (y[:, 1:, :] != y[:, :-1, :]).float()
    edge = torch.zeros_like(y, dtype=torch.float32)
    edge[:, 1:, :] += change
    edge[:, :-1, :] += change
    near = torch.nn.functional.max_pool2d(edge[:, None], (2 * reach + 1, 1), stride=1, padding=(reach, 0))[:, 0]
    wrong = scores.detach().argmax(dim=1) != y
    return (wrong & (near == 0)).float()


def export_onnx(net, in_channels: int, path: str, opset: int = 17):
    import torch

    net.eval()
    dummy = torch.zeros(1, in_channels, 64, 64)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    torch.onnx.export(
        net,
        (dummy,),
        path,
        dynamo=False,
        opset_version=opset,
        input_names=["input"],
        output_names=["scores"],
        dynamic_axes={"input": {0: "batch", 2: "height", 3: "width"}, "scores": {0: "batch", 2: "height", 3: "width"}},
    )
    import onnx

    model = onnx.load(path)
    onnx.checker.check_model(model)
    # Keep the file self-contained (no external weight files) and free of producer noise.
    model.producer_name = "octseg-train"
    model.producer_version = "1"
    onnx.save_model(model, path, save_as_external_data=False)


# ---------------------------------------------------------------------------


def _phantom_batches(args):
    """Batches of the fixed phantom pool (``--data phantom``), one per step from ``start``."""
    t0 = time.time()
    windows, labels, bands = build_pool(args.volumes, args.channels, args.seed, args.per_volume, args.processes)
    print(f"pool: {len(windows)} windows from {args.volumes} phantoms in {time.time() - t0:.1f} s", flush=True)
    rng = np.random.default_rng(args.seed + 1)

    def gen(start):
        for step in range(1, args.steps + 1):
            height = int(rng.choice([416, 448, 480]))
            ks = rng.integers(0, len(windows), size=args.batch)
            width = min([args.width] + [labels[k].shape[1] // SIZE_MULTIPLE * SIZE_MULTIPLE for k in ks])
            height = min([height] + [labels[k].shape[0] // SIZE_MULTIPLE * SIZE_MULTIPLE for k in ks])
            xs, ys = [], []
            for k in ks:
                x, y = random_crop(rng, windows[k], labels[k], bands[k], height, width)
                xs.append(np.ascontiguousarray(x, dtype=np.float32))
                ys.append(np.ascontiguousarray(y, dtype=np.int64))
            if step >= start:
                yield np.stack(xs), np.stack(ys)

    return gen, None


def _synth_batches(args):
    """Batches drawn afresh for every step in worker processes (``--data synth``)."""
    global _TEACHER, _TEACHER_SPECKLE
    quantiles = synth_oct.real_quantiles(args.real) if args.real else None
    if quantiles is not None:
        print(f"real scans: grey-level quantiles of {len(quantiles)} B-scans from {args.real}", flush=True)
    if args.teacher:
        if not args.real:
            raise SystemExit("--teacher labels the real B-scans of --real: give --real")
        _TEACHER = teacher_set(
            args.teacher, args.real, args.height + SIZE_MULTIPLE, threads=args.threads, scales=args.teacher_scales
        )
        _TEACHER_SPECKLE = args.teacher_speckle
        print(f"teacher {args.teacher}: {len(_TEACHER[0])} labelled real B-scans", flush=True)
    pool = mp.get_context("fork").Pool(args.processes) if args.processes > 0 else None
    share = args.teacher_share if args.teacher else 0.0

    def gen(start):
        jobs = (
            (args.seed, step, args.channels, args.batch, args.height, args.width, args.phantom_share, quantiles, share)
            for step in range(start, args.steps + 1)
        )
        if pool is None:
            yield from map(synth_batch, jobs)
            return
        # A few steps ahead only: results wait in memory until training takes them.
        pending = collections.deque()
        for job in jobs:
            pending.append(pool.apply_async(synth_batch, (job,)))
            if len(pending) > args.prefetch:
                yield pending.popleft().get()
        while pending:
            yield pending.popleft().get()

    return gen, pool


def train(args):
    # Worker processes are forked before torch starts its own threads.
    gen, pool = (_synth_batches if args.data == "synth" else _phantom_batches)(args)
    import torch

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    torch.use_deterministic_algorithms(True, warn_only=True)
    net = build_network(args.channels, norm=args.init is None)
    if args.init:
        load_onnx_weights(net, args.init)
        print(f"initial weights from {args.init}", flush=True)
    n_params = sum(p.numel() for p in net.parameters())
    print(f"network: {n_params} parameters", flush=True)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr, total_steps=args.steps, pct_start=args.warmup)
    start = 1
    if args.resume and args.checkpoint and os.path.exists(args.checkpoint):
        state = torch.load(args.checkpoint, map_location="cpu", weights_only=False)
        net.load_state_dict(state["net"])
        opt.load_state_dict(state["opt"])
        sched.load_state_dict(state["sched"])
        start = int(state["step"]) + 1
        print(f"resumed from {args.checkpoint} at step {start}", flush=True)

    def save(step):
        if not args.checkpoint:
            return
        os.makedirs(os.path.dirname(os.path.abspath(args.checkpoint)), exist_ok=True)
        tmp = args.checkpoint + ".tmp"
        torch.save(
            {
                "net": net.state_dict(),
                "opt": opt.state_dict(),
                "sched": sched.state_dict(),
                "step": step,
                "args": vars(args),
            },
            tmp,
        )
        os.replace(tmp, args.checkpoint)

    lossf = torch.nn.CrossEntropyLoss(reduction="none")
    net.train()
    t0 = time.time()
    running, done, step = 0.0, 0, start - 1
    for step, (xb, yb) in enumerate(gen(start), start=start):
        x = torch.from_numpy(xb)
        y = torch.from_numpy(yb)
        scores = net(x)
        weights = boundary_weights(y)
        if args.far_weight > 0:
            weights = weights + args.far_weight * far_error_weights(scores, y)
        loss = (lossf(scores, y) * weights).mean()
        opt.zero_grad(set_to_none=True)
        loss.backward()
        if args.clip > 0:
            torch.nn.utils.clip_grad_norm_(net.parameters(), args.clip)
        opt.step()
        sched.step()
        running += float(loss.detach())
        done += 1
        el = time.time() - t0
        if step % args.log_every == 0:
            print(
                f"step {step}/{args.steps} loss {running / args.log_every:.4f} "
                f"{el / done:.2f} s/step, eta {el / done * (args.steps - step) / 60:.1f} min",
                flush=True,
            )
            running = 0.0
        if args.checkpoint and step % args.checkpoint_every == 0:
            save(step)
            if args.export_every:
                export_onnx(net, args.channels, args.out)
                stem, ext = os.path.splitext(args.out)
                export_onnx(net, args.channels, f"{stem}_step{step}{ext}")
                net.train()
        if args.max_minutes and el > 60 * args.max_minutes:
            print(f"time limit reached at step {step}", flush=True)
            break
        if args.stop_step and step >= args.stop_step:
            print(f"stopped at step {step}", flush=True)
            break
    save(step)
    if pool is not None:
        pool.terminate()
    export_onnx(net, args.channels, args.out)
    print(f"exported {args.out} ({os.path.getsize(args.out)} bytes) after step {step}", flush=True)
    if args.eval:
        errs = segref.evaluate_onnx(args.out, args.channels, seeds=range(9000, 9004))
        for key, e in errs.items():
            print(f"held-out mean abs error {key}: {e:.3f} px", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--channels", type=int, choices=(1, 3), default=3)
    ap.add_argument("--out", required=True, help="ONNX file to write")
    ap.add_argument("--data", choices=("synth", "phantom"), default="synth")
    ap.add_argument("--real", help="folder of real unlabelled B-scans (grey-level statistics only)")
    ap.add_argument(
        "--phantom-share", type=float, default=0.2, help="share of project phantoms among synthetic samples"
    )
    ap.add_argument("--init", help="start from the weights of this exported network")
    ap.add_argument(
        "--teacher",
        help="exported network whose labels of the real B-scans of --real are trained on (a share of the samples)",
    )
    ap.add_argument(
        "--teacher-share", type=float, default=0.25, help="share of teacher-labelled real samples (with --teacher)"
    )
    ap.add_argument(
        "--teacher-scales",
        nargs="+",
        type=float,
        default=[1.0],
        metavar="S",
        help="the teacher-labelled scans also with their rows resampled by these factors (e.g. 1 1.5 2)",
    )
    ap.add_argument(
        "--teacher-speckle",
        type=float,
        default=0.0,
        help="share of the teacher-labelled samples given simulated single-frame speckle (labels unchanged)",
    )
    ap.add_argument("--checkpoint", help="training state file (written periodically)")
    ap.add_argument("--checkpoint-every", type=int, default=100)
    ap.add_argument(
        "--export-every", action="store_true", help="also export --out (and a copy NAME_stepN) at every checkpoint"
    )
    ap.add_argument("--resume", action="store_true", help="continue from --checkpoint")
    ap.add_argument("--max-minutes", type=float, default=0.0, help="stop after this much training")
    ap.add_argument(
        "--stop-step", type=int, default=0, help="stop after this step (the rate schedule still spans --steps)"
    )
    ap.add_argument("--seed", type=int, default=20261216)
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--height", type=int, default=416, help="sample height, synth data (multiple of 32)")
    ap.add_argument("--width", type=int, default=128, help="crop width (multiple of 32)")
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--warmup", type=float, default=0.08, help="share of steps with rising rate")
    ap.add_argument("--clip", type=float, default=0.0, help="gradient norm limit (0: none)")
    ap.add_argument(
        "--far-weight",
        type=float,
        default=0.0,
        help="extra loss weight of wrong pixels away from the label edges (stray blobs)",
    )
    ap.add_argument("--volumes", type=int, default=240, help="phantoms in the pool (--data phantom)")
    ap.add_argument("--per-volume", type=int, default=6, help="windows taken from each phantom")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--processes", type=int, default=8)
    ap.add_argument("--prefetch", type=int, default=4, help="batches prepared ahead of training (synth data)")
    ap.add_argument("--log-every", type=int, default=50)
    ap.add_argument("--no-eval", dest="eval", action="store_false")
    ap.add_argument(
        "--average",
        nargs="+",
        metavar="NET",
        help="instead of training, export the weighted average of these exported networks (see --average-weights)",
    )
    ap.add_argument("--average-weights", nargs="+", type=float, metavar="W", help="weights of the --average networks")
    args = ap.parse_args(argv)
    if args.average:
        average_networks(
            args.average, args.average_weights or [1.0 / len(args.average)] * len(args.average), args.channels, args.out
        )
        return
    train(args)


if __name__ == "__main__":
    main()
