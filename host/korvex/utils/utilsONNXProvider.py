"""Inference-session factory of the platform (ONNX Runtime).

``create_onnx_session`` opens a session for a model given as bytes or as a path,
on the best device the runtime offers or on the one asked for;
``get_available_devices`` lists the devices the runtime can use.
"""

from __future__ import annotations

import logging
import os
from typing import Any, Iterable

import onnxruntime as ort

logger = logging.getLogger("korvex.utils.utilsONNXProvider")

# Providers we know how to target, best first.  Providers the runtime reports
# that are not listed here (e.g. "AzureExecutionProvider") are not devices.
_GPU_PROVIDERS = (
    "TensorrtExecutionProvider",
    "CUDAExecutionProvider",
    "ROCMExecutionProvider",
    "MIGraphXExecutionProvider",
    "DmlExecutionProvider",
    "CoreMLExecutionProvider",
)
_CPU_PROVIDER = "CPUExecutionProvider"
# Providers whose options take a device number.
_DEVICE_ID_PROVIDERS = {
    "TensorrtExecutionProvider",
    "CUDAExecutionProvider",
    "ROCMExecutionProvider",
    "MIGraphXExecutionProvider",
    "DmlExecutionProvider",
}

_OPT_LEVELS = {
    "disable": ort.GraphOptimizationLevel.ORT_DISABLE_ALL,
    "none": ort.GraphOptimizationLevel.ORT_DISABLE_ALL,
    "basic": ort.GraphOptimizationLevel.ORT_ENABLE_BASIC,
    "extended": ort.GraphOptimizationLevel.ORT_ENABLE_EXTENDED,
    "all": ort.GraphOptimizationLevel.ORT_ENABLE_ALL,
}


class InferenceDevice(dict):
    """Device record: readable by key (``d["name"]``) and by attribute (``d.name``)."""

    def __getattr__(self, item: str) -> Any:
        try:
            return self[item]
        except KeyError as exc:
            raise AttributeError(item) from exc

    @property
    def name(self) -> str:  # type: ignore[override]
        return self["name"]

    @property
    def provider(self) -> str:
        return self["provider"]

    @property
    def device_id(self) -> int:
        return self["device_id"]


def usable_cpu_count() -> int:
    """CPUs this process may run on: its affinity mask (``taskset``, a container's
    CPU set), else the machine's logical CPUs."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # no affinity masks on this system
        return max(1, os.cpu_count() or 1)


def _gpu_count(provider: str) -> int:
    """Number of devices of a GPU provider (1 when it cannot be told)."""
    if provider in ("CUDAExecutionProvider", "TensorrtExecutionProvider"):
        visible = os.environ.get("CUDA_VISIBLE_DEVICES")
        if visible is not None:
            ids = [v for v in visible.split(",") if v.strip() and v.strip() != "-1"]
            return len(ids)
    return 1


def get_available_devices() -> list[InferenceDevice]:
    """Devices the runtime can run on: GPUs first (best provider first), CPU last."""
    available = list(ort.get_available_providers())
    devices: list[InferenceDevice] = []
    for provider in _GPU_PROVIDERS:
        if provider not in available:
            continue
        short = provider.replace("ExecutionProvider", "")
        for dev in range(_gpu_count(provider)):
            devices.append(InferenceDevice(name=f"{short} GPU {dev}", provider=provider, device_id=dev))
    if _CPU_PROVIDER in available:
        devices.append(InferenceDevice(name="CPU", provider=_CPU_PROVIDER, device_id=0))
    return devices


def _as_device(device: Any) -> tuple[str | None, int | None]:
    if device is None:
        return None, None
    if isinstance(device, str):
        return device, None
    if isinstance(device, dict):
        return device.get("provider"), device.get("device_id")
    return getattr(device, "provider", None), getattr(device, "device_id", None)


def _provider_list(provider: str | None, device_id: int, prefer_gpu: bool, available: Iterable[str]) -> list[Any]:
    available = list(available)

    def entry(name: str) -> Any:
        if name in _DEVICE_ID_PROVIDERS:
            return (name, {"device_id": int(device_id)})
        return name

    chosen: list[Any] = []
    if provider is not None and provider != _CPU_PROVIDER:
        if provider not in available:
            raise RuntimeError(f"Execution provider {provider} is not available (available: {', '.join(available)})")
        chosen.append(entry(provider))
    elif provider is None and prefer_gpu:
        for name in _GPU_PROVIDERS:
            if name in available:
                chosen.append(entry(name))
                break
    if _CPU_PROVIDER in available:
        chosen.append(_CPU_PROVIDER)
    if not chosen:
        raise RuntimeError("ONNX Runtime offers no usable execution provider")
    return chosen


def create_onnx_session(
    model: Any,
    device: Any = None,
    prefer_gpu: bool = True,
    optimization_level: str = "all",
    device_id: int | None = None,
    intra_op_num_threads: int | None = None,
    inter_op_num_threads: int | None = None,
    enable_profiling: bool = False,
    **_ignored: Any,
) -> ort.InferenceSession:
    """Open an inference session.

    ``model``: the serialized model (bytes-like) or a path to an ``.onnx`` file.
    ``device``: a record from :func:`get_available_devices` (or a provider name);
    when absent the best provider is taken, a GPU one only when ``prefer_gpu``.
    ``device_id``: the GPU number (overrides the record's).  The CPU provider is
    always kept as the fallback of the chosen one.
    ``optimization_level``: "disable", "basic", "extended" or "all".
    ``intra_op_num_threads``: threads of an operator; by default (None or 0) one per
    CPU the process may use. (Left to itself the runtime counts the machine's cores and pins
    one thread to each, also to cores outside the process's affinity mask; with the
    count given, its threads keep the mask of the thread that opens the session.)
    """
    provider, rec_id = _as_device(device)
    dev = int(device_id if device_id is not None else (rec_id if rec_id is not None else 0))
    if dev < 0:
        raise ValueError(f"device_id must be >= 0, got {dev}")
    level = str(optimization_level).lower()
    if level not in _OPT_LEVELS:
        raise ValueError(f"optimization_level must be one of {', '.join(_OPT_LEVELS)}; got {optimization_level!r}")
    opts = ort.SessionOptions()
    opts.graph_optimization_level = _OPT_LEVELS[level]
    threads = 0 if intra_op_num_threads is None else int(intra_op_num_threads)
    if threads < 0:
        raise ValueError(f"intra_op_num_threads must be >= 0, got {threads}")
    opts.intra_op_num_threads = threads or usable_cpu_count()
    if inter_op_num_threads is not None:
        opts.inter_op_num_threads = int(inter_op_num_threads)
    opts.enable_profiling = bool(enable_profiling)

    providers = _provider_list(provider, dev, bool(prefer_gpu), ort.get_available_providers())
    if isinstance(model, (bytes, bytearray, memoryview)):
        source: Any = bytes(model)
    elif isinstance(model, (str, os.PathLike)):
        source = os.fspath(model)
        if not os.path.isfile(source):
            raise FileNotFoundError(f"Model file not found: {source}")
    elif hasattr(model, "SerializeToString"):  # an onnx.ModelProto
        source = model.SerializeToString()
    else:
        raise TypeError(f"model must be bytes or a path, got {type(model).__name__}")
    session = ort.InferenceSession(source, sess_options=opts, providers=providers)
    logger.info("ONNX session created with providers %s", session.get_providers())
    return session
