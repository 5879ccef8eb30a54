"""Python code editor parts (syntax colouring)."""

from korvex.toolboxes.pyEditor.syntax_py import Highlighter

__all__ = ["Highlighter"]
