"""3D surface view of the workspace: surfaces, lighting, camera and picking."""
import logging

logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")


class _Volume3DMixin:
    """3D view of the workspace widget."""
