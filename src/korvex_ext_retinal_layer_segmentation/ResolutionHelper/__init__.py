from .Hessadyne import CalculateResolution

__all__ = ["CalculateResolution"]
