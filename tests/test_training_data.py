"""The training generator and the evaluation phantoms keep the label conventions of the phantoms."""

import numpy as np
import pytest

import eval_phantom  # noqa: E402
import segref  # noqa: E402
import synth_oct  # noqa: E402


def _layer_order_holds(labels):
    """Per column, the layer labels 3..10 never decrease downwards (fluid 1/2 and background skipped)."""
    lab = labels.astype(np.int16)
    layered = np.where(lab >= 3, lab, -1)
    run = np.maximum.accumulate(layered, axis=0)
    return bool(np.all((layered < 0) | (layered >= run)))


@pytest.mark.parametrize(
    "seed,channels,height,width", [(1, 3, 416, 160), (2, 1, 416, 160), (3, 3, 448, 96), (4, 1, 384, 256)]
)
def test_synthetic_samples_are_network_inputs_with_ordered_layer_labels(seed, channels, height, width):
    for k in range(4):
        x, y = synth_oct.sample(np.random.default_rng([seed, k]), height, width, channels)
        assert x.shape == (channels, height, width) and x.dtype == np.float32
        assert y.shape == (height, width) and y.dtype == np.uint8
        assert 0.0 <= x.min() and x.max() <= 1.0
        assert set(np.unique(y)) <= set(range(11))
        assert _layer_order_holds(y)


def test_synthetic_samples_are_reproducible_from_their_seed():
    a = synth_oct.sample(np.random.default_rng([7, 3]), 416, 128, 3)
    b = synth_oct.sample(np.random.default_rng([7, 3]), 416, 128, 3)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])


@pytest.mark.parametrize("frames,rows,cols,seed", [(4, 496, 96, 1), (6, 384, 64, 2)])
def test_evaluation_phantom_labels_match_its_boundaries(frames, rows, cols, seed):
    v = eval_phantom.make_volume(frames, rows, cols, seed)
    assert v.volume.shape == v.labels.shape == (frames, rows, cols)
    assert _layer_order_holds(np.moveaxis(v.labels, 0, -1).reshape(rows, -1))
    surf = segref.label_surfaces(v.labels)
    for i, (key, _) in enumerate(segref.MODEL_BOUNDARIES):
        if key in ("IPLINL", "INLOPL", "OPLONL"):  # cysts may sit on these
            continue
        err = np.abs(surf[:, i] - v.boundaries[key])
        assert np.nanmedian(err) <= 1.0, key


def test_training_resumed_from_a_checkpoint_gives_the_same_network(tmp_path):
    pytest.importorskip("torch")
    pytest.importorskip("onnx")
    import onnx
    from onnx import numpy_helper
    import train_model

    args = [
        "--channels",
        "1",
        "--steps",
        "3",
        "--batch",
        "2",
        "--height",
        "128",
        "--width",
        "64",
        "--threads",
        "1",
        "--processes",
        "0",
        "--lr",
        "1e-3",
        "--no-eval",
        "--phantom-share",
        "0",
    ]
    train_model.main(args + ["--out", str(tmp_path / "a.onnx")])
    ck = ["--checkpoint", str(tmp_path / "b.pt")]
    train_model.main(args + ck + ["--out", str(tmp_path / "b.onnx"), "--max-minutes", "1e-9"])
    train_model.main(args + ck + ["--out", str(tmp_path / "b.onnx"), "--resume"])
    a, b = (onnx.load(str(tmp_path / n)).graph.initializer for n in ("a.onnx", "b.onnx"))
    for x, y in zip(a, b):
        np.testing.assert_array_equal(numpy_helper.to_array(x), numpy_helper.to_array(y))
