"""Workspace widget of the toolbox.

The module binds its dependencies, probes VTK (falling back to placeholder names
when VTK cannot be loaded), sets the plotting background, and defines the 3D
click-picking interactor style, the square stretch of en-face images, the en-face
tables, the update-flags record and the workspace class.

The class is combined from one private mixin per concern: construction
(`_frame`), frame views (`_views`), segmentation run (`_segmentation`) and the
3D view (`_volume3d`).  The construction mixin stands last in the bases so that
a method of another concern always wins over a construction-side default.
"""

import logging
import os  # noqa: F401  (path services of the segmentation run)
import time  # noqa: F401  (wall-clock timing of the segmentation run)
import weakref

import numpy as np
import pyqtgraph as pg
from PySide6.QtCore import QByteArray, QCoreApplication, QSize, Qt, QTimer, Slot  # noqa: F401
from PySide6.QtGui import QColor, QIcon, QImage, QPainter, QPainterPath, QPen, QPixmap  # noqa: F401
from PySide6.QtWidgets import (  # noqa: F401
    QApplication,
    QMessageBox,
    QProgressDialog,
    QSizePolicy,
    QSplitter,
    QVBoxLayout,
    QWidget,
)
from scipy.interpolate import PchipInterpolator  # noqa: F401

from ..utils.oxmerrow import get_model_file_path  # noqa: F401

logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")

try:
    import vtkmodules.vtkInteractionStyle  # noqa: F401  (registers the default interactor styles)
    import vtkmodules.vtkRenderingOpenGL2  # noqa: F401  (registers the OpenGL 2 render classes)
    from vtkmodules.qt.QVTKRenderWindowInteractor import QVTKRenderWindowInteractor
    from vtkmodules.util import numpy_support
    from vtkmodules.vtkCommonCore import VTK_FLOAT, vtkFloatArray, vtkLookupTable, vtkPoints
    from vtkmodules.vtkCommonDataModel import vtkCellArray, vtkPolyData
    from vtkmodules.vtkInteractionStyle import vtkInteractorStyleTrackballCamera
    from vtkmodules.vtkInteractionWidgets import vtkCameraOrientationWidget
    from vtkmodules.vtkRenderingCore import vtkActor, vtkCellPicker, vtkLight, vtkPolyDataMapper, vtkRenderer

    VTK_AVAILABLE = True
except ImportError as _vtk_error:
    logger.warning("VTK modules not available in Veltrane: %s", _vtk_error)
    logger.warning("VTK-related functionality will be disabled.")
    del _vtk_error

    # Empty stand-ins: the module loads, but nothing VTK-related works without VTK.
    class vtkActor:
        pass

    class vtkPolyDataMapper:
        pass

    class vtkRenderer:
        pass

    class vtkCameraOrientationWidget:
        pass

    class vtkLookupTable:
        pass

    class vtkPoints:
        pass

    class vtkFloatArray:
        pass

    class vtkPolyData:
        pass

    class vtkCellArray:
        pass

    class vtkLight:
        pass

    class vtkCellPicker:
        pass

    class QVTKRenderWindowInteractor:
        pass

    class vtkInteractorStyleTrackballCamera:
        pass

    VTK_FLOAT = None
    numpy_support = None
    VTK_AVAILABLE = False


if VTK_AVAILABLE:

    class _VolumePickInteractorStyle(vtkInteractorStyleTrackballCamera):
        """Trackball camera that picks a surface point on a click (not a drag)."""

        # A release within this squared distance (display pixels) of its press is a click.
        _CLICK_RADIUS_SQ = 25

        def __init__(self, owner):
            vtkInteractorStyleTrackballCamera.__init__(self)
            # The style lives on in VTK (its observers are held there) as long as the
            # render window does: it reaches the workspace weakly, so that it never keeps
            # a closed workspace alive.
            self._owner = weakref.ref(owner) if owner is not None else None
            self._press_pos = None
            self.AddObserver("LeftButtonPressEvent", self._on_left_press)
            self.AddObserver("LeftButtonReleaseEvent", self._on_left_release)

        def _on_left_press(self, _obj, _event):
            interactor = self.GetInteractor()
            self._press_pos = tuple(interactor.GetEventPosition()) if interactor is not None else None
            # The observer replaces the style's own handling: hand the press on to the trackball.
            self.OnLeftButtonDown()

        def _on_left_release(self, _obj, _event):
            interactor = self.GetInteractor()
            release = tuple(interactor.GetEventPosition()) if interactor is not None else None
            self.OnLeftButtonUp()
            if self._press_pos is None or release is None:
                return
            dx = release[0] - self._press_pos[0]
            dy = release[1] - self._press_pos[1]
            self._press_pos = None
            if dx * dx + dy * dy > self._CLICK_RADIUS_SQ:
                return  # a drag: the camera turned, nothing was picked
            owner = self._owner() if self._owner is not None else None
            if owner is not None:
                owner._on_3d_view_clicked(release[0], release[1])


from korvex.utils.curveEditorPlot import CurveEditorPlot  # noqa: E402,F401
from korvex.utils.indicatorPlot import IndicatorPlot  # noqa: E402,F401
from korvex.utils.utilsDataProcessing import DataProcessing as dp  # noqa: E402,F401
from korvex.utils.utilsONNXProvider import create_onnx_session, get_available_devices  # noqa: E402,F401
from pyqtgraph.dockarea.Dock import Dock  # noqa: E402,F401
from pyqtgraph.dockarea.DockArea import DockArea  # noqa: E402,F401

from ..utils import utils  # noqa: E402,F401
from .Sorvellin import Ui_Veltrane  # noqa: E402,F401
from .Pemberlux import Ui_LayerSegSideControlPanel  # noqa: E402,F401

pg.setConfigOption("background", "#151515" + format(60, "02x"))


# Element types the engine's square stretch takes; others go through numpy's indexing.
_SQUARE_KERNEL_TYPES = frozenset(np.dtype(t) for t in (np.uint8, np.uint16, np.int16, np.int32, np.float32, np.float64))

# Largest side of a stretched square, in image pixels. The square of a volume with many
# frames (or A-scans) would grow with their count squared (10,000 frames: 10^8 pixels),
# so a longer square is drawn as a grid of this many pixels a side that samples the
# image with the same index maps, as the 3D view samples its surfaces. (The en-face
# views stretch nothing: they lay the frames x A-scans image itself over the square.)
SQUARE_MAX_SIDE = 512


def _nearest_square_upsample(img, max_side=SQUARE_MAX_SIDE):
    """Stretch a non-square image (2-D, or 3-D with channels last) to a square by
    repeating rows or columns; the longer side and every value are kept up to
    `max_side` pixels a side (0 or None: no bound). A longer square is sampled onto a
    grid of `max_side` pixels a side by the same nearest-neighbour index maps."""
    if img.ndim not in (2, 3):
        return img
    h, w = img.shape[0], img.shape[1]
    if h == w:
        return img
    if h == 0 or w == 0:
        raise ValueError("cannot stretch an image with an empty side to a square (shape %s)" % (img.shape,))
    side = max(h, w)
    if max_side:
        side = min(side, int(max_side))
    if img.dtype in _SQUARE_KERNEL_TYPES:
        return utils.square_upsample_nearest(img, max_side=side)
    # np.rint rounds halves to the even neighbour, as the index maps want.
    rows = np.rint(np.linspace(0.0, h - 1, side)).astype(np.int64)
    cols = np.rint(np.linspace(0.0, w - 1, side)).astype(np.int64)
    return img[rows][:, cols]


ENFACE_MODE_CYCLE = ("layer", "oct", "octa")

ENFACE_MODE_LABELS = {"layer": "Layer", "oct": "OCT", "octa": "OCTA"}

ENFACE_SLAB_PRESETS = {
    "Superficial": ((("ILM", 1.0),), (("NFLGCL", 0.33), ("IPLINL", 0.67))),
    "Intermediate": ((("NFLGCL", 0.33), ("IPLINL", 0.67)), (("OPLONL", 1.0),)),
    "Deep": ((("OPLONL", 1.0),), (("RPEBM", 1.0),)),
    "Inner": ((("ILM", 1.0),), (("OPLONL", 1.0),)),
    "Outer": ((("OPLONL", 1.0),), (("RPEBM", 1.0),)),
    "Choroid": ((("RPEBM", 1.0),), (("CHOROID", 1.0),)),
    "Whole": ((("ILM", 1.0),), (("CHOROID", 1.0),)),
}

ENFACE_PROJ_TYPES = {"oct": "Mean", "octa": "Maximum"}

from ._views import UpdateUIItems, _ViewsMixin  # noqa: E402
from ._segmentation import _SegmentationMixin  # noqa: E402
from ._volume3d import _Volume3DMixin  # noqa: E402
from ._frame import _FrameMixin  # noqa: E402


class Veltrane(_ViewsMixin, _SegmentationMixin, _Volume3DMixin, _FrameMixin, QWidget):
    """Veltrane is a QWidget-based class for interactive visualization, editing, and AI-based segmentation
    of retinal OCT data and associated layer boundaries."""
