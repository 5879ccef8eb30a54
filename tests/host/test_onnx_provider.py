"""Host inference-session factory (korvex.utils.utilsONNXProvider)."""

from __future__ import annotations

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from korvex.utils.utilsONNXProvider import create_onnx_session, get_available_devices

from cpu_affinity import restricted_cpus, run_restricted


@pytest.fixture(scope="module")
def model_bytes():
    node = helper.make_node("Neg", ["x"], ["y"])
    graph = helper.make_graph(
        [node],
        "neg",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 2])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


def test_devices_are_records_with_cpu_last():
    devices = get_available_devices()
    assert devices and devices[-1]["provider"] == "CPUExecutionProvider"
    for d in devices:
        assert set(d) == {"name", "provider", "device_id"}
        assert d.name == d["name"] and d.device_id == d["device_id"]


@pytest.mark.parametrize("source", ["bytes", "bytearray", "path", "proto"])
@pytest.mark.parametrize("level", ["basic", "all", "disable", "extended"])
def test_session_from_bytes_path_or_proto(model_bytes, tmp_path, source, level):
    if source == "path":
        path = tmp_path / "m.onnx"
        path.write_bytes(model_bytes)
        model = str(path)
    elif source == "bytearray":
        model = bytearray(model_bytes)
    elif source == "proto":
        model = onnx.load_from_string(model_bytes)
    else:
        model = model_bytes
    s = create_onnx_session(model, device_id=0, prefer_gpu=True, optimization_level=level)
    assert "CPUExecutionProvider" in s.get_providers()
    np.testing.assert_array_equal(s.run(None, {"x": np.ones((1, 2), np.float32)})[0], -np.ones((1, 2)))


def test_cpu_device_record_gives_cpu_session(model_bytes):
    cpu = [d for d in get_available_devices() if d["provider"] == "CPUExecutionProvider"][0]
    assert create_onnx_session(model_bytes, cpu, prefer_gpu=False).get_providers() == ["CPUExecutionProvider"]


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"optimization_level": "turbo"}, ValueError),
        ({"device_id": -1}, ValueError),
        ({"device": "NoSuchExecutionProvider"}, RuntimeError),
    ],
)
def test_bad_requests_fail_clearly(model_bytes, kwargs, exc):
    with pytest.raises(exc):
        create_onnx_session(model_bytes, **kwargs)


def test_missing_file_and_bad_model_type(tmp_path):
    with pytest.raises(FileNotFoundError):
        create_onnx_session(str(tmp_path / "absent.onnx"))
    with pytest.raises(TypeError):
        create_onnx_session(12345)


@pytest.mark.parametrize("threads", [None, 0, 1])
def test_session_threads_stay_on_the_cpus_the_process_may_use(threads):
    """Under an affinity mask of two CPUs (taskset), the session's pool has one thread
    per CPU of the mask (or the count asked for) and none of its threads may run
    outside the mask."""
    allowed = restricted_cpus(2)
    code = f"""
        import numpy as np
        import onnx_nets as on
        from korvex.utils.utilsONNXProvider import create_onnx_session
        session = create_onnx_session(on.label_net(3), prefer_gpu=False, intra_op_num_threads={threads!r})
        session.run(None, {{"x": np.zeros((4, 3, 256, 256), np.float32)}})
        result = session.get_session_options().intra_op_num_threads
    """
    result, threads_cpus = run_restricted(code, allowed)
    assert result == (threads or len(allowed))
    outside = {tid: cpus for tid, cpus in threads_cpus.items() if not set(cpus) <= allowed}
    assert outside == {}, allowed


def test_negative_thread_count_is_refused(model_bytes):
    with pytest.raises(ValueError, match="intra_op_num_threads"):
        create_onnx_session(model_bytes, intra_op_num_threads=-1)
