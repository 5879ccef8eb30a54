from .Veltrane import Veltrane

__all__ = ["Veltrane"]
