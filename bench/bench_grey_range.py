"""Loading helpers: grey conversion of a colour TIFF stack and the value range of a volume,
the engine beside numpy, same run.

    PYTHONPATH=stage/<name> .venv/bin/python bench/bench_grey_range.py [--frames 64] [--repeat 5]

The grey conversion is 0.299 R + 0.587 G + 0.114 B in float32 cast back to uint8; numpy
evaluates the same formula element-wise (and the two results are checked to be equal).
The value range is one pass of the engine beside numpy's min and max (two passes), and for
float volumes with NaN beside nanmin and nanmax.
Prints the best time of each and the ratio numpy / engine (above 1.0 = engine faster).
"""

import argparse

import numpy as np

from korvex import _engine
from _timing import best_of  # noqa: E402


def numpy_grey(image):
    r, g, b = (image[..., c].astype(np.float32) for c in range(3))
    return (np.float32(0.299) * r + np.float32(0.587) * g + np.float32(0.114) * b).astype(image.dtype)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    rgb = rng.integers(0, 256, size=(args.frames, 496, 512, 3), dtype=np.uint8)
    volume = rng.integers(0, 65535, size=(args.frames, 496, 512), dtype=np.uint16)

    t_eng, g_eng = best_of(repeat=args.repeat, fn=lambda: _engine.grey_from_rgb(rgb))
    t_np, g_np = best_of(repeat=args.repeat, fn=lambda: numpy_grey(rgb))
    assert np.array_equal(g_eng, g_np), "engine and numpy grey values differ"
    print(
        f"grey  {rgb.nbytes / 2**20:.0f} MiB RGB: engine {t_eng * 1e3:.1f} ms, numpy {t_np * 1e3:.1f} ms, "
        f"ratio {t_np / t_eng:.2f}"
    )

    t_eng, r_eng = best_of(repeat=args.repeat, fn=lambda: _engine.value_range(volume))
    t_np, r_np = best_of(repeat=args.repeat, fn=lambda: (volume.min(), volume.max()))
    assert tuple(map(float, r_np)) == tuple(r_eng)
    print(
        f"range {volume.nbytes / 2**20:.0f} MiB uint16: engine {t_eng * 1e3:.1f} ms, numpy {t_np * 1e3:.1f} ms, "
        f"ratio {t_np / t_eng:.2f}"
    )

    fvol = volume.astype(np.float32)
    fvol[0, 0, :7] = np.nan
    t_eng, r_eng = best_of(repeat=args.repeat, fn=lambda: _engine.value_range(fvol))
    t_np, r_np = best_of(repeat=args.repeat, fn=lambda: (np.nanmin(fvol), np.nanmax(fvol)))
    assert tuple(map(float, r_np)) == tuple(r_eng)
    print(
        f"range {fvol.nbytes / 2**20:.0f} MiB float32 with NaN: engine {t_eng * 1e3:.1f} ms, "
        f"numpy nanmin/nanmax {t_np * 1e3:.1f} ms, ratio {t_np / t_eng:.2f}"
    )


if __name__ == "__main__":
    main()
