"""Stand-in for the korvex imaging platform: just enough of the host to run extensions.

Run it with ``python -m korvex.app`` (or the ``korvex`` command); extensions reach
its services through ``korvex.context`` (given to them as ``app_context``) and
``korvex.utils``.
"""

import os as _os

# The compiled kernels run now and then, called from the GUI thread. Idle OpenMP
# workers should sleep between calls rather than spin: spinning workers take the
# cores from the GUI thread (and from the next kernel's own start). Read once, when
# the OpenMP runtime loads, so it is set here, before any kernel module; a value the
# user set wins.
_os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

__version__ = "1.0"
