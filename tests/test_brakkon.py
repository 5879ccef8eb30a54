"""CUDA road of the segmentation (utils.brakkon), run with CPU sessions."""

from __future__ import annotations

import logging
import types

import numpy as np
import pytest

import onnx_nets as on  # noqa: E402
import phantom

from korvex_ext_retinal_layer_segmentation.utils import brakkon  # noqa: E402

LOGGER = "korvex_ext_retinal_layer_segmentation.utils.brakkon"
FLOAT_KEYS = ("ILM", "NFLGCL", "IPLINL", "INLOPL", "OPLONL", "EZ", "EZIZ", "IZRPE", "RPEBM", "SATHAL", "CHOROID")
ONES_KEYS = ("PVD", "GCLIPL", "ELM")


@pytest.fixture(scope="module")
def labels16():
    """64 identical B-frames of phantom labels (128 x 128), so frame averaging changes nothing
    (and 128 A-scans on 64 frames is not sparse)."""
    p = phantom.make_phantom(1, 128, 128, seed=3)
    return np.repeat(p.labels, 64, axis=0), p


@pytest.fixture(scope="module")
def net3():
    return on.cpu_session(on.label_net(3))


def _fake_session(providers=("CPUExecutionProvider",), options=None, inputs=(), outputs=()):
    def desc(name, shape):
        return types.SimpleNamespace(name=name, shape=shape)

    s = types.SimpleNamespace()
    s.get_providers = lambda: list(providers)
    if isinstance(options, Exception):

        def fail():
            raise options

        s.get_provider_options = fail
    else:
        s.get_provider_options = lambda: options if options is not None else {}
    s.get_inputs = lambda: [desc(*d) for d in inputs]
    s.get_outputs = lambda: [desc(*d) for d in outputs]
    return s


# --------------------------------------------------------------------------- inspection
@pytest.mark.parametrize(
    "requested, n_jobs, cpus, expected",
    [
        (None, 10, 8, 8),
        (None, 3, 8, 3),
        (0, 10, 8, 8),
        (-2, 10, 8, 8),
        (16, 10, 8, 10),
        (4, 0, 8, 1),
        (None, 10, None, 4),
        (None, 10, 0, 4),
        (2, 10, 8, 2),
    ],
)
def test_worker_count_follows_cpus_and_jobs(monkeypatch, requested, n_jobs, cpus, expected):
    monkeypatch.setattr(brakkon, "os", types.SimpleNamespace(cpu_count=lambda: cpus))
    assert brakkon._resolve_worker_count(requested, n_jobs) == expected


@pytest.mark.parametrize(
    "providers, expected",
    [
        (("CUDAExecutionProvider", "CPUExecutionProvider"), True),
        (("CPUExecutionProvider",), False),
        (("cudaexecutionprovider",), False),
        (("TensorrtExecutionProvider", "CUDAExecutionProvider"), True),
    ],
)
def test_session_uses_cuda_only_with_exact_provider(providers, expected):
    assert brakkon._session_uses_cuda(_fake_session(providers)) is expected


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, 0),
        ({"CPUExecutionProvider": {}}, 0),
        ({"CUDAExecutionProvider": {"device_id": "1"}}, 1),
        ({"CUDAExecutionProvider": {"device_id": 3}}, 3),
        ({"CUDAExecutionProvider": {"device_id": "gpu"}}, 0),
        ({"CUDAExecutionProvider": {}}, 0),
        (RuntimeError("no options"), 0),
        (["not", "a", "map"], 0),
    ],
)
def test_cuda_device_id_falls_back_to_zero(options, expected):
    assert brakkon._session_cuda_device_id(_fake_session(options=options)) == expected


@pytest.mark.parametrize(
    "inputs, outputs, expected",
    [
        ([("x", ["N", 3, 512, 512])], [("y", [1, 11, 512, 512])], 1),
        ([("x", [1, 3, 512, 512])], [("y", ["N", 11, 512, 512])], 1),
        ([("x", ["N", 3, 512, 512])], [("y", ["N", 11, 512, 512])], None),
        ([("x", [0, 3, 8, 8])], [("y", [None, 11, 8, 8])], None),
        ([("x", [])], [("y", [4, 11, 8, 8])], 4),
        ([("x", [2, 3]), ("z", [5, 3])], [("y", [7])], 2),
    ],
)
def test_fixed_batch_first_qualifying_description(inputs, outputs, expected):
    assert brakkon._session_fixed_batch(_fake_session(inputs=inputs, outputs=outputs)) == expected


def test_model_io_names_takes_first_input_and_output():
    s = _fake_session(inputs=[("a", [1]), ("b", [1])], outputs=[("out", [1]), ("aux", [1])])
    assert brakkon._model_io_names(s) == ("a", "out")


def test_session_inspection_on_real_session(net3):
    assert brakkon._model_io_names(net3) == ("x", "scores")
    assert brakkon._session_fixed_batch(net3) is None
    assert brakkon._session_uses_cuda(net3) is False


# --------------------------------------------------------------------------- inference
@pytest.mark.parametrize("workers", [1, 2, 8])
@pytest.mark.parametrize("batch_size", [1, 3])
def test_run_model_reproduces_labels(labels16, net3, workers, batch_size):
    labels, _ = labels16
    out = brakkon.run_model_gpu(net3, on.encode_labels(labels), batch_size=batch_size, number_of_workers=workers)
    assert out.dtype == np.uint8 and out.shape == labels.shape
    np.testing.assert_array_equal(out, labels)


@pytest.mark.parametrize(
    "batch_size, fixed, frames, expected_calls",
    [
        (0, None, 20, [1] * 20),
        (-3, None, 20, [1] * 20),
        (8, None, 20, [8, 8, 4]),
        (8, 1, 20, [1] * 20),
        (1, 4, 10, [4, 4, 4]),  # frames grouped into full batches of the graph's 4
        (3, 4, 9, [4, 4, 4]),  # only the last batch (1 frame) is padded
        (8, 4, 10, [4, 4, 4]),  # last batch of 2 frames padded to 4
    ],
)
def test_batches_follow_batch_size_and_fixed_batch(batch_size, fixed, frames, expected_calls):
    p = phantom.make_phantom(1, 96, 16, seed=1)
    labels = np.repeat(p.labels, frames, axis=0)
    proxy = on.SessionProxy(on.cpu_session(on.label_net(3, batch=fixed if fixed else "N")))
    out = brakkon.run_model_gpu(
        proxy, on.encode_labels(labels), batch_size=batch_size, number_of_workers=1, downsample_level=4
    )
    assert sorted(x.shape[0] for x in proxy.inputs) == sorted(expected_calls)
    np.testing.assert_array_equal(out, labels)


def _read_only(a, kind, tmp_path):
    if kind == "frozen":
        a = a.copy()
        a.setflags(write=False)
        return a
    path = tmp_path / "volume.npy"
    np.save(path, a)
    return np.load(path, mmap_mode="r")


@pytest.mark.parametrize("kind", ["frozen", "memmap"])
def test_read_only_volumes_are_accepted(labels16, net3, tmp_path, kind):
    labels, _ = labels16
    x = _read_only(on.encode_labels(labels[:8]), kind, tmp_path)
    np.testing.assert_array_equal(brakkon.run_model_gpu(net3, x, number_of_workers=2), labels[:8])
    ro = _read_only(labels[:8], kind, tmp_path)
    cd, _, _ = brakkon.generate_curve_gpu(ro, "0,1,2", "None", 0, -1, False, 0)
    ref, _, _ = brakkon.generate_curve_gpu(labels[:8].copy(), "0,1,2", "None", 0, -1, False, 0)
    np.testing.assert_array_equal(cd["curves"]["ILM"], ref["curves"]["ILM"])


class _NoTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth value here")


def test_failing_truth_test_of_is_flatten_raises_its_own_error(labels16, cuda_proxy):
    with pytest.raises(ZeroDivisionError, match="no truth value"):
        brakkon.generate_curve_gpu(labels16[0][:4], "0,1,2", "None", 0, -1, _NoTruth(), 0)
    with pytest.raises(ZeroDivisionError, match="no truth value"):
        brakkon.run_retinal_layer_segmentation_gpu_impl(
            cuda_proxy, np.zeros((4, 64, 16), np.float32), is_flatten=_NoTruth()
        )


def test_device_id_has_no_effect(labels16, net3):
    x = on.encode_labels(labels16[0])
    a = brakkon.run_model_gpu(net3, x, device_id=0, number_of_workers=2)
    b = brakkon.run_model_gpu(net3, x, device_id=7, number_of_workers=2)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "frames, cols, sparse_frames",
    [
        (32, 512, 352),
        (5, 512, 121),
        (1, 512, None),  # one frame goes alone
        (60, 400, 400),
        (96, 512, None),
        (48, 96, None),
        (10, 40, 40),
    ],
)
def test_sparse_mode_resamples_frames(frames, cols, sparse_frames):
    proxy = on.SessionProxy(on.cpu_session(on.label_net(1)))
    vol = np.full((frames, 32, cols), 0.3, np.float32)
    out = brakkon.run_model_gpu(proxy, vol, input_channels=1, batch_size=64, number_of_workers=1)
    assert out.shape == vol.shape
    assert sum(x.shape[0] for x in proxy.inputs) == (sparse_frames or frames)
    assert (out == 3).all()


def test_windows_mirror_averaged_neighbours():
    rng = np.random.default_rng(0)
    vol = rng.random((40, 32, 64)).astype(np.float32)  # 64 A-scans <= 2 x 40 frames: not sparse
    before = vol.copy()
    proxy = on.SessionProxy(on.cpu_session(on.label_net(3)))
    brakkon.run_model_gpu(proxy, vol, batch_size=40, number_of_workers=1)
    np.testing.assert_array_equal(vol, before)  # the caller's volume is left alone
    x = proxy.inputs[0]
    avg = vol.copy()
    avg[1:-1] = ((vol[1:-1] + vol[:-2]) + vol[2:]) / np.float32(3)
    np.testing.assert_allclose(x[0], np.stack([avg[1], avg[0], avg[1]]), rtol=1e-6)
    np.testing.assert_allclose(x[-1], np.stack([avg[-2], avg[-1], avg[-2]]), rtol=1e-6)
    np.testing.assert_allclose(x[7], np.stack([avg[6], avg[7], avg[8]]), rtol=1e-6)


def test_two_frames_are_not_averaged():
    vol = np.stack([np.full((32, 4), 0.1, np.float32), np.full((32, 4), 0.9, np.float32)])
    proxy = on.SessionProxy(on.cpu_session(on.label_net(3)))
    brakkon.run_model_gpu(proxy, vol, batch_size=2, number_of_workers=1)
    x = proxy.inputs[0]
    np.testing.assert_allclose(x[0, 1], 0.1)
    np.testing.assert_allclose(x[1, 1], 0.9)
    np.testing.assert_allclose(x[0, 0], 0.9)  # mirrored neighbour


def test_network_output_of_other_size_is_restored():
    # 40 x 72 frames go to the network as 32 x 64 and come back at 40 x 72
    vol = np.zeros((12, 40, 72), np.float32)
    vol[:, 20:, :] = 0.5  # label 5 below row 20
    proxy = on.SessionProxy(on.cpu_session(on.label_net(3)))
    out = brakkon.run_model_gpu(proxy, vol, number_of_workers=1, batch_size=12)
    assert proxy.inputs[0].shape[2:] == (32, 64)
    assert out.shape == vol.shape
    assert (out[:, :19] == 0).all() and (out[:, 21:] == 5).all()


def test_pool_failure_warns_once_and_recomputes_serially(labels16, net3, caplog):
    labels, _ = labels16
    proxy = on.SessionProxy(net3, fail_on={3})
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        out = brakkon.run_model_gpu(proxy, on.encode_labels(labels), number_of_workers=4)
    warnings = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == ["GPU thread-pool inference failed; retrying serially"]
    assert warnings[0].exc_info is not None
    assert proxy.calls == 2 * 64
    np.testing.assert_array_equal(out, labels)


def test_failure_in_serial_retry_reaches_caller(labels16, net3, caplog):
    proxy = on.SessionProxy(net3, fail_on={1, 65})
    with caplog.at_level(logging.WARNING, logger=LOGGER), pytest.raises(RuntimeError, match="run 65"):
        brakkon.run_model_gpu(proxy, on.encode_labels(labels16[0]), number_of_workers=4)
    assert sum(r.levelno == logging.WARNING for r in caplog.records if r.name == LOGGER) == 1


def test_single_worker_failure_has_no_retry(labels16, net3, caplog):
    proxy = on.SessionProxy(net3, fail_on={2})
    with caplog.at_level(logging.WARNING, logger=LOGGER), pytest.raises(RuntimeError, match="run 2"):
        brakkon.run_model_gpu(proxy, on.encode_labels(labels16[0]), number_of_workers=1)
    assert proxy.calls == 2
    assert not [r for r in caplog.records if r.name == LOGGER and r.levelno >= logging.WARNING]


def test_exit_request_in_pool_is_not_absorbed(labels16, net3):
    proxy = on.SessionProxy(net3, fail_on={2}, exc=SystemExit)
    with pytest.raises(SystemExit):
        brakkon.run_model_gpu(proxy, on.encode_labels(labels16[0]), number_of_workers=4)
    assert proxy.calls == 64  # no serial retry


def test_non_volume_input_fails_before_inference(net3):
    proxy = on.SessionProxy(net3)
    with pytest.raises(ValueError, match="3-D"):
        brakkon.run_model_gpu(proxy, np.zeros((32, 32), np.float32))
    assert proxy.calls == 0


# --------------------------------------------------------------------------- curves
@pytest.fixture
def spy_fit(monkeypatch):
    seen = {}
    real = brakkon.utils.fit_surfaces

    def fit(surfaces, **kw):
        seen.update(kw)
        return real(surfaces, **kw)

    monkeypatch.setattr(brakkon, "utils", types.SimpleNamespace(fit_surfaces=fit))
    return seen


@pytest.mark.parametrize("frames, lam", [(90, 0.0), (91, 0.5), (1024, 0.5), (2048, 1.0), (4096, 2.0)])
def test_lambda_y_follows_frame_count(spy_fit, frames, lam):
    p = phantom.make_phantom(1, 64, 16, seed=0, fovea=False)
    labels = np.repeat(p.labels, frames, axis=0)
    brakkon.generate_curve_gpu(labels)
    assert spy_fit["lambda_y"] == pytest.approx(lam)
    assert len(spy_fit) == 18 and spy_fit["cg_iterations"] == 300 and spy_fit["min_gap"] == 0.0


@pytest.mark.parametrize(
    "permute, expected",
    [
        ("0,1,2", (4, 128, 96)),
        ("0,2,1", (4, 96, 128)),
        ("1,0,2", (128, 4, 96)),
        ("1,2,0", (128, 96, 4)),
        (" 2 , 1 , 0 ", (96, 128, 4)),
    ],
)
def test_volume_size_follows_permute(permute, expected):
    p = phantom.make_phantom(4, 128, 96, seed=0)
    cd, _, _ = brakkon.generate_curve_gpu(p.labels, permute)
    assert cd["volume_size"] == expected
    assert cd["permute"] == permute


@pytest.mark.parametrize("permute, exc", [("0,1", IndexError), ("0,x,2", ValueError), ("0,1,3", ValueError)])
def test_bad_permute_fails(permute, exc):
    with pytest.raises(exc):
        brakkon.generate_curve_gpu(np.zeros((2, 8, 8), np.uint8) + 3, permute)


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"permute": None}, "permute"),
        ({"flip": 3}, "flip"),
        ({"crop_top": "5"}, "crop_top"),
        ({"flatten_offset": [1]}, "flatten_offset"),
    ],
)
def test_argument_types_are_checked(kwargs, name):
    with pytest.raises(TypeError, match=name):
        brakkon.generate_curve_gpu(np.zeros((2, 8, 8), np.uint8), **kwargs)


def test_curves_follow_phantom_boundaries_and_record_layout(labels16):
    labels, p = labels16
    before = labels.copy()
    cd, fluid, surf = brakkon.generate_curve_gpu(labels, "0,1,2", "LeftRight", 7, 42, False, 100)
    np.testing.assert_array_equal(labels, before)
    assert list(cd.keys())[:8] == [
        "volume_size",
        "faz_center",
        "onh_center",
        "version",
        "permute",
        "flip",
        "flatten_offset",
        "flatten_baseline",
    ]
    assert (cd["flip"], cd["flatten_offset"], cd["flatten_baseline"], cd["version"]) == ("LeftRight", 7, 42, "1.0")
    curves = cd["curves"]
    assert list(curves.keys()) == list(phantom.LAYER_BOUNDARY_KEYS)
    for key in ("ILM", "NFLGCL", "IPLINL", "INLOPL", "OPLONL", "EZ", "EZIZ", "RPEBM", "CHOROID"):
        truth = np.ceil(p.boundaries[key][0]) + 100  # crop_top shifts, the offset does not (not flattened)
        assert np.abs(curves[key] - truth).max() <= 1.5, key
    np.testing.assert_allclose(curves["IZRPE"], curves["EZIZ"] + 3)
    np.testing.assert_allclose(curves["SATHAL"], (curves["RPEBM"] + curves["CHOROID"]) / 2)
    assert surf.shape == (64, 8, 128) and surf.dtype == np.float32
    np.testing.assert_array_equal(surf[:, 0], curves["ILM"])
    assert fluid.shape == labels.shape and fluid.dtype == np.uint8 and not fluid.any()


def test_constant_curves_are_separate_float_arrays(labels16):
    cd, _, _ = brakkon.generate_curve_gpu(labels16[0])
    ones = [cd["curves"][k] for k in ONES_KEYS]
    for a in ones:
        assert a.dtype.kind == "f" and (a == 1).all()
    ones[0][0, 0] = 99
    assert ones[1][0, 0] == 1 and ones[2][0, 0] == 1
    for a in ones + [cd["curves"][k] for k in FLOAT_KEYS]:
        assert sum(np.shares_memory(a, b) for b in ones + [cd["curves"][k] for k in FLOAT_KEYS]) == 1


@pytest.mark.parametrize("is_flatten, moved", [(True, -5), (False, 0)])
def test_flatten_offset_moves_curves_only_when_flattened(labels16, is_flatten, moved):
    base, _, _ = brakkon.generate_curve_gpu(labels16[0])
    cd, _, _ = brakkon.generate_curve_gpu(labels16[0], "0,1,2", "None", 5, -1, is_flatten, 0)
    for key in FLOAT_KEYS:
        np.testing.assert_allclose(cd["curves"][key], base["curves"][key] + moved, atol=1e-4)
    assert cd["flatten_offset"] == 5


def test_islands_are_removed_and_fluid_kept(labels16):
    p = phantom.make_phantom(4, 128, 128, seed=5, fluid=True)
    labels = p.labels.copy()
    labels[:, 2:5, 2:5] = 7  # an island in the vitreous
    cd, fluid, surf = brakkon.generate_curve_gpu(labels)
    assert not fluid[:, 2:5, 2:5].any()
    np.testing.assert_array_equal(fluid, ((p.labels == 1) | (p.labels == 2)).astype(np.uint8))
    assert cd["curves"]["ILM"][:, 3].min() > 10


def test_too_few_labels_fail_with_index_error():
    with pytest.raises(IndexError):
        brakkon.generate_curve_gpu(np.full((2, 16, 8), 5, np.uint8))
    with pytest.raises(IndexError):
        brakkon.generate_curve_gpu(np.zeros((2, 16, 8), np.uint8))
    with pytest.raises(ValueError):
        brakkon.generate_curve_gpu(np.zeros((16, 8), np.uint8))
    with pytest.raises(ValueError, match="0..255"):
        brakkon.generate_curve_gpu(np.full((2, 16, 8), 300, np.int32))
    with pytest.raises(TypeError):
        brakkon.generate_curve_gpu(np.full((2, 16, 8), 3.5))


def test_gpu_extraction_failure_falls_back_once(labels16, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        cd, fluid, surf = brakkon.generate_curve_gpu(labels16[0])
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert len(msgs) == 1 and msgs[0].startswith("extract_surfaces_cuda failed (") and "CPU kernel" in msgs[0]
    assert surf.shape == (64, 8, 128)


# --------------------------------------------------------------------------- entry
@pytest.fixture
def cuda_proxy(net3, monkeypatch):
    """A CPU session dressed as a CUDA one; the GPU array check passes."""
    monkeypatch.setattr(brakkon, "_require_cupy", lambda name: None)
    return on.SessionProxy(net3, cuda=True, provider_options={"CUDAExecutionProvider": {"device_id": "0"}})


def test_entry_needs_gpu_array_library(net3):
    with pytest.raises(RuntimeError, match="CuPy"):
        brakkon.run_retinal_layer_segmentation_gpu_impl(net3, np.zeros((2, 8, 8), np.float32))


def test_entry_rejects_cpu_session(net3, monkeypatch):
    monkeypatch.setattr(brakkon, "_require_cupy", lambda name: None)
    with pytest.raises(RuntimeError, match="needs a CUDA ONNX session"):
        brakkon.run_retinal_layer_segmentation_gpu_impl(net3, np.zeros((2, 8, 8), np.float32))


def test_entry_runs_whole_road_with_cpu_extraction(labels16, cuda_proxy, caplog):
    labels, p = labels16
    vol = on.encode_labels(labels) * 200.0  # mat2gray brings it back to 0..1
    with caplog.at_level(logging.INFO, logger=LOGGER):
        cd, fluid, lab = brakkon.run_retinal_layer_segmentation_gpu_impl(cuda_proxy, vol, number_of_workers=3)
    np.testing.assert_array_equal(lab, labels)
    assert cd["volume_size"] == labels.shape and fluid.shape == labels.shape
    assert np.abs(cd["curves"]["RPEBM"] - np.ceil(p.boundaries["RPEBM"][0])).max() <= 1.5
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert msgs[0] == "Running GPU model inference on volume (64, 128, 128)"
    assert "Generating layer boundaries (CUDA surface extract)..." in msgs
    assert sum(r.levelno == logging.WARNING for r in caplog.records if r.name == LOGGER) == 1


def test_explicit_band_pads_fluid_and_shifts_curves(cuda_proxy):
    p = phantom.make_phantom(4, 256, 64, seed=2, fluid=True)
    vol = np.zeros((4, 496, 64), np.float32)
    vol[:, 100:300] = on.encode_labels(p.labels[:, 28:228])
    vol[0, 0, 0] = 1.0  # keeps mat2gray's range at 0..1
    cd, fluid, lab = brakkon.run_retinal_layer_segmentation_gpu_impl(
        cuda_proxy, vol, crop_top=100, crop_bottom=300, permute="0,2,1", number_of_workers=1
    )
    assert lab.shape == (4, 200, 64)
    assert fluid.shape == (4, 496, 64) and not fluid[:, :100].any() and not fluid[:, 300:].any()
    assert cd["volume_size"] == (4, 496, 64)
    ilm = brakkon.generate_curve_gpu(lab)[0]["curves"]["ILM"]
    np.testing.assert_allclose(cd["curves"]["ILM"], ilm + 100)


def test_entry_auto_crop_ignores_crop_top(cuda_proxy, monkeypatch):
    seen = {}
    real = brakkon.run_model_gpu

    def spy(session, band, **kw):
        seen["shape"] = band.shape
        return real(session, band, **kw)

    monkeypatch.setattr(brakkon, "run_model_gpu", spy)
    p = phantom.make_phantom(2, 128, 64, seed=2)
    brakkon.run_retinal_layer_segmentation_gpu_impl(cuda_proxy, on.encode_labels(p.labels), crop_top=50)
    assert seen["shape"] == (2, 128, 64)


@pytest.mark.parametrize("top, bottom", [(-1, 50), (60, 60), (70, 60), (0, 129)])
def test_explicit_crop_bounds_are_checked(cuda_proxy, top, bottom):
    with pytest.raises(ValueError, match="crop bounds"):
        brakkon.run_retinal_layer_segmentation_gpu_impl(
            cuda_proxy, np.zeros((2, 128, 16), np.float32), crop_top=top, crop_bottom=bottom
        )
    assert cuda_proxy.calls == 0


def test_flattened_fluid_mask_is_shifted_back(cuda_proxy):
    p = phantom.make_phantom(4, 128, 64, seed=4, fluid=True)
    vol = on.encode_labels(p.labels)
    plain = brakkon.run_retinal_layer_segmentation_gpu_impl(cuda_proxy, vol, crop_top=0, crop_bottom=128)
    flat = brakkon.run_retinal_layer_segmentation_gpu_impl(
        cuda_proxy, vol, crop_top=0, crop_bottom=128, is_flatten=True, flatten_offset=6
    )
    assert plain[1].any()
    np.testing.assert_array_equal(flat[1], np.roll(plain[1], -6, axis=1))
    np.testing.assert_allclose(flat[0]["curves"]["ILM"], plain[0]["curves"]["ILM"] - 6, atol=1e-4)
    assert flat[0]["flatten_offset"] == 6


@pytest.mark.parametrize("shape, work", [((641, 8, 641), (320, 8, 320)), ((640, 8, 639), (640, 8, 639))])
def test_large_volumes_are_halved(cuda_proxy, monkeypatch, shape, work):
    p = phantom.make_phantom(1, 128, 64, seed=0, fovea=False)
    frame = p.labels[0, 40:48]  # 8 rows holding layers 3..10 somewhere along the scan
    frame = np.tile(np.arange(3, 11, dtype=np.uint8)[:, None], (1, 1))
    seen = {}

    def fake_run(session, band, **kw):
        seen["shape"] = band.shape
        return np.broadcast_to(frame[None, :, :1], band.shape).copy()

    monkeypatch.setattr(brakkon, "run_model_gpu", fake_run)
    vol = np.zeros(shape, np.uint8)
    vol[0, 0, 0] = 1
    cd, fluid, lab = brakkon.run_retinal_layer_segmentation_gpu_impl(cuda_proxy, vol)
    assert seen["shape"] == work and lab.shape == work
    assert fluid.shape == shape and cd["volume_size"] == shape
    assert cd["curves"]["ILM"].shape == (shape[0], shape[2])
    assert cd["curves"]["CHOROID"].shape == (shape[0], shape[2])


def test_api_hands_work_to_entry(cuda_proxy, monkeypatch):
    from korvex_ext_retinal_layer_segmentation import api

    called = {}
    monkeypatch.setattr(
        brakkon,
        "run_retinal_layer_segmentation_gpu_impl",
        lambda *a, **kw: called.setdefault("args", (a, kw)) and "result",
    )
    assert api.run_retinal_layer_segmentation_gpu(cuda_proxy, "vol", crop_top=3, crop_bottom=9) == "result"
    assert called["args"][1]["crop_top"] == 3 and called["args"][1]["crop_bottom"] == 9
