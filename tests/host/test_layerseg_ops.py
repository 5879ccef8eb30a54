"""Host operations of the layer-segmentation road (LayerSegOpsMixin via DataProcessing)."""

from __future__ import annotations

import numpy as np
import pytest
from scipy import ndimage

import phantom
from korvex.utils.dataDict import DataDict
from korvex.utils.utilsDataProcessing import DataProcessing as dp


def _reference_resize(a: np.ndarray, shape, order: int) -> np.ndarray:
    """Half-pixel resampling written with scipy: sample j of an axis of n -> m
    sits at (j + 0.5) * n / m - 0.5 (nearest: floor((j + 0.5) * n / m))."""
    axes = []
    for n, m in zip(a.shape, shape):
        j = np.arange(m, dtype=np.float64)
        if order == 0:
            axes.append(np.minimum(np.floor((j + 0.5) * n / m), n - 1))
        else:
            axes.append(np.clip((j + 0.5) * n / m - 0.5, 0, n - 1) if n != m else j)
    grid = np.meshgrid(*axes, indexing="ij")
    return ndimage.map_coordinates(a.astype(np.float64), grid, order=order, mode="nearest")


# ------------------------------------------------------------------ resize_3d
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64, np.int32])
@pytest.mark.parametrize("order", [0, 1])
@pytest.mark.parametrize("src, dst", [((6, 20, 30), (3, 20, 15)), ((5, 7, 9), (11, 7, 13)), ((4, 9, 8), (4, 9, 8))])
def test_resize_3d_matches_half_pixel_reference(dtype, order, src, dst):
    rng = np.random.default_rng(0)
    a = (rng.random(src) * 200).astype(dtype)
    out = dp.resize_3d(a, list(dst), order=order)
    assert out.shape == dst and out.dtype == a.dtype
    ref = _reference_resize(a, dst, order)
    if np.issubdtype(dtype, np.integer):
        assert np.abs(out.astype(np.float64) - ref).max() <= 0.5 + 1e-6
    else:
        np.testing.assert_allclose(out, ref, rtol=1e-5, atol=1e-4)


def test_resize_3d_nearest_keeps_labels_and_resizes_offsets():
    labels = phantom.make_phantom(8, 64, 64, seed=0).labels
    out = dp.resize_3d(labels, (16, 64, 32), order=0)
    assert set(np.unique(out)) <= set(np.unique(labels))
    offset = np.arange(8 * 64).reshape(8, 64)
    assert dp.resize_3d(offset, [4, 32], order=0).shape == (4, 32)


@pytest.mark.parametrize(
    "args, exc",
    [
        ((np.zeros((2, 2, 2)), (1, 2)), ValueError),
        ((np.zeros((2, 2, 2)), (1, 0, 2)), ValueError),
        ((np.zeros((2, 2, 2)), "abc"), TypeError),
        ((np.zeros(4), (2,)), ValueError),
        ((np.zeros((0, 2, 2)), (1, 2, 2)), ValueError),
        ((np.array([["a"]]), (1, 1)), TypeError),
    ],
)
def test_resize_3d_rejects_bad_arguments(args, exc):
    with pytest.raises(exc):
        dp.resize_3d(*args, order=0)


def test_resize_3d_rejects_bad_order():
    with pytest.raises(ValueError, match="order"):
        dp.resize_3d(np.zeros((2, 2, 2)), (2, 2, 2), order=3)


# ------------------------------------------------------------------ components
@pytest.mark.parametrize("seed, density", [(0, 0.2), (1, 0.35), (2, 0.5), (3, 0.7)])
def test_largest_component_matches_scipy(seed, density):
    mask = np.random.default_rng(seed).random((9, 17, 23)) < density
    lab, n = ndimage.label(mask)  # 6-connectivity in 3-D
    sizes = np.bincount(lab.ravel())[1:]
    expected = lab == (np.argmax(sizes) + 1)
    out = dp.keep_largest_component_3d(mask)
    assert out.dtype == bool and out.shape == mask.shape
    assert out.sum() == sizes.max()
    if (sizes == sizes.max()).sum() == 1:
        np.testing.assert_array_equal(out, expected)


def test_largest_component_removes_islands_and_handles_empty():
    labels = phantom.make_phantom(4, 160, 64, seed=1).labels.copy()
    assert not labels[:, :6, :6].any()
    labels[:, 1:3, 1:3] = 5
    keep = dp.keep_largest_component_3d(labels > 0)
    assert not keep[:, 1:3, 1:3].any() and keep[labels > 0].sum() == keep.sum()
    assert not dp.keep_largest_component_3d(np.zeros((2, 3, 4), bool)).any()


def test_largest_component_tie_goes_to_first_in_raster_order():
    mask = np.zeros((1, 5, 5), bool)
    mask[0, 0, 0:2] = True
    mask[0, 4, 3:5] = True
    out = dp.keep_largest_component_3d(mask)
    assert out[0, 0, 0] and not out[0, 4, 4]


# ------------------------------------------------------------------ roll_volume_inverse
@pytest.mark.parametrize("offset", [3, -2, 0, "per_frame", "map"])
def test_roll_volume_inverse_undoes_flattening(offset):
    rng = np.random.default_rng(0)
    raw = rng.integers(1, 255, (4, 20, 6), dtype=np.uint8)
    raw[0, 0, 0] = 1  # the minimum fills rows shifted in from outside
    if offset == "per_frame":
        off = np.array([1, 5, -3, 0])
    elif offset == "map":
        off = rng.integers(-8, 8, (4, 6))
    else:
        off = offset
    full = np.broadcast_to(np.asarray(off).reshape((4, 1) if np.ndim(off) == 1 else np.shape(off)), (4, 6))
    flat = np.full_like(raw, 1)
    for f in range(4):
        for c in range(6):
            k = int(full[f, c])
            for r in range(20):
                if 0 <= r + k < 20:
                    flat[f, r + k, c] = raw[f, r, c]  # flattening: shown row = stored row + offset
    back = dp.roll_volume_inverse(flat, off)
    assert back is not flat and back.dtype == raw.dtype
    for f in range(4):
        for c in range(6):
            k = int(full[f, c])
            keep = slice(max(0, -k), min(20, 20 - k))  # stored rows that survived the flattening
            np.testing.assert_array_equal(back[f, keep, c], raw[f, keep, c])
            assert (np.delete(back[f, :, c], np.arange(20)[keep]) == 1).all()


def test_roll_volume_inverse_does_not_wrap_masks():
    mask = np.zeros((1, 10, 1), np.uint8)
    mask[0, :2, 0] = 1
    mask[0, 8:, 0] = 1  # rows 8, 9 hold stored rows 12, 13: outside the volume
    back = dp.roll_volume_inverse(mask, -4)
    np.testing.assert_array_equal(back[0, :, 0], [0, 0, 0, 0, 1, 1, 0, 0, 0, 0])


def test_roll_volume_inverse_rejects_mismatched_offset():
    with pytest.raises(ValueError, match="flatten_offset"):
        dp.roll_volume_inverse(np.zeros((2, 5, 3)), np.zeros((3, 3)))


# ------------------------------------------------------------------ pow2 sizes
@pytest.mark.parametrize(
    "shape, level, expected",
    [
        ((480, 512, 3), 5, (480, 512, 3)),
        ((496, 500, 3), 5, (512, 512, 3)),
        ((10, 40, 1), 5, (32, 32, 1)),
        ((200, 1000, 3), 4, (208, 1008, 3)),
        ((47, 48, 3), 5, (32, 64, 3)),
        ((7, 9, 2), 0, (7, 9, 2)),
    ],
)
def test_resize_pow2_size_picks_nearest_multiple(shape, level, expected):
    w = np.random.default_rng(0).random(shape)
    out = dp.resize_pow2_size(w, level)
    assert out.shape == expected and out.dtype == np.float32
    if shape == expected:
        np.testing.assert_allclose(out, w.astype(np.float32))


def test_restore_resized_pow2size_is_nearest():
    lab = np.repeat(np.arange(4, dtype=np.uint8), 8)[:, None].repeat(32, axis=1)  # 32 x 32
    out = dp.restore_resized_pow2size(lab, (40, 48))
    assert out.shape == (40, 48) and out.dtype == np.uint8
    assert set(np.unique(out)) == {0, 1, 2, 3}
    np.testing.assert_array_equal(dp.restore_resized_pow2size(lab, (32, 32)), lab)


# ------------------------------------------------------------------ cropping
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_crop_band_holds_the_retina(seed):
    p = phantom.make_phantom(6, 320, 96, seed=seed)
    vol = dp.mat2gray(p.volume)
    band, (top, bottom) = dp.cropping_data_for_layerSegment(
        vol, min_height=128, is_flatten=False, flatten_baseline=-1, flatten_offset=0
    )
    assert bottom - top >= 128 and 0 <= top < bottom <= 320
    assert top <= p.boundaries["ILM"].min() and bottom >= p.boundaries["CHOROID"].max()
    np.testing.assert_array_equal(band, vol[:, top:bottom])


def test_crop_of_short_volume_is_whole_volume():
    vol = np.random.default_rng(0).random((3, 300, 20)).astype(np.float32)
    band, (top, bottom) = dp.cropping_data_for_layerSegment(vol, min_height=416)
    assert (top, bottom) == (0, 300) and band.shape == vol.shape


def test_crop_of_flattened_volume_centres_on_baseline():
    vol = np.zeros((2, 800, 16), np.float32)
    vol[:, 700:720] = 1.0  # bright band far from the baseline
    _, (top, bottom) = dp.cropping_data_for_layerSegment(
        vol, min_height=416, is_flatten=True, flatten_baseline=300, flatten_offset=np.zeros((2, 16))
    )
    assert bottom - top == 416 and top <= 300 < bottom


# ------------------------------------------------------------------ curve resizing
def test_resize_curve_data_resamples_frames_and_ascans():
    cd = DataDict({"volume_size": (320, 64, 320), "permute": "0,1,2", "flip": "None", "flatten_offset": 4})
    f, c = np.meshgrid(np.arange(320), np.arange(320), indexing="ij")
    cd["curves"] = DataDict(
        {
            "ILM": (10 + 0.05 * c + 0.02 * f).astype(np.float32),
            "PVD": np.ones((320, 320), np.float32),
            "GCLIPL": np.ones((320, 320), np.uint16),
        }
    )
    out = dp.resize_curve_data(cd, (641, 64, 641))
    assert out is not cd and out["volume_size"] == (641, 64, 641) and out["flatten_offset"] == 4
    assert isinstance(out, DataDict) and isinstance(out["curves"], DataDict)
    ilm = out["curves"]["ILM"]
    assert ilm.shape == (641, 641) and ilm.dtype == np.float32
    assert abs(float(ilm.min()) - 10) < 0.1 and abs(float(ilm.max()) - (10 + 0.05 * 319 + 0.02 * 319)) < 0.1
    assert (out["curves"]["PVD"] == 1).all() and out["curves"]["GCLIPL"].dtype == np.uint16
    assert cd["curves"]["ILM"].shape == (320, 320)  # the input is left alone
