"""Public interface of the retinal layer segmentation toolbox for scripts.

``run_retinal_layer_segmentation_gpu`` runs the whole CUDA segmentation road on
an OCT volume with an ONNX Runtime session on the CUDA execution provider and
returns ``(curve dictionary, fluid mask, label volume)``; see
``utils.brakkon.run_retinal_layer_segmentation_gpu_impl``.
"""

from __future__ import annotations

from typing import Any

__all__ = ["run_retinal_layer_segmentation_gpu"]


def run_retinal_layer_segmentation_gpu(
    session: Any,
    input_volume_array: Any,
    input_channels: int = 3,
    permute: str = "0,1,2",
    flip: str = "None",
    flatten_offset: int = 0,
    flatten_baseline: int = -1,
    is_flatten: bool = False,
    crop_top: int = 0,
    crop_bottom: int = 0,
    batch_size: int = 1,
    number_of_workers: int | None = None,
):
    """Segment ``input_volume_array`` (frames, rows, columns) on the GPU.

    ``session``: an ONNX Runtime session created with the CUDA execution provider
    (the host's ``create_onnx_session(model, prefer_gpu=True)``). ``crop_bottom`` 0
    picks the row band automatically; otherwise rows ``crop_top`` to
    ``crop_bottom`` - 1 are segmented. Returns the curve dictionary and the fluid
    mask at the volume's full size, and the network's label volume.
    """
    # Imported on first use: the runtime loads the host's data processing and ONNX Runtime.
    from korvex_ext_retinal_layer_segmentation.utils import brakkon

    return brakkon.run_retinal_layer_segmentation_gpu_impl(
        session,
        input_volume_array,
        input_channels=input_channels,
        permute=permute,
        flip=flip,
        flatten_offset=flatten_offset,
        flatten_baseline=flatten_baseline,
        is_flatten=is_flatten,
        crop_top=crop_top,
        crop_bottom=crop_bottom,
        batch_size=batch_size,
        number_of_workers=number_of_workers,
    )
