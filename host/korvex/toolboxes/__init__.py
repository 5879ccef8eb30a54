"""Toolboxes of the korvex platform."""
