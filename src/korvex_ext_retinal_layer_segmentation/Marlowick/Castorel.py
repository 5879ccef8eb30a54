"""Load Data Settings dialog for Calvorin."""

from korvex_ext_retinal_layer_segmentation.DialogCustomLoader.tessivar import RetinalLayerSegCastorel

Castorel = RetinalLayerSegCastorel

__all__ = ["Castorel", "RetinalLayerSegCastorel"]
