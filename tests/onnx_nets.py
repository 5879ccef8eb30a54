"""Tiny ONNX networks for the inference tests, built with the onnx package.

``label_net`` is a 1x1 convolution whose argmax reads a class back from the
intensity of the centre input channel: an input value of k / (classes - 1)
gives class k (class scores 2 c_k x - c_k**2, i.e. nearest centre c_k)."""

from __future__ import annotations

import threading

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
import onnxruntime as ort

CLASSES = 11


def label_net(
    channels: int = 3, batch: int | str = "N", classes: int = CLASSES, rows: int | str = "H", cols: int | str = "W"
) -> bytes:
    centres = np.arange(classes, dtype=np.float32) / (classes - 1)
    w = np.zeros((classes, channels, 1, 1), np.float32)
    w[:, channels // 2, 0, 0] = 2.0 * centres
    b = -(centres**2)
    node = helper.make_node("Conv", ["x", "w", "b"], ["scores"], kernel_shape=[1, 1])
    graph = helper.make_graph(
        [node],
        "label_net",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, channels, rows, cols])],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [batch, classes, rows, cols])],
        initializer=[numpy_helper.from_array(w, "w"), numpy_helper.from_array(b.astype(np.float32), "b")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def cpu_session(model: bytes) -> ort.InferenceSession:
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    return ort.InferenceSession(model, sess_options=opts, providers=["CPUExecutionProvider"])


def encode_labels(labels: np.ndarray, classes: int = CLASSES) -> np.ndarray:
    """The float32 input volume whose centre channel makes label_net reproduce `labels`."""
    return (np.asarray(labels, np.float32) / (classes - 1)).astype(np.float32)


class SessionProxy:
    """Wraps a real session: records every run's input, can fail on chosen runs
    (1-based call numbers), and can pretend to run on CUDA."""

    def __init__(self, session, fail_on=(), cuda=False, provider_options=None, exc=RuntimeError):
        self._s = session
        self.fail_on = set(fail_on)
        self.exc = exc
        self.calls = 0
        self.inputs: list[np.ndarray] = []
        self._lock = threading.Lock()
        self.cuda = cuda
        self.provider_options = provider_options

    def run(self, output_names, feed):
        with self._lock:
            self.calls += 1
            n = self.calls
            self.inputs.append(next(iter(feed.values())).copy())
        if n in self.fail_on:
            raise self.exc(f"injected failure on run {n}")
        return self._s.run(output_names, feed)

    def get_inputs(self):
        return self._s.get_inputs()

    def get_outputs(self):
        return self._s.get_outputs()

    def get_providers(self):
        return ["CUDAExecutionProvider", "CPUExecutionProvider"] if self.cuda else self._s.get_providers()

    def get_provider_options(self):
        if self.provider_options is not None:
            return self.provider_options
        return self._s.get_provider_options()
