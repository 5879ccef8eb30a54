"""Rebuilding the 3D view's boundary surfaces, ratios from one run.

The 14 boundary surfaces of a 128 x 512 volume (each stretched to 512 x 512: 262,144
points and 261,121 quads) are rebuilt the way the workspace's refresh does it: the
engine fills the point and scalar arrays (again in place, as after the first build),
VTK sees them through shared arrays and shared cells, and each surface goes to its
mapper, whose pipeline is updated. Target: within one 60 Hz frame (16 ms).

Beside it: the same surfaces built with NumPy and handed to VTK by deep copies, every
array new (the straightforward way), and the first build of the engine road (new
arrays). The time of one render of the scene is printed for information (software
OpenGL under Xvfb; not part of the target).

Last, a long volume (1000 frames x 64 A-scans): its surfaces are sampled onto the
bounded grid (512 x 512 points) instead of stretched to 1000 x 1000; printed are the
bytes handed to VTK for the 14 surfaces beside what the full square stretch would
hand over, and the rebuild time.

Run:  PYTHONPATH=stage/<name> xvfb-run -a .venv/bin/python bench/bench_surfaces3d.py
"""

from __future__ import annotations

import importlib
import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import phantom  # noqa: E402
import korvex  # noqa: E402,F401  (the host's OpenMP settings, as in the application)

ws = importlib.import_module("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")
from korvex_ext_retinal_layer_segmentation.Veltrane._volume3d import _Volume3DMixin  # noqa: E402
from _timing import best_of  # noqa: E402
from vtkmodules.util import numpy_support  # noqa: E402
from vtkmodules.vtkCommonCore import vtkIdTypeArray, vtkPoints  # noqa: E402
from vtkmodules.vtkCommonDataModel import vtkCellArray, vtkPolyData  # noqa: E402
from vtkmodules.vtkRenderingCore import vtkActor, vtkPolyDataMapper, vtkRenderer, vtkRenderWindow  # noqa: E402

FRAMES, ROWS, COLS = 128, 496, 512
TARGET_MS = 16.0


class SurfaceView(_Volume3DMixin):
    """The surface-building part of the workspace, without its widgets."""

    def __init__(self):
        self.isTranspose = False


def numpy_surface(height):
    """Height surface built with NumPy and deep-copied into VTK."""
    side = height.shape[0]
    z = height.astype(np.float32).ravel()
    r, c = np.divmod(np.arange(z.size), side)
    pts = np.column_stack([r, c, z]).astype(np.float64)
    scal = ((z - z.min()) / (z.max() - z.min() + 1e-6)).astype(np.float32)
    rr, cc = np.meshgrid(np.arange(side - 1), np.arange(side - 1), indexing="ij")
    k = (rr * side + cc).ravel()
    ids = np.column_stack([np.full(k.size, 4), k, k + side, k + side + 1, k + 1]).ravel().astype(np.int64)
    points = vtkPoints()
    points.SetData(numpy_support.numpy_to_vtk(pts, deep=True))
    cells = vtkCellArray()
    cells.ImportLegacyFormat(numpy_support.numpy_to_vtk(ids, deep=True, array_type=vtkIdTypeArray().GetDataType()))
    s = numpy_support.numpy_to_vtk(scal, deep=True)
    s.SetName("Intensity")
    pd = vtkPolyData()
    pd.SetPoints(points)
    pd.SetPolys(cells)
    pd.GetPointData().SetScalars(s)
    return pd


def main() -> None:
    ph = phantom.make_phantom(FRAMES, 64, COLS, seed=5)
    curves = {k: np.ascontiguousarray(v, dtype=np.float32) * 7.0 for k, v in ph.boundaries.items()}
    named = list(curves.items())
    print(
        f"{len(named)} surfaces of {FRAMES} x {COLS} curves, stretched to {COLS} x {COLS}; "
        f"{os.cpu_count()} logical CPUs"
    )

    mappers = []
    window = vtkRenderWindow()
    window.SetOffScreenRendering(1)
    window.SetSize(800, 600)
    renderer = vtkRenderer()
    window.AddRenderer(renderer)
    for _ in named:
        mapper = vtkPolyDataMapper()
        actor = vtkActor()
        actor.SetMapper(mapper)
        renderer.AddActor(actor)
        mappers.append(mapper)

    view = SurfaceView()

    def rebuild():
        surfaces = view._boundary_surfaces(named, ROWS, 0)
        for (key, _), mapper in zip(named, mappers):
            mapper.SetInputData(surfaces[key])
            mapper.ScalarVisibilityOff()
            mapper.Update()
        return surfaces

    def first_build():
        view._surface_slots = {}
        return rebuild()

    t_first, _ = best_of(first_build, repeat=3)
    rebuild()
    t_ours, surfaces = best_of(rebuild, repeat=15)

    def numpy_road():
        out = {}
        for (key, curve), mapper in zip(named, mappers):
            out[key] = numpy_surface(ws._nearest_square_upsample(ROWS - curve.astype(np.float64)))
            mapper.SetInputData(out[key])
            mapper.Update()
        return out

    t_np, ref = best_of(numpy_road, repeat=3)
    for key, _ in named:
        a = numpy_support.vtk_to_numpy(surfaces[key].GetPoints().GetData())
        b = numpy_support.vtk_to_numpy(ref[key].GetPoints().GetData())
        np.testing.assert_array_equal(a, b.astype(np.float32))
    rebuild()
    t_render, _ = best_of(window.Render, repeat=3)

    print(
        f"rebuild, ours (arrays refilled)   {t_ours * 1e3:8.2f} ms   target <= {TARGET_MS:.0f} ms: "
        f"{'met' if t_ours * 1e3 <= TARGET_MS else 'NOT met'}"
    )
    print(f"first build, ours (new arrays)    {t_first * 1e3:8.2f} ms   {t_first / t_ours:5.1f}x the rebuild")
    print(f"numpy + VTK deep copies           {t_np * 1e3:8.2f} ms   ours is {t_np / t_ours:5.1f}x faster")
    print(f"one render of the scene (info)    {t_render * 1e3:8.2f} ms")

    long_curves = phantom.make_phantom(1000, 64, 64, seed=5).boundaries
    long_named = [(k, np.ascontiguousarray(v, dtype=np.float32)) for k, v in long_curves.items()]

    def long_rebuild():
        return view._boundary_surfaces(long_named, 64, 0)

    long_rebuild()
    t_long, long_surfaces = best_of(long_rebuild, repeat=5)
    # points and scalars of every surface, and the cells once (all surfaces share them)
    any_surface = next(iter(long_surfaces.values()))
    handed = sum(
        pd.GetPoints().GetData().GetActualMemorySize() + pd.GetPointData().GetScalars().GetActualMemorySize()
        for pd in long_surfaces.values()
    )
    handed = (handed + any_surface.GetPolys().GetActualMemorySize()) * 1024
    side = 1000
    square = len(long_named) * side * side * 16 + ((side - 1) ** 2 * 5 + 1) * 8
    print(
        f"1000 x 64 curves, bounded grid      {t_long * 1e3:8.2f} ms   "
        f"{handed / 2**20:7.1f} MiB to VTK (square stretch: {square / 2**20:7.1f} MiB)"
    )


if __name__ == "__main__":
    main()
