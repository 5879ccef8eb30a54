"""The shipped model files: chunks and metadata, deciphering with the model key, the networks."""

import hashlib
import importlib.util
import json
from pathlib import Path

import numpy as np
import pytest

import phantom
import segref

PKG = "korvex_ext_retinal_layer_segmentation"
MAX_CHUNK = 5 * 1024 * 1024
MAX_MODEL = 8 * 1024 * 1024
MODEL_BOUNDARY_KEYS = [k for k, _ in segref.MODEL_BOUNDARIES]

from korvex_ext_retinal_layer_segmentation.utils import utils  # noqa: E402


def _model_dir() -> Path:
    spec = importlib.util.find_spec(PKG)
    return Path(list(spec.submodule_search_locations)[0]) / "model"


@pytest.fixture(scope="module")
def meta():
    with open(_model_dir() / "chunks" / "layersegmodel.meta.json", encoding="utf-8") as f:
        return json.load(f)


@pytest.fixture(scope="module")
def model_file(meta, tmp_path_factory):
    """The shipped chunks concatenated, as the model file manager assembles them."""
    path = tmp_path_factory.mktemp("model") / "layersegmodel.enc"
    with open(path, "wb") as out:
        for c in meta["chunks"]:
            out.write((_model_dir() / "chunks" / c["filename"]).read_bytes())
    return path


@pytest.fixture(scope="module")
def model_bytes(model_file):
    return utils.loadDLModel(str(model_file), key=utils.model_key())


@pytest.fixture(scope="module")
def session(model_bytes):
    from korvex.utils.utilsONNXProvider import create_onnx_session

    return create_onnx_session(model_bytes, prefer_gpu=False, optimization_level="basic")


@pytest.fixture(scope="module")
def sparse_session():
    from korvex.utils.utilsONNXProvider import create_onnx_session

    model = utils.loadDLModel(str(_model_dir() / "layersegmodel_sparse.enc"), key=utils.model_key())
    return create_onnx_session(model, prefer_gpu=False, optimization_level="basic")


def test_shipped_chunks_reassemble_to_the_file_the_metadata_describes(meta, model_file):
    assert meta["chunks"], "no chunks listed"
    for c in meta["chunks"]:
        data = (_model_dir() / "chunks" / c["filename"]).read_bytes()
        assert c["filename"].startswith("layersegmodel.")
        assert hashlib.md5(data).hexdigest() == c["md5"], c["filename"]
        assert 0 < len(data) < MAX_CHUNK
    data = model_file.read_bytes()
    assert isinstance(meta["original_size"], int) and len(data) == meta["original_size"]
    assert hashlib.md5(data).hexdigest() == meta["original_md5"]
    assert meta["original_md5"] == meta["original_md5"].lower()
    assert len(data) < MAX_MODEL
    assert (_model_dir() / "layersegmodel_sparse.enc").stat().st_size < MAX_MODEL


def test_model_key_is_the_manifest_setting_unless_the_environment_overrides_it(monkeypatch):
    monkeypatch.delenv("KORVEX_EXT_MODEL_KEY", raising=False)
    spec = importlib.util.find_spec(PKG)
    manifest = Path(list(spec.submodule_search_locations)[0]) / "extension.json"
    expected = json.loads(manifest.read_text(encoding="utf-8"))["model_key"]
    assert utils.model_key() == expected
    monkeypatch.setenv("KORVEX_EXT_MODEL_KEY", "0000")
    assert utils.model_key() == "0000"
    monkeypatch.setenv("KORVEX_EXT_MODEL_KEY", "12345")
    with pytest.raises(utils.ModelLoadError) as e:
        utils.model_key()
    assert "12345" not in str(e.value)


def test_loaded_model_runs_and_scores_eleven_classes(session):
    inp = session.get_inputs()[0]
    assert inp.shape[1] == 3
    for n, h, w in [(1, 416, 128), (2, 448, 96)]:
        scores = session.run(None, {inp.name: np.zeros((n, 3, h, w), np.float32)})[0]
        assert scores.shape == (n, 11, h, w)
        assert scores.dtype == np.float32


def test_sparse_model_takes_one_channel(sparse_session):
    inp = sparse_session.get_inputs()[0]
    assert inp.shape[1] == 1
    scores = sparse_session.run(None, {inp.name: np.zeros((1, 1, 416, 64), np.float32)})[0]
    assert scores.shape == (1, 11, 416, 64)


def test_loading_without_key_uses_the_configured_one(model_file, model_bytes, monkeypatch):
    monkeypatch.delenv("KORVEX_EXT_MODEL_KEY", raising=False)
    assert utils.loadDLModel(model_file) == model_bytes  # a path object works too


def _flip_middle(b):
    b = bytearray(b)
    b[len(b) // 2] ^= 0x10
    return bytes(b)


@pytest.mark.parametrize(
    "damage, key_change",
    [
        (lambda b: b, "wrong key"),
        (_flip_middle, None),
        (lambda b: b[:-1], None),
        (lambda b: b[: len(b) // 3], None),
        (lambda b: b + b"\0", None),
        (lambda b: b[:40], None),
        (lambda b: b"\x08\x07ONNX" + b[6:], None),
        (lambda b: b"", None),
    ],
    ids=[
        "wrong-key",
        "tampered",
        "truncated-1",
        "truncated-third",
        "trailing-byte",
        "truncated-header",
        "not-a-model",
        "empty",
    ],
)
def test_damaged_files_and_wrong_keys_raise_without_showing_the_key(model_file, tmp_path, damage, key_change):
    key = utils.model_key()
    path = tmp_path / "layersegmodel.enc"
    path.write_bytes(damage(model_file.read_bytes()))
    use_key = f"{(int(key) + 1) % 10000:04d}" if key_change else key
    with pytest.raises(utils.ModelLoadError) as e:
        utils.loadDLModel(str(path), key=use_key)
    assert isinstance(e.value, ValueError)
    assert key not in str(e.value) and use_key not in str(e.value)


@pytest.mark.parametrize(
    "make, exc",
    [
        (lambda d: d / "missing.enc", FileNotFoundError),
        (lambda d: d, IsADirectoryError),
    ],
)
def test_unreadable_paths_raise_os_errors(tmp_path, make, exc):
    with pytest.raises(exc):
        utils.loadDLModel(str(make(tmp_path)), key="0000")


def test_packaging_tool_output_deciphers_in_the_engine(tmp_path):
    """The developer tool and the engine agree byte for byte on the file layout."""
    import package_model

    pytest.importorskip("cryptography")
    rng = np.random.default_rng(7)
    plain = rng.integers(0, 256, 300_001, dtype=np.uint8).tobytes()
    enc = package_model.encipher(plain, "2468", iterations=1000)
    meta = package_model.write_chunks(enc, str(tmp_path / "chunks"), chunk_size=65536)
    assert len(meta["chunks"]) == 5
    joined = b"".join((tmp_path / "chunks" / c["filename"]).read_bytes() for c in meta["chunks"])
    assert joined == enc and hashlib.md5(joined).hexdigest() == meta["original_md5"]
    (tmp_path / "m.enc").write_bytes(enc)
    assert utils.loadDLModel(str(tmp_path / "m.enc"), key="2468") == plain
    with pytest.raises(utils.ModelLoadError):
        utils.loadDLModel(str(tmp_path / "m.enc"), key="2469")


# ---------------------------------------------------------------------------
# Segmentation quality of the shipped networks on held-out phantoms


def _errors(curves, ph, keys=MODEL_BOUNDARY_KEYS):
    return {k: float(np.mean(np.abs(np.asarray(curves[k], np.float64) - ph.boundaries[k]))) for k in keys}


@pytest.mark.parametrize("channels", [3, 1])
def test_shipped_networks_find_the_boundaries_of_a_phantom(session, sparse_session, channels):
    ph = phantom.make_phantom(8, 448, 128, seed=4242, noise=0.1)
    top, bottom = segref.crop_rows(ph.boundaries, 448)
    sess = session if channels == 3 else sparse_session
    surfaces = segref.label_surfaces(segref.segment_onnx(sess, ph.volume, channels, top, bottom)) + top
    errs = _errors({k: surfaces[:, i] for i, k in enumerate(MODEL_BOUNDARY_KEYS)}, ph)
    assert max(errs.values()) <= 1.0, errs


def test_segmentation_road_of_the_package_finds_the_boundaries_of_a_phantom(session):
    if not all(hasattr(utils, name) for name in ("runModel", "generateCurve")):
        pytest.skip("runModel/generateCurve are not built yet")
    from korvex.utils.utilsDataProcessing import DataProcessing as DP

    ph = phantom.make_phantom(8, 448, 128, seed=4243, noise=0.1)
    scaled = DP.mat2gray(ph.volume)
    cropped, (top, bottom) = DP.cropping_data_for_layerSegment(
        scaled, min_height=416, is_flatten=False, flatten_baseline=-1, flatten_offset=0
    )
    seg = utils.runModel(session, cropped, input_shape=[None, None, 3])
    curve_dict, labels, _ = utils.generateCurve(seg, "0,1,2", "None", 0, -1, False, top)
    curves = curve_dict["curves"]
    errs = _errors(curves, ph, MODEL_BOUNDARY_KEYS + ["IZRPE"])
    assert max(errs.values()) <= 1.0, errs
    assert np.asarray(labels).shape[0] == 8 and np.asarray(labels).shape[2] == 128
