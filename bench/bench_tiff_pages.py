"""TIFF stacks of many pages: the host's TIFF reader (page-directory walk, page and
truncation checks, then tifffile's decoders) beside tifffile reading the same file.

    PYTHONPATH=stage/<name> .venv/bin/python bench/bench_tiff_pages.py [--pages 200000] [--repeat 5]
        [--stacks 1000,3000,10000] [--volume]

First a stack of `pages` tiny uncompressed pages, in two files: one as tifffile writes
a stack (its shape in the first page's description) and one without that description.
Then stacks of 1,000 to 10,000 pages (`stacks`) whose page directories lie at unequal
distances: zlib (Adobe deflate) pages of 64 x 64, old-style deflate pages of 128 x 128,
and uncompressed pages written one by one with texts of different lengths. Each read
is timed `repeat` times in one run, the two readers in turn, and the best time counts;
prints both times and the ratio ours / tifffile (1.0 = as fast) at every size. With
`--volume`, also an OCT-sized volume of 1,000 deflate pages of 496 x 512 (250 MB).
"""

import argparse
import os
import tempfile

import numpy as np
import tifffile

from korvex.utils.fileIO import FileIO
from _timing import best_of  # noqa: E402


def frames(pages, rows, cols=None):
    """Pages of a ramp with a little noise: they compress, to unequal sizes."""
    cols = cols or rows
    stack = np.random.default_rng(0).integers(0, 24, (pages, rows, cols), dtype=np.uint8)
    stack += (np.add.outer(np.arange(rows), np.arange(cols)) % 200).astype(np.uint8)
    stack += (np.arange(pages) % 32).astype(np.uint8)[:, None, None]
    return stack


def write_compressed(compression):
    def write(path, stack):
        tifffile.imwrite(path, stack, photometric="minisblack", compression=compression)

    return write


def write_one_by_one(path, stack):
    with tifffile.TiffWriter(path) as tw:
        for i, page in enumerate(stack):
            tw.write(page, photometric="minisblack", metadata=None, description="page " + "#" * (i % 13))


def compare(path, label, repeat):
    # The two readers take turns, so that a busy moment of the machine falls on both.
    ref_t = ours_t = float("inf")
    for _ in range(repeat):
        t, ref = best_of(repeat=1, fn=lambda: tifffile.imread(path))
        ref_t = min(ref_t, t)
        t, ours = best_of(repeat=1, fn=lambda: FileIO.read_stack_image_file(path))
        ours_t = min(ours_t, t)
    assert np.array_equal(ours[0], ref), label
    print(
        f"{label} ({os.path.getsize(path) / 2**20:.1f} MiB): "
        f"ours {ours_t:.3f} s, tifffile {ref_t:.3f} s, ratio {ours_t / ref_t:.2f}",
        flush=True,
    )
    return ref


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pages", type=int, default=200_000)
    ap.add_argument("--side", type=int, default=8)
    ap.add_argument("--stacks", default="1000,3000,10000", help="page counts of the unequally spaced stacks")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--volume", action="store_true", help="also 1,000 deflate pages of 496 x 512")
    args = ap.parse_args()

    stack = (np.arange(args.pages * args.side * args.side) % 251).astype(np.uint8)
    stack = stack.reshape(args.pages, args.side, args.side)
    layouts = [
        ("zlib", 64, write_compressed("zlib")),
        ("deflate", 128, write_compressed("deflate")),
        ("one by one", 64, write_one_by_one),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        for name, metadata in (("stack", {}), ("plain pages", None)):
            path = os.path.join(tmp, name.replace(" ", "_") + ".tif")
            tifffile.imwrite(path, stack, photometric="minisblack", metadata=metadata)
            ref = compare(path, f"{args.pages} pages of {args.side}x{args.side} ({name})", args.repeat)
            assert np.array_equal(ref, stack)
        for pages in (int(n) for n in args.stacks.split(",") if n.strip()):
            for name, side, write in layouts:
                path = os.path.join(tmp, f"{name.replace(' ', '_')}_{pages}.tif")
                data = frames(pages, side)
                write(path, data)
                ref = compare(path, f"{pages} pages of {side}x{side} ({name})", args.repeat)
                assert np.array_equal(ref, data)
                os.remove(path)
        if args.volume:
            path = os.path.join(tmp, "volume.tif")
            data = frames(1000, 496, 512)
            write_compressed("deflate")(path, data)
            compare(path, "1000 pages of 496x512 (deflate volume)", args.repeat)


if __name__ == "__main__":
    main()
