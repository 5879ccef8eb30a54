"""Stand-in for the korvex imaging platform: just enough of the host to run extensions.

Run it with ``python -m korvex.app`` (or the ``korvex`` command); extensions reach
its services through ``korvex.context`` (given to them as ``app_context``) and
``korvex.utils``.
"""

__version__ = "1.0"
