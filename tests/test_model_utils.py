"""Package model utilities: runModel, generateCurve, fit_surfaces (utils.utils)
and the surface extraction of utils.njit_helper."""

from __future__ import annotations


import numpy as np
import pytest

import layer_stacks as ls  # noqa: E402
from cpu_affinity import restricted_cpus, run_restricted  # noqa: E402
import onnx_nets as on  # noqa: E402
import phantom  # noqa: E402

from korvex_ext_retinal_layer_segmentation.utils import njit_helper, utils  # noqa: E402

SURFACE_KEYS = ("ILM", "NFLGCL", "IPLINL", "INLOPL", "OPLONL", "EZ", "EZIZ", "RPEBM", "CHOROID")


@pytest.fixture(scope="module")
def stack():
    p = phantom.make_phantom(1, 128, 64, seed=7)
    return np.repeat(p.labels, 40, axis=0), p


# --------------------------------------------------------------------------- runModel
@pytest.mark.parametrize(
    "channels, batch, batch_size",
    [
        (3, "N", None),
        (3, "N", 7),
        (1, "N", None),
        (3, 1, None),
        (3, 4, None),
        (3, 4, 3),
    ],
)
def test_run_model_reproduces_labels(stack, channels, batch, batch_size):
    labels, _ = stack
    proxy = on.SessionProxy(on.cpu_session(on.label_net(channels, batch=batch)))
    out = utils.runModel(proxy, on.encode_labels(labels), input_shape=[None, None, channels], batch_size=batch_size)
    assert out.dtype == np.uint8 and out.shape == labels.shape
    np.testing.assert_array_equal(out, labels)
    assert {x.shape[1] for x in proxy.inputs} == {channels}
    if isinstance(batch, int):  # every call gets the graph's batch, padded at the end
        assert {x.shape[0] for x in proxy.inputs} == {batch}


@pytest.mark.parametrize("batch, batch_size, frames, calls", [(4, 1, 34, 9), (4, 3, 33, 9), (4, 8, 34, 9)])
def test_fixed_batch_groups_frames_into_full_calls(stack, batch, batch_size, frames, calls):
    labels = stack[0][:frames]
    proxy = on.SessionProxy(on.cpu_session(on.label_net(3, batch=batch)))
    out = utils.runModel(proxy, on.encode_labels(labels), input_shape=[None, None, 3], batch_size=batch_size)
    np.testing.assert_array_equal(out, labels)
    assert proxy.calls == calls


def _frozen(a):
    a = np.array(a)
    a.setflags(write=False)
    return a


def test_read_only_inputs_are_accepted(stack, tmp_path):
    labels = stack[0][:6]
    np.save(tmp_path / "x.npy", on.encode_labels(labels))
    mapped = np.load(tmp_path / "x.npy", mmap_mode="r")
    out = utils.runModel(on.cpu_session(on.label_net(3)), mapped, input_shape=[None, None, 3])
    np.testing.assert_array_equal(out, labels)
    cd, _, _ = utils.generateCurve(_frozen(labels), "0,1,2", "None", 0, -1, False, 0)
    ref, _, _ = utils.generateCurve(labels.copy(), "0,1,2", "None", 0, -1, False, 0)
    np.testing.assert_array_equal(cd["curves"]["ILM"], ref["curves"]["ILM"])


def test_failing_truth_test_of_is_flatten_raises_its_own_error(stack):
    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError("no truth value here")

    with pytest.raises(ZeroDivisionError, match="no truth value"):
        utils.generateCurve(stack[0][:4], "0,1,2", "None", 0, -1, NoTruth(), 0)


def test_run_model_failure_reaches_caller(stack):
    proxy = on.SessionProxy(on.cpu_session(on.label_net(3)), fail_on={1})
    with pytest.raises(RuntimeError, match="run 1"):
        utils.runModel(proxy, on.encode_labels(stack[0]), input_shape=[None, None, 3])


def test_inference_keeps_to_the_cpus_the_process_may_use():
    """Under an affinity mask of two CPUs (taskset), a run through the host's session
    and the engine's kernels leaves no thread that may run outside the mask, and the
    pipeline's inference pool is sized from the mask."""
    allowed = restricted_cpus(2)
    code = """
        import numpy as np
        import onnx_nets as on
        import phantom
        from korvex.utils.utilsONNXProvider import create_onnx_session
        from korvex_ext_retinal_layer_segmentation.utils import brakkon, utils
        labels = np.repeat(phantom.make_phantom(1, 128, 64, seed=7).labels, 6, axis=0)
        session = create_onnx_session(on.label_net(3), prefer_gpu=False, optimization_level="basic")
        out = utils.runModel(session, on.encode_labels(labels), input_shape=[None, None, 3])
        utils.generateCurve(out, "0,1,2", "None", 0, -1, False, 0)
        result = [
            bool((out == labels).all()),
            session.get_session_options().intra_op_num_threads,
            brakkon._resolve_worker_count(None, 64),
        ]
    """
    result, threads = run_restricted(code, allowed)
    assert result == [True, len(allowed), len(allowed)]
    outside = {tid: cpus for tid, cpus in threads.items() if not set(cpus) <= allowed}
    assert outside == {}, allowed


# --------------------------------------------------------------------------- generateCurve
def test_generate_curve_matches_phantom(stack):
    labels, p = stack
    cd, fluid, surf = utils.generateCurve(labels, "0,1,2", "None", 0, -1, False, 30)
    assert cd["volume_size"] == labels.shape and cd["permute"] == "0,1,2" and cd["flip"] == "None"
    for key in SURFACE_KEYS:
        truth = np.ceil(p.boundaries[key][0]) + 30
        assert np.abs(cd["curves"][key] - truth).max() <= 1.5, key
    assert not fluid.any() and surf.shape == (40, 8, 64)


def test_generate_curve_keeps_fluid_classes():
    p = phantom.make_phantom(6, 128, 64, seed=7, fluid=True)
    assert {1, 2} <= set(np.unique(p.labels))
    _, fluid, _ = utils.generateCurve(p.labels, "0,1,2", "None", 0, -1, False, 0)
    np.testing.assert_array_equal(fluid, np.where((p.labels == 1) | (p.labels == 2), p.labels, 0))


def test_generate_curve_accepts_offset_map(stack):
    labels, _ = stack
    plain = utils.generateCurve(labels, "0,1,2", "None", 0, -1, False, 0)[0]
    offset = np.arange(40 * 64, dtype=np.int32).reshape(40, 64) % 7
    flat = utils.generateCurve(labels, "0,1,2", "None", offset, 12, True, 0)[0]
    np.testing.assert_allclose(flat["curves"]["RPEBM"], plain["curves"]["RPEBM"] - offset, atol=1e-4)
    assert flat["flatten_offset"] is offset and flat["flatten_baseline"] == 12
    assert (flat["curves"]["PVD"] == 1).all()


def test_generate_curve_rejects_bad_offset_shape(stack):
    with pytest.raises(ValueError):
        utils.generateCurve(stack[0], "0,1,2", "None", np.zeros((3, 3)), -1, True, 0)


def _labels_up_to(top):
    """A 2 x 40 x 16 label volume of horizontal bands labelled 0..`top`."""
    labels = np.zeros((2, 40, 16), np.uint8)
    for label in range(1, top + 1):
        labels[:, 2 * label :, :] = label
    return labels


@pytest.mark.parametrize(
    "labels,message",
    [
        (np.zeros((2, 40, 16), np.uint8), "No retina was found in this volume"),
        (_labels_up_to(2), "No retina was found in this volume"),
        (_labels_up_to(7), "the network labelled its layers only up to label 7 of the 3 to 10"),
    ],
    ids=["background only", "fluid only", "layers up to 7"],
)
def test_generate_curve_says_when_no_retina_was_found(labels, message):
    with pytest.raises(IndexError, match=message):
        utils.generateCurve(labels, "0,1,2", "None", 0, -1, False, 0)


# --------------------------------------------------------------------------- boundary order
@pytest.mark.parametrize(
    "offset, is_flatten, top",
    [(0, False, 0), (0, False, 37), ("map", True, 12)],
    ids=["whole", "roi", "flattened-roi"],
)
def test_generate_curve_keeps_every_column_in_anatomical_order(offset, is_flatten, top):
    labels = ls.crossing_labels(6, 80, 72)
    if offset == "map":
        offset = np.random.default_rng(3).integers(-5, 6, (6, 72)).astype(np.int32)
    cd, _, surf = utils.generateCurve(labels, "0,1,2", "None", offset, 20, is_flatten, top)
    curves = cd["curves"]
    assert ls.order_violations(curves) == {}
    # The boundaries read from the labels keep their fitted rows; IZRPE lies 3 rows below
    # EZIZ where the layer below is that thick (as everywhere in a normal retina) and on
    # RPEBM where it is thinner or absent.
    for k, key in enumerate(("ILM", "NFLGCL", "IPLINL", "INLOPL", "OPLONL", "EZ", "EZIZ", "RPEBM")):
        np.testing.assert_array_equal(curves[key], surf[:, k], err_msg=key)
    below = curves["EZIZ"] + np.float32(3)
    np.testing.assert_array_equal(curves["IZRPE"], np.minimum(below, curves["RPEBM"]))
    assert np.mean(curves["IZRPE"] == below) > 0.3 and np.any(curves["IZRPE"] < below)
    np.testing.assert_array_equal(curves["SATHAL"], (curves["RPEBM"] + curves["CHOROID"]) / np.float32(2))
    for key in ("PVD", "GCLIPL", "ELM"):
        assert (curves[key] == 1).all()


@pytest.mark.parametrize("seed", range(6))
def test_curves_of_random_layer_stacks_are_in_anatomical_order(seed):
    cd, _, _ = utils.generateCurve(ls.random_labels(4, 64, 48, seed), "0,1,2", "None", 0, -1, False, 0)
    assert ls.order_violations(cd["curves"]) == {}


# --------------------------------------------------------------------------- extraction
def test_extraction_equals_ceiled_boundaries():
    p = phantom.make_phantom(6, 160, 96, seed=11)
    s = njit_helper.extract_surfaces_numba(p.labels, n_boundaries=11, start_layer_label=3)
    assert s.shape == (6, 11, 96) and s.dtype == np.float32
    for k, key in enumerate(SURFACE_KEYS, start=2):
        np.testing.assert_array_equal(s[:, k], np.ceil(p.boundaries[key]), err_msg=key)
    np.testing.assert_array_equal(s[:, 0], s[:, 2])  # surfaces above the first layer repeat it


@pytest.mark.parametrize(
    "column, expected",
    [
        # rows top to bottom, start label 3, n = 6 (layers 3, 4, 5)
        ([0, 3, 3, 4, 4, 5, 0], [1, 1, 1, 3, 5, 6]),
        ([0, 3, 3, 5, 5, 0, 0], [1, 1, 1, 3, 3, 5]),  # layer 4 absent: collapses onto layer 5's top
        ([0, 3, 1, 4, 2, 5, 0], [1, 1, 1, 3, 5, 6]),  # fluid labels inside are ignored
        ([0, 3, 3, 4, 4, 0, 0], [1, 1, 1, 3, 5, 5]),  # deepest layer absent: both at the tissue's bottom
        ([0, 0, 4, 4, 5, 0, 0], [2, 2, 2, 2, 4, 5]),
    ],
)
def test_extraction_per_column(column, expected):
    lab = np.array(column, np.uint8)[None, :, None]
    s = njit_helper.extract_surfaces_numba(lab, n_boundaries=6, start_layer_label=3)
    np.testing.assert_array_equal(s[0, :, 0], expected)


def test_empty_columns_are_interpolated():
    lab = np.zeros((1, 10, 5), np.uint8)
    lab[0, 2:6, 0] = 3
    lab[0, 6:8, 0] = 4
    lab[0, 4:8, 4] = 3
    lab[0, 8:9, 4] = 4
    s = njit_helper.extract_surfaces_numba(lab, n_boundaries=5)
    np.testing.assert_allclose(s[0, 2], [2, 2.5, 3, 3.5, 4])
    np.testing.assert_allclose(s[0, 4], [8, 8.25, 8.5, 8.75, 9])
    assert not njit_helper.extract_surfaces_numba(np.zeros((2, 4, 3), np.uint8), n_boundaries=5).any()


@pytest.mark.parametrize("call", ["_require_cupy", "extract_surfaces_cuda"])
def test_gpu_entry_points_explain_missing_cupy(call):
    fn = getattr(njit_helper, call)
    arg = "run_retinal_layer_segmentation_gpu" if call == "_require_cupy" else np.zeros((1, 4, 4), np.uint8)
    with pytest.raises(RuntimeError, match="CuPy"):
        fn(arg)


# --------------------------------------------------------------------------- fitting
def _smooth_truth(frames=24, cols=160):
    f, c = np.meshgrid(np.arange(frames), np.arange(cols), indexing="ij")
    base = 60 + 8 * np.sin(c / 25.0) + 3 * np.cos(f / 6.0)
    return np.stack([base, base + 15, base + 30], axis=1).astype(np.float32)


def test_fit_recovers_smooth_surface_from_noise_outliers_and_plateau():
    truth = _smooth_truth()
    rng = np.random.default_rng(1)
    noisy = truth + rng.normal(0, 0.5, truth.shape).astype(np.float32)
    noisy[:, 1, 40:60] += 12.0  # plateau: a run snapped 12 rows down, flat inside
    noisy[:, 1, 40:60] = np.round(noisy[:, 1, 40:60].mean(axis=1, keepdims=True))
    spikes = rng.random(truth.shape) < 0.02
    noisy[spikes] += rng.choice([-25, 25], spikes.sum())
    fitted, diag = utils.fit_surfaces(noisy, lambda_y=0.5, return_diagnostics=True)
    assert fitted.shape == truth.shape and fitted.dtype == np.float32
    err = np.abs(fitted - truth)
    assert np.median(err) < 0.5 and err.max() < 4.0
    assert np.abs(fitted[:, 1, 40:60] - truth[:, 1, 40:60]).mean() < 1.5
    assert diag["plateau_pixels"][1] > 0 and len(diag["cg_iterations"]) == 3
    assert diag["weights"].shape == truth.shape


@pytest.mark.parametrize("min_gap", [0.0, 2.5])
def test_fit_enforces_order(min_gap):
    truth = _smooth_truth(8, 64)
    crossed = truth.copy()
    crossed[:, 1] = truth[:, 0] - 5  # surface 1 above surface 0
    fitted = utils.fit_surfaces(crossed, min_gap=min_gap)
    assert (np.diff(fitted, axis=1) >= min_gap - 1e-4).all()
    loose = utils.fit_surfaces(crossed, enforce_order=False)
    assert (loose[:, 1] < loose[:, 0]).all()


def test_fit_keeps_float64_and_tolerates_nan():
    truth = _smooth_truth(6, 50).astype(np.float64)
    data = truth.copy()
    data[:, :, 10:14] = np.nan
    fitted = utils.fit_surfaces(data)
    assert fitted.dtype == np.float64 and np.isfinite(fitted).all()
    assert np.abs(fitted - truth).max() < 1.0


@pytest.mark.parametrize(
    "kwargs", [{"lambda_x": -1.0}, {"plateau_min_width": 0}, {"cg_iterations": -5}, {"plateau_max_width": 2}]
)
def test_fit_rejects_bad_parameters(kwargs):
    with pytest.raises(ValueError):
        utils.fit_surfaces(_smooth_truth(2, 8), **kwargs)


# --------------------------------------------------------------------------- workspace road
@pytest.mark.parametrize("flatten", [False, True])
def test_workspace_road_gives_curves_in_raw_rows(flatten):
    """The calls of the workspace's segmentation run, in its order: scale, crop,
    runModel, generateCurve, pad the labels, undo flattening."""
    from korvex.utils.utilsDataProcessing import DataProcessing as dp

    p = phantom.make_phantom(1, 480, 96, seed=9, fluid=True)
    labels = np.repeat(p.labels, 48, axis=0)
    volume = on.encode_labels(labels) * 1000.0
    offset = 0
    vol = volume
    if flatten:
        vol, _, offset, baseline, _ = dp.flatten_oct_octa(
            volume, None, method="RPE-BM", reference_curve=np.repeat(np.ceil(p.boundaries["RPEBM"]), 48, axis=0)
        )
        assert np.any(offset)
    scaled = dp.mat2gray(vol)
    band, (top, bottom) = dp.cropping_data_for_layerSegment(
        scaled, min_height=416, is_flatten=flatten, flatten_baseline=-1, flatten_offset=offset
    )
    session = on.cpu_session(on.label_net(3))
    seg = utils.runModel(session, band, input_shape=[None, None, 3])
    cd, fluid, _ = utils.generateCurve(seg, "0,1,2", "None", offset, -1, flatten, top)
    fluid = np.pad(fluid, ((0, 0), (top, 480 - bottom), (0, 0)))
    if flatten:
        fluid = dp.roll_volume_inverse(fluid, offset)
    for key in SURFACE_KEYS:
        truth = np.ceil(p.boundaries[key][0])
        assert np.median(np.abs(cd["curves"][key] - truth)) <= 1.0, key
    expected = np.where((labels == 1) | (labels == 2), labels, 0)
    assert (fluid == expected).mean() > 0.999
