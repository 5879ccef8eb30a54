"""Train the retinal layer segmentation network on synthetic phantoms and export it to ONNX.

Developer-side tool (needs PyTorch, see requirements-dev.txt); runs on CPU.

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
import math
import multiprocessing as mp
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phantom  # noqa: E402
import segref  # noqa: E402

N_CLASSES = 11
SIZE_MULTIPLE = 32


# ---------------------------------------------------------------------------
# Training data

def _phantom_params(rng: np.random.Generator, dense: bool) -> dict:
    """Random phantom settings: size, noise, curvature, contrast and features."""
    rows = int(rng.integers(416, 641))
    if dense:   # many frames, few A-scans: frames are used as they are
        frames = int(rng.integers(40, 97))
        cols = int(rng.integers(64, min(2 * frames, 160) + 1))
    else:       # sparse: frames are resampled before inference
        frames = int(rng.integers(4, 41))
        cols = int(rng.integers(max(2 * frames + 1, 96), 257))
    return dict(
        frames=frames, rows=rows, cols=cols,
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
    x = window[:, top:top + height, left:left + width]
    y = label[top:top + height, left:left + width]
    if rng.random() < 0.5:
        x, y = x[:, :, ::-1], y[:, ::-1]
    return x, y


# ---------------------------------------------------------------------------
# Network

def build_network(in_channels: int, widths=(16, 32, 48, 64, 80, 96)):
    import torch
    from torch import nn

    def block(cin, cout):
        return nn.Sequential(
            nn.Conv2d(cin, cout, 3, padding=1, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True),
            nn.Conv2d(cout, cout, 3, padding=1, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True))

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


def boundary_weights(y):
    """Pixel weights of the loss: label edges along the rows count five times."""
    import torch
    edge = torch.zeros_like(y, dtype=torch.bool)
    change = y[:, 1:, :] != y[:, :-1, :]
    edge[:, 1:, :] |= change
    edge[:, :-1, :] |= change
    return 1.0 + 4.0 * edge.float()


def export_onnx(net, in_channels: int, path: str, opset: int = 17):
    import torch
    net.eval()
    dummy = torch.zeros(1, in_channels, 64, 64)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    torch.onnx.export(net, (dummy,), path, dynamo=False, opset_version=opset,
                      input_names=["input"], output_names=["scores"],
                      dynamic_axes={"input": {0: "batch", 2: "height", 3: "width"},
                                    "scores": {0: "batch", 2: "height", 3: "width"}})
    import onnx
    model = onnx.load(path)
    onnx.checker.check_model(model)
    # Keep the file self-contained (no external weight files) and free of producer noise.
    model.producer_name = "octseg-train"
    model.producer_version = "1"
    onnx.save_model(model, path, save_as_external_data=False)


# ---------------------------------------------------------------------------

def train(args):
    # The phantom pool is made in worker processes before torch starts its own threads.
    t0 = time.time()
    windows, labels, bands = build_pool(args.volumes, args.channels, args.seed, args.per_volume,
                                        args.processes)
    print(f"pool: {len(windows)} windows from {args.volumes} phantoms in {time.time() - t0:.1f} s",
          flush=True)
    import torch
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    torch.use_deterministic_algorithms(True, warn_only=True)
    rng = np.random.default_rng(args.seed + 1)
    net = build_network(args.channels)
    n_params = sum(p.numel() for p in net.parameters())
    print(f"network: {n_params} parameters", flush=True)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr, total_steps=args.steps,
                                                pct_start=0.08)
    lossf = torch.nn.CrossEntropyLoss(reduction="none")
    net.train()
    t0 = time.time()
    running = 0.0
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
        x = torch.from_numpy(np.stack(xs))
        y = torch.from_numpy(np.stack(ys))
        scores = net(x)
        loss = (lossf(scores, y) * boundary_weights(y)).mean()
        opt.zero_grad(set_to_none=True)
        loss.backward()
        opt.step()
        sched.step()
        running += float(loss.detach())
        if step % args.log_every == 0:
            el = time.time() - t0
            print(f"step {step}/{args.steps} loss {running / args.log_every:.4f} "
                  f"{el / step:.2f} s/step, eta {el / step * (args.steps - step) / 60:.1f} min",
                  flush=True)
            running = 0.0
    export_onnx(net, args.channels, args.out)
    print(f"exported {args.out} ({os.path.getsize(args.out)} bytes)", flush=True)
    if args.eval:
        errs = segref.evaluate_onnx(args.out, args.channels, seeds=range(9000, 9004))
        for key, e in errs.items():
            print(f"held-out mean abs error {key}: {e:.3f} px", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--channels", type=int, choices=(1, 3), default=3)
    ap.add_argument("--out", required=True, help="ONNX file to write")
    ap.add_argument("--seed", type=int, default=20261216)
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--width", type=int, default=128, help="crop width (multiple of 32)")
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--volumes", type=int, default=240, help="phantoms in the training pool")
    ap.add_argument("--per-volume", type=int, default=6, help="windows taken from each phantom")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--processes", type=int, default=8)
    ap.add_argument("--log-every", type=int, default=50)
    ap.add_argument("--no-eval", dest="eval", action="store_false")
    train(ap.parse_args(argv))


if __name__ == "__main__":
    main()
