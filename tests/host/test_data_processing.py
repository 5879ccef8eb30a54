"""Host data processing: curve dictionaries, names, flattening, ROI, en-face, levels."""

import copy

import numpy as np
import pytest

from korvex.utils.dataDict import DataDict
from korvex.utils.utilsDataProcessing import FLIP_CODES, LAYER_BOUNDARY_KEYS, PERMUTE_ORDERS, DataProcessing as dp

SELECTOR_PERMUTES = ("0,1,2", "0,2,1", "1,0,2", "1,2,0", "2,0,1", "2,1,0")
SELECTOR_FLIPS = ("None", "Left-Right", "Up-Down")
STORED_FLIPS = {"None": "None", "Left-Right": "LeftRight", "Up-Down": "UpDown"}


# ------------------------------------------------------------------ transform keys
@pytest.mark.parametrize(
    "permute, flip, key",
    [
        ("0,1,2", "None", "None_012"),
        ("0,1,2", "LeftRight", "LeftRight_012"),
        ("0,1,2", "Left-Right", "LeftRight_012"),
        ("0,2,1", "UpDown", "UpDown_021"),
        ("0,2,1", "Up-Down", "UpDown_021"),
        ("2,1,0", None, "None_210"),
        (" 1, 0 ,2 ", "none", "None_102"),
        ((1, 2, 0), "left-right", "LeftRight_120"),
        (None, "None", "None_012"),
    ],
)
def test_curve_dict_key_of_every_spelling(permute, flip, key):
    assert dp.generate_curve_dict_key(permute, flip) == key


@pytest.mark.parametrize(
    "permute, flip, param",
    [
        ("0,1", "None", "permute"),
        ("0,1,1", "None", "permute"),
        ("a,b,c", "None", "permute"),
        ("0,1,3", "None", "permute"),
        ("\u0661,\u0660,\u0662", "None", "permute"),  # digits of other scripts are no axes
        ("\uff11,\uff10,\uff12", "None", "permute"),
        (["\u0661", "\u0660", "\u0662"], "None", "permute"),
        ("0,1,2", "Diagonal", "flip"),
        ("0,1,2", 3, "flip"),
    ],
)
def test_curve_dict_key_rejects_bad_transform_naming_the_parameter(permute, flip, param):
    with pytest.raises((ValueError, TypeError), match=param):
        dp.generate_curve_dict_key(permute, flip)


# --------------------------------------------------------------------- zero store
def test_zero_store_has_every_selector_key_with_curves_of_the_permuted_shape():
    frames, rows, cols = 4, 20, 30
    store = dp.create_zero_curve_dict(frames, rows, cols)
    assert store["volume_size"] == (frames, rows, cols)
    assert isinstance(store, dict)
    for permute in SELECTOR_PERMUTES:
        order = [int(a) for a in permute.split(",")]
        shown = [(frames, rows, cols)[a] for a in order]
        for flip in SELECTOR_FLIPS:
            for spelling in (flip, STORED_FLIPS[flip]):
                entry = store[dp.generate_curve_dict_key(permute, spelling)]
                assert entry["permute"] == permute
                assert entry["flip"] == STORED_FLIPS[flip]
                assert entry["volume_size"] == (frames, rows, cols)
                assert entry["flatten_baseline"] == -1 and entry["flatten_offset"] == 0
                assert list(entry["curves"]) == list(LAYER_BOUNDARY_KEYS)
                for arr in entry["curves"].values():
                    assert arr.shape == (shown[0], shown[2]) and not arr.any()
                assert dp.validate_curve(entry)
    assert len(store) == 1 + len(PERMUTE_ORDERS) * len(FLIP_CODES)


def test_zero_curves_are_independent_arrays():
    store = dp.create_zero_curve_dict(2, 5, 6)
    store["None_012"]["curves"]["ILM"][0, 0] = 3.0
    assert store["None_012"]["curves"]["NFLGCL"][0, 0] == 0
    assert store["LeftRight_012"]["curves"]["ILM"][0, 0] == 0


@pytest.mark.parametrize("sizes", [(10.0, 20, 30), (np.int64(3), np.uint16(4), 5)])
def test_zero_store_takes_whole_numbers_of_any_type(sizes):
    store = dp.create_zero_curve_dict(*sizes)
    assert store["volume_size"] == tuple(int(s) for s in sizes)
    assert all(type(s) is int for s in store["volume_size"])


@pytest.mark.parametrize(
    "sizes, param", [((0, 5, 5), "frames"), ((2, -1, 5), "rows"), ((2, 5, 2.5), "cols"), ((2, 5, "5"), "cols")]
)
def test_zero_store_rejects_bad_sizes_naming_the_parameter(sizes, param):
    with pytest.raises((ValueError, TypeError), match=param):
        dp.create_zero_curve_dict(*sizes)


def test_zero_curve_of_default_size():
    curve = dp.create_zero_curve(1, 1, 1)
    assert curve["volume_size"] == (1, 1, 1)
    assert curve["curves"]["ILM"].shape == (1, 1)
    assert dp.validate_curve(curve)


# ----------------------------------------------------------------- validate_curve
def _valid_curve():
    return dp.create_zero_curve(3, 10, 4)


def _spoiled(change):
    c = copy.deepcopy(_valid_curve())
    change(c)
    return c


JUNK = [
    None,
    0,
    1.5,
    "curves",
    b"x",
    [],
    [1, 2],
    (1,),
    set(),
    object(),
    np.zeros((3, 4)),
    np.zeros((2, 3, 4)),
    {},
    {"curves": None},
    {"curves": []},
    {"curves": {}},
    {"curve": _valid_curve()},
    _spoiled(lambda c: c["curves"].pop("ILM")),
    _spoiled(lambda c: c["curves"].__setitem__("ILM", [[0] * 4] * 3)),
    _spoiled(lambda c: c["curves"].__setitem__("ILM", np.zeros((3, 5)))),
    _spoiled(lambda c: c["curves"].__setitem__("ILM", np.zeros(4))),
    _spoiled(lambda c: c["curves"].__setitem__("ILM", np.array([["a"] * 4] * 3))),
    _spoiled(lambda c: c.__setitem__("permute", "0,1")),
    _spoiled(lambda c: c.__setitem__("permute", 12)),
    _spoiled(lambda c: c.__setitem__("permute", "\u0660,\u0661,\u0662")),
    _spoiled(lambda c: c.__setitem__("flip", "Sideways")),
    _spoiled(lambda c: c.__setitem__("volume_size", (3, 10, 5))),
    _spoiled(lambda c: c.__setitem__("volume_size", (3, 10, 4, 1))),
    _spoiled(lambda c: c.__setitem__("volume_size", ("a", "b", "c"))),
    _spoiled(lambda c: c.__setitem__("volume_size", (3, 10, np.nan))),
    _spoiled(lambda c: c.__setitem__("flatten_offset", np.zeros((5, 4)))),
    _spoiled(lambda c: c.__setitem__("flatten_baseline", "low")),
]


class _Exploding(dict):
    def get(self, *a):
        raise RuntimeError("boom")

    def __contains__(self, k):
        raise RuntimeError("boom")


@pytest.mark.parametrize("value", JUNK + [_Exploding(curves={})])
def test_validate_curve_answers_false_for_junk_and_never_raises(value):
    assert dp.validate_curve(value) is False


@pytest.mark.parametrize(
    "change",
    [
        lambda c: None,
        lambda c: c.pop("volume_size"),
        lambda c: c.__setitem__("volume_size", None),
        lambda c: c.__setitem__("volume_size", (3, 10)),
        lambda c: c.__setitem__("volume_size", [3.0, 10.0, 4.0]),
        lambda c: c.pop("permute"),
        lambda c: c.pop("flip"),
        lambda c: c.__setitem__("flip", "Left-Right"),
        lambda c: c.__setitem__("flatten_offset", np.zeros((3, 4), np.int32)),
        lambda c: c.__setitem__("flatten_offset", 5.0),
        lambda c: c["curves"].__setitem__("PVD", np.ones((3, 4), np.uint16)),
    ],
)
def test_validate_curve_accepts_well_formed_variants(change):
    c = copy.deepcopy(_valid_curve())
    change(c)
    assert dp.validate_curve(c) is True
    assert dp.validate_curve(dict(c)) is True
    assert dp.validate_curve(DataDict.from_dict(c)) is True


def test_validate_curve_checks_shape_against_the_records_own_permute():
    c = dp.create_zero_curve(3, 10, 4, permute="1,2,0")
    assert c["curves"]["ILM"].shape == (10, 3)
    assert dp.validate_curve(c)
    c["permute"] = "0,1,2"
    assert not dp.validate_curve(c)


# --------------------------------------------------------- validate_variable_name
@pytest.mark.parametrize(
    "text, default, expected",
    [
        ("oct_data", "oct_data", "oct_data"),
        ("my data", "oct_data", "my_data"),
        ("1st", "oct_data", "_1st"),
        ("class", "seg_data", "class_"),
        ("None", "seg_data", "None_"),
        ("", "octa_data", "octa_data"),
        (None, "octa_data", "octa_data"),
        ("a-b.c", "x", "a_b_c"),
        ("é", "x", "_"),
        ("", "", "var"),
        ("", "2bad", "_2bad"),
    ],
)
def test_validate_variable_name_table(text, default, expected):
    assert dp.validate_variable_name(text, default) == expected


@pytest.mark.parametrize("text", ["", " ", "x y z", "9", "for", "λ", "__", "a" * 300, "if-else", "\t\n"])
def test_validate_variable_name_is_idempotent_and_identifier_safe(text):
    import keyword

    once = dp.validate_variable_name(text, "oct_data")
    assert once.isidentifier() and not keyword.iskeyword(once)
    assert dp.validate_variable_name(once, "oct_data") == once


# ----------------------------------------------------------------------- mat2gray
def test_mat2gray_maps_window_linearly_and_clips():
    a = np.array([[0, 50, 100], [150, 200, 250]], dtype=np.uint8)
    g = dp.mat2gray(a, [50, 150])
    np.testing.assert_allclose(g, [[0, 0, 0.5], [1, 1, 1]])
    assert g.shape == a.shape and g.dtype == np.float32


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16, np.int32, np.int64, np.float32, np.float64, bool])
def test_mat2gray_own_range_matches_numpy(dtype):
    rng = np.random.default_rng(0)
    a = rng.random((3, 7, 5)) * 100
    a = (a > 50) if dtype is bool else a.astype(dtype)
    g = dp.mat2gray(a)
    af = a.astype(np.float64)
    want = (af - af.min()) / (af.max() - af.min())
    np.testing.assert_allclose(g, want, atol=1e-6)


def test_mat2gray_reads_strided_views_and_handles_nan_and_flat_input():
    a = np.arange(60, dtype=np.float32).reshape(3, 4, 5).transpose(2, 0, 1)
    np.testing.assert_allclose(dp.mat2gray(a), (a - a.min()) / (a.max() - a.min()), atol=1e-6)
    b = np.array([np.nan, 1.0, 3.0])
    np.testing.assert_allclose(dp.mat2gray(b), [0.0, 0.0, 1.0])
    assert not dp.mat2gray(np.full((2, 2), 7.0)).any()
    np.testing.assert_allclose(dp.mat2gray(np.array([1.0, 5.0]), [4.0, 4.0]), [0.0, 1.0])
    np.testing.assert_allclose(dp.mat2gray(np.array([0.0, 5.0, 10.0]), [10, 0]), [0.0, 0.5, 1.0])


@pytest.mark.parametrize("window", [[1], [1, 2, 3], [0, np.inf], "ab"])
def test_mat2gray_rejects_bad_window(window):
    with pytest.raises((ValueError, TypeError), match="window"):
        dp.mat2gray(np.zeros((2, 2)), window)


# ------------------------------------------------------- value range and grey frames
@pytest.mark.parametrize(
    "volume, expected",
    [
        (np.arange(24, dtype=np.uint8).reshape(2, 3, 4), [0, 23]),
        (np.arange(24, dtype=np.uint16).reshape(2, 3, 4) + 7, [7, 30]),
        (np.arange(-12, 12, dtype=np.int16).reshape(2, 3, 4), [-12, 11]),
        (np.arange(24, dtype=np.int64).reshape(2, 3, 4), [0, 23]),
        (np.array([[[True, False]]]), [0, 1]),
        (np.array([[[np.nan, 2.0, -1.5]]], dtype=np.float32), [-1.5, 2.0]),
        (np.array([[[np.inf, 2.0, -np.inf, 0.5]]]), [0.5, 2.0]),
        (np.array([1.0, 4.0]), [1.0, 4.0]),
        (np.arange(60, dtype=np.float32).reshape(3, 4, 5).transpose(2, 0, 1), [0.0, 59.0]),
    ],
)
def test_value_range_skips_non_finite_values_in_whole_numbers_for_integers(volume, expected):
    got = dp.value_range(volume)
    assert got == expected
    assert [type(v) for v in got] == [type(v) for v in expected]


@pytest.mark.parametrize(
    "volume",
    [
        np.full((2, 2, 2), np.nan),
        np.array([[[np.inf, -np.inf]]]),
    ],
)
def test_value_range_refuses_volumes_without_a_finite_value(volume):
    with pytest.raises(ValueError, match="no finite values"):
        dp.value_range(volume)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16, np.int32, np.float32, np.float64])
@pytest.mark.parametrize("shape", [(4, 5, 3), (2, 4, 5, 3), (4, 5, 4)])
def test_grey_from_rgb_weighs_the_channels_and_keeps_type_and_frames(dtype, shape):
    image = (np.random.default_rng(1).random(shape) * 200).astype(dtype)
    rgb = image[..., :3].astype(np.float32)
    want = (np.float32(0.299) * rgb[..., 0] + np.float32(0.587) * rgb[..., 1] + np.float32(0.114) * rgb[..., 2]).astype(
        dtype
    )
    grey = dp.grey_from_rgb(image)
    assert grey.dtype == image.dtype and grey.shape == shape[:-1]
    np.testing.assert_allclose(grey.astype(np.float64), want.astype(np.float64), atol=1)


# ---------------------------------------------------------------------- en-face
def _enface_reference(vol, up, lo, reducer):
    F, R, C = vol.shape
    out = np.empty((F, C))
    for f in range(F):
        for c in range(C):
            out[f, c] = reducer(vol[f, up[f, c] : lo[f, c] + 1, c].astype(np.float64))
    return out


@pytest.mark.parametrize(
    "proj, reducer", [("Mean", np.mean), ("Maximum", np.max), ("Minimum", np.min), ("Sum", np.sum)]
)
def test_enface_projection_matches_numpy(small_phantom, proj, reducer):
    vol = small_phantom.volume
    b = small_phantom.boundaries
    up = np.ascontiguousarray(np.floor(b["ILM"]).astype(np.int32))
    lo = np.ascontiguousarray(np.ceil(b["RPEBM"]).astype(np.int32))
    img = dp.generate_enface_image(vol, up, lo, proj_type=proj)
    assert img.shape == (vol.shape[0], vol.shape[2]) and img.dtype == np.float32
    np.testing.assert_allclose(img, _enface_reference(vol, up, lo, reducer), rtol=1e-5)


def test_enface_clips_and_orders_surfaces_and_takes_views():
    vol = np.arange(2 * 5 * 3, dtype=np.uint16).reshape(2, 5, 3)
    up = np.array([[-3, 4, 9], [2, 2, 0]])
    lo = np.array([[1, 2, 9], [2, 0, 99]])
    img = dp.generate_enface_image(vol, up, lo, proj_type="Maximum")
    want = _enface_reference(vol, np.clip(np.minimum(up, lo), 0, 4), np.clip(np.maximum(up, lo), 0, 4), np.max)
    np.testing.assert_array_equal(img, want)
    t = np.arange(4 * 6 * 3, dtype=np.float64).reshape(3, 6, 4).transpose(2, 1, 0)  # (4, 6, 3) view
    img = dp.generate_enface_image(t, np.zeros((4, 3), np.int32), np.full((4, 3), 5, np.int32), "Mean")
    np.testing.assert_allclose(img, t.mean(axis=1))


@pytest.mark.parametrize(
    "kwargs, param",
    [
        (dict(volume=np.zeros((4, 4))), "volume"),
        (dict(upper=np.zeros((3, 3), np.int32)), "upper"),
        (dict(lower=np.array([[np.nan] * 4] * 2)), "lower"),
        (dict(proj_type="Median"), "proj_type"),
    ],
)
def test_enface_rejects_bad_arguments_naming_them(kwargs, param):
    args = dict(
        volume=np.zeros((2, 5, 4)), upper=np.zeros((2, 4), np.int32), lower=np.ones((2, 4), np.int32), proj_type="Mean"
    )
    args.update(kwargs)
    with pytest.raises((ValueError, TypeError), match=param):
        dp.generate_enface_image(**args)


# ---------------------------------------------------------------------- flatten
def _flatten_reference(vol, offset, fill):
    F, R, C = vol.shape
    out = np.full_like(vol, fill)
    for f in range(F):
        for c in range(C):
            o = int(offset[f, c])
            src = np.arange(R) - o
            ok = (src >= 0) & (src < R)
            out[f, ok, c] = vol[f, src[ok], c]
    return out


@pytest.mark.parametrize("method", ["Fitting", "RPE-BM"])
def test_flatten_shifts_every_ascan_like_numpy_and_levels_the_reference(small_phantom, method):
    vol, octa, rpe = small_phantom.volume, small_phantom.octa, small_phantom.boundaries["RPEBM"]
    fo, fa, offset, baseline, order = dp.flatten_oct_octa(vol, octa, permute="auto", method=method, reference_curve=rpe)
    assert order == (0, 1, 2)
    assert offset.shape == rpe.shape and offset.dtype == np.int32
    assert 0 <= baseline < vol.shape[1]
    fill = vol.min()
    np.testing.assert_array_equal(fo, _flatten_reference(vol, offset, fill))
    np.testing.assert_array_equal(fa, _flatten_reference(octa, offset, octa.min()))
    shown = rpe + offset
    tolerance = 1.0 if method == "RPE-BM" else 3.0
    assert np.abs(shown - baseline).max() <= tolerance


def test_flatten_round_trip_restores_rows_that_stayed_inside(small_phantom):
    from korvex import _engine

    vol = small_phantom.volume
    fo, _, offset, _, _ = dp.flatten_oct_octa(
        vol, None, method="RPE-BM", reference_curve=small_phantom.boundaries["RPEBM"]
    )
    back = _engine.shift_ascans(fo, np.ascontiguousarray(-offset), 0.0)
    rows = np.arange(vol.shape[1])[None, :, None]
    inside = (rows + offset[:, None, :] >= 0) & (rows + offset[:, None, :] < vol.shape[1])
    np.testing.assert_array_equal(back[inside], vol[inside])


@pytest.mark.parametrize("reference", [None, "zeros", "wrong_shape"])
def test_flatten_without_usable_reference_finds_the_rpe_in_the_image(phantom_factory, reference):
    ph = phantom_factory(12, 128, 96, seed=3)
    ref = {None: None, "zeros": np.zeros((12, 96), np.float32), "wrong_shape": np.ones((5, 5), np.float32)}[reference]
    fo, fa, offset, baseline, _ = dp.flatten_oct_octa(ph.volume, None, method="Fitting", reference_curve=ref)
    assert fa is None
    shown_rpe = ph.boundaries["RPEBM"] + offset
    # the retina is levelled: the RPE varies far less than before, within a few rows
    assert np.std(shown_rpe) < 0.5 * np.std(ph.boundaries["RPEBM"])
    assert np.abs(np.median(shown_rpe) - baseline) < 12


def test_flatten_of_nothing_and_of_octa_alone(small_phantom):
    assert dp.flatten_oct_octa(None, None, permute="auto", method="Fitting", reference_curve=None) == (
        None,
        None,
        0,
        -1,
        (0, 1, 2),
    )
    fo, fa, offset, baseline, _ = dp.flatten_oct_octa(
        None, small_phantom.octa, method="RPE-BM", reference_curve=small_phantom.boundaries["RPEBM"]
    )
    assert fo is None and fa.shape == small_phantom.octa.shape


@pytest.mark.parametrize(
    "kwargs, param",
    [
        (dict(oct_data=np.zeros((4, 4))), "oct_data"),
        (dict(octa_data=np.zeros((2, 3, 3))), "octa_data"),
        (dict(method="Sideways"), "method"),
        (dict(permute="0,0,1"), "permute"),
    ],
)
def test_flatten_rejects_bad_arguments_naming_them(kwargs, param):
    args = dict(
        oct_data=np.zeros((2, 8, 4), np.uint8), octa_data=None, permute="auto", method="Fitting", reference_curve=None
    )
    args.update(kwargs)
    with pytest.raises((ValueError, TypeError), match=param):
        dp.flatten_oct_octa(**args)


def test_flatten_parameters_recorded_in_each_view_of_the_store():
    F, R, C = 3, 20, 5
    store = dp.create_zero_curve_dict(F, R, C)
    keep = store["None_012"]
    offset = np.arange(F * C, dtype=np.int32).reshape(F, C) - 4
    out = dp.add_flatten_parameters_in_curve_dict(store, offset, 12, (0, 1, 2))
    assert out is store and store["None_012"] is keep
    np.testing.assert_array_equal(store["None_012"]["flatten_offset"], offset)
    assert store["None_012"]["flatten_baseline"] == 12
    np.testing.assert_array_equal(store["LeftRight_012"]["flatten_offset"], offset[:, ::-1])
    np.testing.assert_array_equal(store["UpDown_012"]["flatten_offset"], -offset)
    assert store["UpDown_012"]["flatten_baseline"] == R - 1 - 12
    np.testing.assert_array_equal(store["None_210"]["flatten_offset"], offset.T)
    # in views whose rows are not the volume's rows there is no row shift to record
    assert store["None_021"]["flatten_offset"] == 0 and store["None_021"]["flatten_baseline"] == -1
    for key, entry in store.items():
        if key != "volume_size":
            assert dp.validate_curve(entry), key


def test_flatten_parameters_shown_curve_matches_flattened_view(small_phantom):
    """A curve drawn as stored + offset lands on the same voxels in every row-preserving view."""
    vol = small_phantom.volume
    F, R, C = vol.shape
    rpe = small_phantom.boundaries["RPEBM"]
    fo, _, offset, baseline, _ = dp.flatten_oct_octa(vol, None, method="RPE-BM", reference_curve=rpe)
    store = dp.add_flatten_parameters_in_curve_dict(dp.create_zero_curve_dict(F, R, C), offset, baseline)
    views = {
        "LeftRight_012": lambda v: v[:, :, ::-1],
        "UpDown_012": lambda v: v[:, ::-1, :],
        "None_210": lambda v: v.transpose(2, 1, 0),
    }
    for key, view in views.items():
        entry = store[key]
        raw_row = np.rint(rpe).astype(int)
        stored = {"LeftRight_012": raw_row[:, ::-1], "UpDown_012": R - 1 - raw_row, "None_210": raw_row.T}[key]
        shown = stored + entry["flatten_offset"]
        flat_view = view(fo)
        raw_view = view(vol)
        ff, cc = np.meshgrid(np.arange(shown.shape[0]), np.arange(shown.shape[1]), indexing="ij")
        ok = (shown >= 0) & (shown < R)
        np.testing.assert_array_equal(flat_view[ff[ok], shown[ok], cc[ok]], raw_view[ff[ok], stored[ok], cc[ok]])


# -------------------------------------------------------------------------- ROI
def test_roi_on_phantom_holds_the_retina_and_drops_the_vitreous(phantom_factory):
    ph = phantom_factory(16, 160, 128, seed=1)
    b = ph.boundaries
    # the OCT band reaches from above the ILM to below the choroid; OCTA shows flow
    # from the inner plexus (below the nerve fibres) on, so its band starts lower
    for vol, upper in ((ph.volume, "ILM"), (ph.volume.astype(np.float32), "ILM"), (ph.octa, "GCLIPL")):
        top, bottom = dp.calculate_roi(vol)
        assert type(top) is int and type(bottom) is int
        assert 0 < top <= b[upper].min()
        assert b["CHOROID"].max() + 1 <= bottom < vol.shape[1]
        assert top > 0.5 * b["ILM"].min()


@pytest.mark.parametrize("vol", [np.zeros((2, 10, 8), np.uint8), np.full((1, 3, 3), np.nan)])
def test_roi_without_contrast_is_the_full_height(vol):
    assert dp.calculate_roi(vol) == (0, vol.shape[1])


def test_roi_of_strided_view_equals_roi_of_copy(small_phantom):
    v = small_phantom.volume[:, :, ::-1]
    assert dp.calculate_roi(v) == dp.calculate_roi(np.ascontiguousarray(v))


# ------------------------------------------------------------- label conversion
def test_label_volume_converts_to_curves_of_its_boundaries(small_phantom):
    ph = small_phantom
    F, R, C = ph.volume.shape
    curve = dp.convert_array_to_curve_dict(ph.labels.transpose(2, 1, 0), F, R, C, permute="0,1,2", flip="None")
    assert dp.validate_curve(curve)
    assert curve["volume_size"] == (F, R, C) and curve["permute"] == "0,1,2" and curve["flip"] == "None"
    assert list(curve["curves"]) == list(LAYER_BOUNDARY_KEYS)
    no_fluid = ~np.any(ph.labels == 1, axis=1)
    for key in ("ILM", "NFLGCL", "IPLINL", "INLOPL", "OPLONL", "EZ", "EZIZ", "RPEBM", "CHOROID"):
        got = curve["curves"][key]
        np.testing.assert_allclose(got[no_fluid], np.ceil(ph.boundaries[key])[no_fluid], atol=1.0, err_msg=key)
    c = curve["curves"]
    np.testing.assert_allclose(c["IZRPE"], np.minimum(c["EZIZ"] + 3, c["RPEBM"]))
    np.testing.assert_allclose(c["SATHAL"], (c["RPEBM"] + c["CHOROID"]) / 2)


@pytest.mark.parametrize("thickness, izrpe", [(5, 13.0), (3, 13.0), (2, 12.0), (0, 10.0)])
def test_label_conversion_keeps_izrpe_above_rpebm_where_the_layer_between_is_thin(thickness, izrpe):
    column = np.zeros(40, np.uint8)
    column[5:], column[8:], column[10:] = 3, 8, 9  # ILM at 5, EZ at 8, EZIZ at 10
    column[10 + thickness :] = 10  # RPEBM `thickness` rows below EZIZ
    column[30:] = 0  # CHOROID at 30
    labels = np.broadcast_to(column[None, :, None], (2, 40, 3))
    c = dp.convert_array_to_curve_dict(labels.transpose(2, 1, 0), 2, 40, 3)["curves"]
    assert np.all(c["IZRPE"] == izrpe) and np.all(c["IZRPE"] <= c["RPEBM"]) and np.all(c["EZIZ"] <= c["IZRPE"])


def test_label_conversion_of_a_permuted_view_and_of_unknown_size(small_phantom):
    lab = small_phantom.labels  # (F, R, C)
    F, R, C = lab.shape
    shown = lab.transpose(2, 1, 0)  # the "2,1,0" view: (C, R, F)
    curve = dp.convert_array_to_curve_dict(shown.transpose(2, 1, 0), F, R, C, permute="2,1,0", flip="Left-Right")
    assert curve["flip"] == "LeftRight" and curve["curves"]["ILM"].shape == (C, F)
    assert dp.validate_curve(curve)
    unknown = dp.convert_array_to_curve_dict(lab.transpose(2, 1, 0), 1, 1, 1)
    assert unknown["volume_size"] == (F, R, C)
    with pytest.raises(ValueError, match="label_array"):
        dp.convert_array_to_curve_dict(lab.transpose(2, 1, 0), F + 1, R, C)


# ------------------------------------------------------------ engine arguments
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.shift_ascans(np.zeros((2, 3, 4), np.uint8), np.zeros((2, 3), np.int32), 0.0), "offset"),
        (
            lambda e: e.project_slab(
                np.zeros((2, 3, 4), np.uint8), np.zeros((2, 4), np.int32), np.full((2, 4), 3, np.int32), "mean"
            ),
            "lower < rows",
        ),
        (
            lambda e: e.project_slab(
                np.zeros((2, 3, 4), np.uint8), np.ones((2, 4), np.int32), np.zeros((2, 4), np.int32), "mean"
            ),
            "upper <= lower",
        ),
        (
            lambda e: e.project_slab(
                np.zeros((2, 3, 4), np.uint8), np.zeros((2, 4), np.int32), np.zeros((2, 4), np.int32), "median"
            ),
            "mode",
        ),
        (lambda e: e.row_profiles(np.zeros((2, 3, 4), np.uint8), 5), "blocks"),
        (lambda e: e.rescale_unit(np.zeros((1, 1, 1)), 0.0, np.inf), "finite"),
        (lambda e: e.bright_band_rows(np.zeros((1, 3, 3)), 1, 1, 0.0), "rel_level"),
        (lambda e: e.label_boundaries(np.zeros((1, 3, 3), np.uint8), 5, 3), "first_label"),
    ],
)
def test_engine_refuses_arguments_that_would_read_outside_the_arrays(call, message):
    from korvex import _engine

    with pytest.raises(ValueError, match=message):
        call(_engine)


def test_engine_kernels_read_caller_arrays_in_place():
    """Strided, read-only inputs are taken as they are: results equal those of copies."""
    from korvex import _engine

    base = np.arange(4 * 6 * 5, dtype=np.uint16).reshape(4, 6, 5)
    view = base.transpose(2, 1, 0)[:, ::-1, :]  # (5, 6, 4), negative and non-unit strides
    view.flags.writeable = False
    off = np.ascontiguousarray(np.arange(20, dtype=np.int32).reshape(5, 4) % 3 - 1)
    np.testing.assert_array_equal(
        _engine.shift_ascans(view, off, 7.0), _engine.shift_ascans(np.ascontiguousarray(view), off, 7.0)
    )
    assert _engine.value_range(view) == (0.0, float(base.max()))
    np.testing.assert_array_equal(
        _engine.rescale_unit(view, 0.0, 119.0), _engine.rescale_unit(np.ascontiguousarray(view), 0.0, 119.0)
    )
