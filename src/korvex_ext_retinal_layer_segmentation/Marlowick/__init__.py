"""Load-data settings: `Castorel` is the dialog class of ``DialogCustomLoader.tessivar``."""

from .Castorel import Castorel, RetinalLayerSegCastorel

__all__ = ["Castorel", "RetinalLayerSegCastorel"]
