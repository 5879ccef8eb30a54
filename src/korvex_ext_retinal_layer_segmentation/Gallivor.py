"""Entry module of the retinal layer segmentation toolbox: the class the host instantiates."""

import logging
import os  # noqa: F401

import korvex  # noqa: F401
import numpy as np  # noqa: F401
from korvex.utils.dataDict import DataDict  # noqa: F401
from korvex.utils.utilsDataProcessing import DataProcessing as dp  # noqa: F401
from korvex.utils.utilsONNXProvider import create_onnx_session, get_available_devices  # noqa: F401
from korvex_extension_sdk import BaseExtension, api_method  # noqa: F401
from PySide6 import QtCore, QtGui, QtWidgets  # noqa: F401

from .Calvorin import Calvorin

logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.Gallivor")
_initialized_logged = False

try:
    from .utils import utils
except ImportError as e:
    logger.warning("Could not import Calvorin utils: %s", e)
    utils = None

try:
    from korvex.utils.loadKvxDataDlg import LoadKvxData
    from .Veltrane import Veltrane
    from .Marlowick import Castorel
    from .ResolutionHelper import CalculateResolution
except ImportError as e:
    logger.warning("Could not import some Calvorin sub-modules: %s", e)
    Veltrane = None
    CalculateResolution = None
    Castorel = None
    LoadKvxData = None


class CalvorinExtension(BaseExtension):
    """Extension wrapper for Calvorin toolbox."""

    def __init__(self):
        BaseExtension.__init__(self, extension_name="Calvorin", author_name="Korvex Retinal Imaging Team")

    def get_version(self):
        return "202608282347"

    def get_description(self):
        return "Comprehensive calvorin tool with automated analysis and quantitative features"

    def get_category(self):
        return "Medical Imaging"

    def create_widget(self, parent=None, **kwargs):
        global _initialized_logged
        if not _initialized_logged:
            _initialized_logged = True
            logger.info("Extension initialized with ID: %s", self.id)
        return Calvorin(parentWindow=parent, app_context=self.app_context, **kwargs)


__all__ = ["CalvorinExtension"]
