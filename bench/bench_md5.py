"""MD5 of one 256 MiB file: the model file manager's digest beside md5sum, same run.

    PYTHONPATH=stage/<name> .venv/bin/python bench/bench_md5.py [--mib 256] [--repeat 5]

Each side digests the same file (warm in the page cache) `repeat` times; the best time
counts. Prints both throughputs and the ratio ours / md5sum (1.0 = as fast).
"""

import argparse
import os
import subprocess
import tempfile

from korvex_ext_retinal_layer_segmentation.utils import oxmerrow
from _timing import best_of  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        # A throw-away cache root: constructing the manager must not touch the user's.
        os.environ["KORVEX_EXT_MODEL_CACHE_DIR"] = tmp
        manager = oxmerrow.ModelFileManager()
        path = os.path.join(tmp, "data.bin")
        with open(path, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        size = args.mib << 20

        ours_t, ours = best_of(repeat=args.repeat, fn=lambda: manager._calculate_md5(path))
        ref_t, ref = best_of(
            repeat=args.repeat,
            fn=lambda: subprocess.run(["md5sum", path], check=True, capture_output=True, text=True).stdout.split()[0],
        )
        assert ours == ref, (ours, ref)

    mbps = lambda t: size / t / 1e6  # noqa: E731
    print(f"file size             : {args.mib} MiB")
    print(f"oxmerrow _calculate_md5: {ours_t * 1e3:8.1f} ms  {mbps(ours_t):8.1f} MB/s")
    print(f"md5sum                : {ref_t * 1e3:8.1f} ms  {mbps(ref_t):8.1f} MB/s")
    print(f"ratio ours/md5sum speed: {ref_t / ours_t:.2f}x (target >= 0.9x)")


if __name__ == "__main__":
    main()
