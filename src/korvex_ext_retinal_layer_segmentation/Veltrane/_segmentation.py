"""AI segmentation run and key-frame interpolation of the workspace."""
import logging

logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")


class _SegmentationMixin:
    """Segmentation run and interpolation of the workspace widget."""
