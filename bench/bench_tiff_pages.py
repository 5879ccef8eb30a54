"""A TIFF stack of many small pages: the host's TIFF reader (page-directory loop check,
page and truncation checks, then tifffile) beside tifffile reading the same file.

    PYTHONPATH=stage/<name> .venv/bin/python bench/bench_tiff_pages.py [--pages 200000] [--repeat 3]

Two files of the same pages: one as tifffile writes a stack (its shape in the first
page's description) and one without that description (every page is read). Each read
is timed `repeat` times in one run, the best time counts; prints both times and the
ratio ours / tifffile (1.0 = as fast).
"""

import argparse
import os
import tempfile

import numpy as np
import tifffile

from korvex.utils.fileIO import FileIO
from _timing import best_of  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pages", type=int, default=200_000)
    ap.add_argument("--side", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    stack = (np.arange(args.pages * args.side * args.side) % 251).astype(np.uint8)
    stack = stack.reshape(args.pages, args.side, args.side)
    with tempfile.TemporaryDirectory() as tmp:
        for name, metadata in (("stack", {}), ("plain pages", None)):
            path = os.path.join(tmp, name.replace(" ", "_") + ".tif")
            tifffile.imwrite(path, stack, photometric="minisblack", metadata=metadata)
            ref_t, ref = best_of(repeat=args.repeat, fn=lambda: tifffile.imread(path))
            ours_t, ours = best_of(repeat=args.repeat, fn=lambda: FileIO.read_stack_image_file(path))
            assert np.array_equal(ours[0], ref) and np.array_equal(ref, stack)
            print(
                f"{args.pages} pages of {args.side}x{args.side} ({name}, {os.path.getsize(path) / 2**20:.1f} MiB): "
                f"ours {ours_t:.3f} s, tifffile {ref_t:.3f} s, ratio {ours_t / ref_t:.2f}"
            )


if __name__ == "__main__":
    main()
