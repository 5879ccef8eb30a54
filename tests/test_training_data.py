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


@pytest.mark.parametrize(
    "make,frames,rows,cols,seed",
    [
        (eval_phantom.make_volume, 4, 496, 96, 1),
        (eval_phantom.make_volume, 6, 384, 64, 2),
        (eval_phantom.make_circle_volume, 3, 496, 256, 3),
        (eval_phantom.make_circle_volume, 2, 640, 384, 4),
    ],
)
def test_evaluation_phantom_labels_match_its_boundaries(make, frames, rows, cols, seed):
    v = make(frames, rows, cols, seed)
    assert v.volume.shape == v.labels.shape == (frames, rows, cols)
    assert _layer_order_holds(np.moveaxis(v.labels, 0, -1).reshape(rows, -1))
    surf = segref.label_surfaces(v.labels)
    for i, (key, _) in enumerate(segref.MODEL_BOUNDARIES):
        if key in ("IPLINL", "INLOPL", "OPLONL"):  # cysts may sit on these
            continue
        err = np.abs(surf[:, i] - v.boundaries[key])
        assert np.nanmedian(err) <= 1.0, key


@pytest.mark.parametrize("seed", range(4))
def test_circular_evaluation_scans_have_a_thick_double_humped_nerve_fibre_layer(seed):
    v = eval_phantom.make_circle_volume(2, 496, 360, seed)
    nfl_um = (v.boundaries["NFLGCL"] - v.boundaries["ILM"]) * 3.9
    assert nfl_um.min() >= 60.0 - 1e-3 and nfl_um.max() <= 200.0 + 1e-3
    assert nfl_um.max() >= 120.0  # 2-4 times the macular thickness at the humps
    # two humps around the circle: the thickness crosses its mid level four times
    prof = nfl_um[0]
    above = prof > 0.5 * (prof.min() + prof.max())
    assert np.count_nonzero(above != np.roll(above, 1)) == 4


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


def _scene_frame(kind, seed, y=0.0, width=160):
    rng = np.random.default_rng([seed, 17])
    scene = synth_oct.Scene(rng, 416, width, kind)
    style = synth_oct.Style(rng, 416, width)
    return scene, style, rng


@pytest.mark.parametrize("kind", synth_oct.KINDS)
@pytest.mark.parametrize("seed", range(6))
def test_scene_kinds_keep_the_boundary_order_and_the_label_contract(kind, seed):
    scene, style, rng = _scene_frame(kind, seed)
    for y in (0.0, 2.5):
        b = scene.boundaries(y)
        stack = np.stack([b[k] for k in synth_oct.KEYS])
        assert np.all(np.isfinite(stack))
        assert np.all(np.diff(stack, axis=0) >= 0)
    img, lab = synth_oct.render_frame(scene, style, rng, 0.0)
    assert img.shape == lab.shape == (416, 160) and np.all(np.isfinite(img))
    assert _layer_order_holds(lab)
    # Away from fluid, each layer label lies exactly between its two boundaries.
    b = scene.boundaries(0.0)
    rows = np.arange(416)[:, None]
    for (upper, label), lower in zip(segref.MODEL_BOUNDARIES[:-1], [k for k, _ in segref.MODEL_BOUNDARIES[1:]]):
        region = (rows >= b[upper][None]) & (rows < b[lower][None])
        layer = lab == label
        assert not np.any(layer & ~region), upper  # a layer never leaks over its boundaries


@pytest.mark.parametrize("seed", range(8))
def test_disc_opening_holds_only_nerve_tissue_down_to_where_deeper_boundaries_collapse(seed):
    scene, style, rng = _scene_frame("disc", seed)
    b = scene.boundaries(0.0)
    inside = scene._disc_in
    assert inside.any() and not inside.all()
    deeper = np.stack([b[k] for k in synth_oct.KEYS[2:]])[:, inside]
    np.testing.assert_array_equal(deeper, np.broadcast_to(deeper[:1], deeper.shape))  # one surface below the ILM
    assert np.all(b["ILM"][inside] < deeper[0])
    _, lab = synth_oct.render_frame(scene, style, rng, 0.0)
    rows = np.arange(416)[:, None]
    tissue = (rows >= b["ILM"][None, inside]) & (rows < deeper[0][None])
    np.testing.assert_array_equal(lab[:, inside], np.where(tissue, 3, 0))


def test_peripapillary_nerve_fibre_layer_is_thicker_above_and_below_than_at_the_sides():
    ratios = []
    for seed in range(24):
        scene, _, _ = _scene_frame("circle", seed)
        c = scene.circle
        t = scene._tsnit(c, np.radians([0.0, 80.0, 180.0, -80.0]), angles=True)
        assert np.all((t >= 35.0) & (t <= 220.0))
        ratios.append((t[1] + t[3]) / (t[0] + t[2]))
    assert np.median(ratios) > 1.4


def test_macular_nerve_fibre_layer_is_thin_as_in_real_macular_scans():
    # Healthy maculae show a nerve fibre layer of about 10-25 um; a scan whose layer is
    # several times that is an exception (towards the disc), not the usual macular look.
    medians = []
    for seed in range(60):
        scene, _, _ = _scene_frame("macula", seed)
        b = scene.boundaries(0.0)
        medians.append(np.median(b["NFLGCL"] - b["ILM"]) * scene.um_row)
    medians = np.array(medians)
    assert np.median(medians) <= 18.0
    assert np.mean(medians > 40.0) <= 0.1


@pytest.mark.parametrize("kind", synth_oct.KINDS)
def test_specks_foci_cyst_walls_vessels_and_the_sclera_look_leave_the_labels_unchanged(kind):
    for seed in range(4):
        scene, style, _ = _scene_frame(kind, seed)
        if not scene.cysts:
            scene.cysts = [dict(x=80.0, y=0.0, depth=0.5, rel_ry=0.3, aspect=1.5, rot=0.0)]
        plain = synth_oct.render_frame(scene, style, np.random.default_rng(5), 0.0)[1]
        style.specks = [(40.0, 6.0, 1.5, 1.5, 0.0), (90.0, 20.0, 30.0, 3.0, -10.0)]
        style.foci = [(60.0, 0.5, 2.0, 3.0, 0.3), (100.0, 0.1, 1.0, 0.0, 0.0)]
        style.cyst_wall = (-3.0, 0.4)
        style.sclera, style.deep_att = "absent", 20.0
        style.refl["CHOROID"] = style.refl["SATHAL"]
        scene.big_vessels = [scene._big_vessel(np.random.default_rng(1), 70.0)]
        busy = synth_oct.render_frame(scene, style, np.random.default_rng(5), 0.0)[1]
        np.testing.assert_array_equal(plain, busy)


def test_far_weights_mark_stray_wrong_pixels_but_not_errors_at_the_label_edges():
    torch = pytest.importorskip("torch")
    import train_model

    y = torch.zeros(1, 40, 4, dtype=torch.long)
    y[:, 20:] = 3
    scores = torch.zeros(1, 11, 40, 4)
    scores[:, 0, :20] = 1.0
    scores[:, 3, 20:] = 1.0
    scores[0, 3, 5, 1] = 5.0  # a stray blob in the vitreous
    scores[0, 3, 18, 2] = 5.0  # a boundary two rows too high
    scores[0, 0, 33, 3] = 5.0  # a hole deep in the layer
    w = train_model.far_error_weights(scores, y)
    assert w.sum() == 2 and w[0, 5, 1] == 1 and w[0, 33, 3] == 1 and w[0, 18, 2] == 0


def _band_teacher(path, channels=3):
    """An ONNX 'network' whose label is the class k whose centre k / 10 is nearest to the
    pixel's grey (a 1x1 convolution scoring 2 c_k x - c_k^2)."""
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper, numpy_helper

    c = np.arange(11, dtype=np.float32) / 10.0
    w = np.repeat((2 * c / channels)[:, None], channels, axis=1)[:, :, None, None].astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("Conv", ["input", "w", "b"], ["scores"])],
        "bands",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["n", channels, "h", "w"])],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["n", 11, "h", "w"])],
        [numpy_helper.from_array(w, "w"), numpy_helper.from_array(-(c**2), "b")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    onnx.save(model, str(path))


def _layered_scan(rows, cols, top, fluid_cols=()):
    """A grey B-scan whose rows hold the greys of the labels 0, 3..10, 0 in bands of 12 rows
    from ``top`` (fluid, label 1, inside the band of label 6 in ``fluid_cols``); the greys
    span 0..1, so that min-max scaling keeps them."""
    img = np.zeros((rows, cols), np.float32)
    lab = np.zeros((rows, cols), np.uint8)
    for i, k in enumerate(range(3, 11)):
        img[top + 12 * i : top + 12 * (i + 1)] = k / 10.0
        lab[top + 12 * i : top + 12 * (i + 1)] = k
    band6 = slice(top + 36 + 4, top + 36 + 8)
    for c in fluid_cols:
        img[band6, c] = 0.1
        lab[band6, c] = 1
    return img, lab


def test_teacher_labels_of_real_scans_are_cut_around_the_retina_and_sampled_from_clean_columns(tmp_path):
    pytest.importorskip("onnxruntime")
    from PIL import Image

    import train_model

    _band_teacher(tmp_path / "teacher.onnx")
    scans = tmp_path / "scans"
    scans.mkdir()
    truth = []
    for i, (top, fluid) in enumerate([(40, range(0, 96)), (300, ())]):
        img, lab = _layered_scan(496, 192, top, fluid)
        Image.fromarray(np.round(img * 255).astype(np.uint8)).save(scans / f"scan{i}.png")
        truth.append((top, lab))
    images, labels, clean = train_model.teacher_set(str(tmp_path / "teacher.onnx"), str(scans), 160, threads=1)
    assert [im.shape for im in images] == [(160, 192)] * 2 and images[0].dtype == np.float16
    for (top, lab), got in zip(truth, labels):
        first = np.flatnonzero((got >= 3).any(axis=1))[0]
        cut = int(np.clip((2 * top + 95) // 2 - 80, 0, 496 - 160))  # rows top..top+95 centred in 160
        assert first == top - cut
        np.testing.assert_array_equal(got, lab[cut : cut + 160])
    np.testing.assert_array_equal(clean[0], np.arange(192) >= 96)  # fluid columns are not clean
    assert clean[1].all()

    train_model._TEACHER = (images[:1], labels[:1], clean[:1])
    try:
        rng = np.random.default_rng(3)
        for _ in range(6):  # crops of 64 columns: a clean one is found among the draws
            x, y = train_model._teacher_sample(rng, 3, 128, 64)
            assert x.shape == (3, 128, 64) and x.dtype == np.float32 and y.shape == (128, 64)
            np.testing.assert_array_equal(x[0], x[2])
            assert np.mean((y == 1).any(axis=0)) <= 0.1  # at most a tenth of the columns hold fluid
        xb, yb = train_model.synth_batch((5, 1, 1, 4, 128, 64, 0.0, None, 1.0))
        assert xb.shape == (4, 1, 128, 64)
        assert all(np.mean((y == 1).any(axis=0)) <= 0.1 for y in yb)
        assert set(np.unique(yb)) <= {0, 1, 3, 4, 5, 6, 7, 8, 9, 10}
    finally:
        train_model._TEACHER = None


def test_averaged_networks_blend_the_weights_and_a_single_channel_copy_answers_as_the_repeated_frame(tmp_path):
    torch = pytest.importorskip("torch")
    pytest.importorskip("onnx")
    ort = pytest.importorskip("onnxruntime")
    import train_model

    paths = []
    for i in range(2):
        torch.manual_seed(i)
        net = train_model.build_network(3, norm=False)
        paths.append(str(tmp_path / f"n{i}.onnx"))
        train_model.export_onnx(net, 3, paths[-1])
    blend3, blend1 = str(tmp_path / "b3.onnx"), str(tmp_path / "b1.onnx")
    train_model.main(["--channels", "3", "--out", blend3, "--average", *paths, "--average-weights", "0.25", "0.75"])
    train_model.main(["--channels", "1", "--out", blend1, "--average", *paths, "--average-weights", "0.25", "0.75"])

    def convs(path):
        net = train_model.build_network(train_model._onnx_channels(path), norm=False)
        train_model.load_onnx_weights(net, path)
        return [m.weight.detach().numpy() for m in train_model.forward_convs(net)]

    a, b, got = convs(paths[0]), convs(paths[1]), convs(blend3)
    for wa, wb, wg in zip(a, b, got):
        np.testing.assert_allclose(wg, 0.25 * wa + 0.75 * wb, rtol=1e-5, atol=1e-7)

    frame = np.random.default_rng(0).random((1, 1, 64, 96), dtype=np.float32)

    def run(path, x):
        return ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, {"input": x})[0]

    np.testing.assert_allclose(run(blend1, frame), run(blend3, np.repeat(frame, 3, axis=1)), rtol=1e-4, atol=1e-4)


def test_scenes_are_sampled_as_the_common_devices_sample_them():
    # Axially mostly 1.9-4 um per row (496- to 1024-row devices), laterally 6-30 um per A-scan.
    um_row, um_col = [], []
    for seed in range(160):
        scene, _, _ = _scene_frame(("macula", "disc")[seed % 2], seed)
        um_row.append(scene.um_row)
        um_col.append(scene.um_col)
    um_row, um_col = np.array(um_row), np.array(um_col)
    assert np.mean((um_row >= 1.9) & (um_row <= 4.0)) >= 0.75
    assert um_row.min() < 2.0  # the retina about twice as many rows thick as at 3.9 um
    assert np.all((um_col >= 6.0 - 1e-9) & (um_col <= 30.0 + 1e-9))


@pytest.mark.parametrize(
    "psf,n_avg,contrast", [((1.0, 0.5), 1, 1.0), ((2.0, 1.0), 1, 1.0), ((1.0, 1.0), 16, 0.25), ((2.0, 2.0), 4, 0.5)]
)
def test_optical_speckle_has_the_grain_of_its_point_spread_and_the_contrast_of_its_frame_count(psf, n_avg, contrast):
    sp = synth_oct._optical_speckle(np.random.default_rng(0), (384, 384), psf, n_avg)
    assert sp.min() >= 0.0 and abs(sp.mean() - 1.0) < 1e-6
    assert abs(sp.std() - contrast) < 0.12 * contrast
    # intensity correlation of a Gaussian-blurred complex field: exp(-d^2 / (2 sigma^2))
    d = sp - sp.mean()
    lag_row = float(np.mean(d[1:] * d[:-1]) / np.mean(d * d))
    assert abs(lag_row - np.exp(-1.0 / (2 * psf[0] ** 2))) < 0.08


def test_disc_scenes_also_cross_the_whole_opening_with_retina_and_choroid_beside_it():
    crossing = 0
    for seed in range(16):
        scene, _, _ = _scene_frame("disc", seed)
        b = scene.boundaries(0.0)
        cols = np.flatnonzero(scene._disc_in)
        if cols[0] == 0 or cols[-1] == scene.w - 1:
            continue
        assert np.all(np.diff(cols) == 1)  # one opening
        for c in (0, scene.w - 1):  # away from the margin the retina and the choroid go on
            assert b["RPEBM"][c] - b["ILM"][c] > 60.0 / scene.um_row
            assert b["CHOROID"][c] - b["RPEBM"][c] > 5.0 / scene.um_row
        crossing += 1
    assert crossing >= 5


@pytest.mark.parametrize("scale", [1.5, 2.0])
def test_rows_resampled_for_teacher_scans_keep_pixel_centres_and_label_edges(scale):
    import train_model

    ramp = np.repeat(np.arange(40, dtype=np.float32)[:, None], 3, axis=1)
    out = train_model.resample_rows(ramp, scale)
    assert out.shape == (int(round(40 * scale)), 3)
    pos = (np.arange(out.shape[0]) + 0.5) / scale - 0.5
    np.testing.assert_allclose(out[:, 0], np.clip(pos, 0, 39), atol=1e-5)
    lab = (np.arange(40)[:, None] >= np.array([10, 17, 30])[None]).astype(np.uint8) * 5
    got = train_model.resample_rows(lab, scale, order=0)
    assert got.dtype == np.uint8
    first = np.argmax(got == 5, axis=0)  # the interface at first - 0.5 maps back onto its own
    np.testing.assert_allclose((first - 0.5 + 0.5) / scale - 0.5, np.array([10, 17, 30]) - 0.5, atol=0.5 / scale)


def test_single_frame_speckle_keeps_the_grey_level_and_adds_the_spread_of_one_frame():
    import train_model

    x = np.full((256, 256), 0.5, np.float32)
    noisy = train_model.single_frame_speckle(np.random.default_rng(2), x, db_range=(45.0, 45.0))
    assert noisy.dtype == np.float32 and noisy.shape == x.shape
    assert abs(float(noisy.mean()) - 0.5) < 0.01  # the mean of the decibels is kept
    assert abs(float(noisy.std()) - 5.57 / 45.0) < 0.01  # 10 log10 of an exponential: 5.57 dB spread
    assert np.all((noisy >= 0.0) & (noisy <= 1.0))
