from .Castorel import Castorel

__all__ = ["Castorel"]
