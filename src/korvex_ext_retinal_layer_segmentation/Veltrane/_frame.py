"""Construction of the workspace: forms, side panel, colour bars, plot views, the
3D render view, the dock area, signal wiring, themes, icons, keyboard stepping,
progress dialog, reset and close."""

import logging
import sys
import weakref

import pyqtgraph as pg
from pyqtgraph.widgets.ColorMapMenu import ColorMapMenu
from PySide6.QtCore import QCoreApplication, QPointF, QSize, Qt, QTimer, Slot
from PySide6.QtGui import QColor, QIcon, QPainter, QPainterPath, QPen, QPixmap
from PySide6.QtWidgets import QGraphicsView, QProgressDialog, QSizePolicy, QSplitter, QVBoxLayout, QWidget

from ._icons import ICON_TABLE, icon_from_base64

_MODULE = "korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane"
logger = logging.getLogger(_MODULE)

LAYER_BOUNDARY_KEYS = (
    "PVD",
    "ILM",
    "NFLGCL",
    "GCLIPL",
    "IPLINL",
    "INLOPL",
    "OPLONL",
    "ELM",
    "EZ",
    "EZIZ",
    "IZRPE",
    "RPEBM",
    "SATHAL",
    "CHOROID",
)

# Boundary key -> (row layout of the side panel, initial colour of its button).
LAYER_ROWS = {
    "PVD": ("horizontalLayout_40", (172, 81, 252)),
    "ILM": ("horizontalLayout_2", (0, 255, 0)),
    "NFLGCL": ("horizontalLayout_4", (0, 255, 255)),
    "GCLIPL": ("horizontalLayout_5", (0, 155, 0)),
    "IPLINL": ("horizontalLayout_6", (255, 145, 0)),
    "INLOPL": ("horizontalLayout_7", (255, 0, 255)),
    "OPLONL": ("horizontalLayout_8", (255, 255, 0)),
    "ELM": ("horizontalLayout_9", (0, 155, 155)),
    "EZ": ("horizontalLayout_10", (255, 85, 55)),
    "EZIZ": ("horizontalLayout_11", (13, 255, 203)),
    "IZRPE": ("horizontalLayout_12", (255, 0, 255)),
    "RPEBM": ("horizontalLayout_13", (0, 0, 255)),
    "SATHAL": ("horizontalLayout_14", (255, 50, 150)),
    "CHOROID": ("horizontalLayout_21", (250, 250, 55)),
}

LIGHTING_MODES = ["Headlight", "Three Lights", "Ambient", "Studio"]

MENU_STYLE_DARK = (
    "QMenu {background-color: rgb(37, 37, 38); color: rgb(240, 240, 240);} "
    "QMenu::item:selected {background-color: rgb(0, 120, 212);}"
)
MENU_STYLE_LIGHT = (
    "QMenu {background-color: rgb(240, 240, 240); color: rgb(37, 37, 38);} "
    "QMenu::item:selected {background-color: rgb(0, 120, 212);}"
)

DOCK_COLOURS = {
    "dark": {
        "handle_bg": "#1E1E1E",
        "title_bg": "#2D2D2D",
        "title_fg": "#BBBBBB",
        "border_color": "#555555",
        "title_bg_active": "#3C3F41",
        "title_fg_active": "#FFFFFF",
    },
    "light": {
        "handle_bg": "#F5F5F5",
        "title_bg": "#E0E0E0",
        "title_fg": "#212121",
        "border_color": "#BDBDBD",
        "title_bg_active": "#BDBDBD",
        "title_fg_active": "#000000",
    },
}

BORDERLESS_DOCK_STYLE = "Dock > QWidget { border: none; border-radius: 0px; margin: 0px; padding: 0px; }"

# The painted icons: curve colour per name; "curves-off" is struck through.
_PAINTED_ICONS = {"curves-on": (90, 200, 255), "curves-off": (150, 150, 150)}


def _module():
    """The workspace module, looked up when needed: it holds the VTK names, the
    host and form bindings and the availability flag (and it imports this module)."""
    return sys.modules[_MODULE]


# ---------------------------------------------------------------- entry checks of parameter kinds


def _require_text(value, name):
    if not isinstance(value, str):
        raise TypeError("%s must be a text string, got %s" % (name, type(value).__name__))
    return value


def _require_dict(value, name):
    if not isinstance(value, dict):
        raise TypeError("%s must be a dictionary, got %s" % (name, type(value).__name__))
    return value


def _require_whole(value, name):
    """A whole-number parameter takes any number and drops its fraction."""
    if isinstance(value, (str, bytes)) or value is None:
        raise TypeError("%s must be a number, got %s" % (name, type(value).__name__))
    try:
        return int(value)
    except (TypeError, ValueError):
        raise TypeError("%s must be a number, got %s" % (name, type(value).__name__)) from None


def _dock_area_style(colours):
    """The dock-area style sheet for one colour set."""
    rules = (
        ("DockArea", ("background: %s;" % colours["handle_bg"], "border: none;")),
        (
            "DockLabel",
            (
                "background-color: %s;" % colours["title_bg"],
                "color: %s;" % colours["title_fg"],
                "font-size: 11px;",
                "font-weight: bold;",
                "padding: 3px 6px;",
                "border: none;",
                "border-bottom: 1px solid %s;" % colours["border_color"],
            ),
        ),
        (
            "DockLabel:hover",
            ("background-color: %s;" % colours["title_bg_active"], "color: %s;" % colours["title_fg_active"]),
        ),
        ("QSplitter::handle", ("background: %s;" % colours["handle_bg"],)),
        ("QSplitter::handle:horizontal", ("width: 4px;",)),
        ("QSplitter::handle:vertical", ("height: 4px;",)),
    )
    text = "\n"
    for selector, declarations in rules:
        text += " " * 12 + selector + " {\n"
        for declaration in declarations:
            text += " " * 16 + declaration + "\n"
        text += " " * 12 + "}\n"
    return text + " " * 12


def _paint_curves_icon(name):
    pixmap = QPixmap(22, 22)
    pixmap.fill(Qt.GlobalColor.transparent)
    painter = QPainter(pixmap)
    painter.setRenderHint(QPainter.RenderHint.Antialiasing)
    pen = QPen(
        QColor(*_PAINTED_ICONS[name]), 1.8, Qt.PenStyle.SolidLine, Qt.PenCapStyle.RoundCap, Qt.PenJoinStyle.RoundJoin
    )
    painter.setPen(pen)
    for y in (6.5, 11.0, 15.5):
        path = QPainterPath()
        path.moveTo(2.5, y)
        path.cubicTo(7.5, y - 3.2, 14.5, y + 3.2, 19.5, y)
        painter.drawPath(path)
    if name == "curves-off":
        strike = QPen(QColor(220, 80, 80), 1.8, Qt.PenStyle.SolidLine, Qt.PenCapStyle.RoundCap)
        painter.setPen(strike)
        painter.drawLine(QPointF(4, 18), QPointF(18, 4))
    painter.end()
    return QIcon(pixmap)


class _FrameMixin:
    """Construction, themes, icons, keys, progress dialog, reset and close of the workspace."""

    def __init__(self, parentWindow=None, app_context=None, theme="dark"):
        _require_text(theme, "theme")
        self.parentWindow = parentWindow
        self.app_context = app_context
        if self.app_context:
            manager = self.app_context.get_component("theme_manager")
            self.theme = manager.get_current_theme() if manager else theme
        else:
            self.theme = theme

        self.extension_name = "Veltrane"
        self._set_data_defaults()
        self.imgItem_enface_a = None
        self.imgItem_enface_b = None
        self.imgItem_bframe_a = None
        self.imgItem_bframe_b = None
        self.bframe_b_type = "Fast"
        self._bframe_b_slow_idx = 0
        self._bframeA_curves_visible = True
        self.last_opened_dir = ""
        self.oct_file_filters = "OCT Files (*.foct  *.dcm *.img *.mat);;All Files (*)"
        self.octa_file_filters = "OCTA Files (*.ssada  *.dcm *.img *.mat);;All Files (*)"
        self.seg_file_filters = "Segmentation Files (*.json *.dcm *.mat);;All Files (*)"
        self.data_extension_pairs = {".foct": ".ssada"}
        self.oct_fle_extensions = [".foct", ".dcm", ".img", ".mat"]
        self.octa_file_extensions = [".ssada", ".dcm", ".img", ".mat"]
        self.seg_file_extensions = [".json"]
        self.current_flatten_method = "None"
        self.glView = None
        self.ui = None
        self.cam_orient_manipulator = None
        self.curve_ui_mapping = None
        self.ui_pushButton_choroid_color = None
        self.ui_pushButton_eziz_color = None
        self.ui_pushButton_ez_color = None
        self.ui_pushButton_elm_color = None
        self.ui_pushButton_oplonl_color = None
        self.ui_pushButton_inlopl_color = None
        self.ui_pushButton_iplinl_color = None
        self.ui_pushButton_gclipl_color = None
        self.ui_pushButton_nflgcl_color = None
        self.ui_pushButton_ilm_color = None
        self.ui_pushButton_pvd_color = None
        self.ui_pushButton_rpebm_color = None
        self.ui_pushButton_izrpe_color = None
        self.ui_pushButton_sathal_color = None
        self.enface_plot = None
        self.bframeA_cmpbar = None
        self.bframeB_cmpbar = None
        self.enfaceA_cmpbar = None
        self.imgView_bframe_b = None
        self.imgView_bframe_a = None
        self.imgView_enface = None
        self.bframe_plot_a = None
        self.bframe_plot_b = None
        self.imgItem_bframe_oct_a = None
        self.imgItem_bframe_octa_a = None
        self.imgItem_bframe_oct_b = None
        self.imgItem_enface = None
        self.seg_data = None
        self.vtkRender = None
        self.curve_vtk_mapper = None
        self.curve_vtk_actor = None
        self._multi_curve_vtk_actors = {}
        self.enableInterpolation = False
        self.interp_key_curve_ranges = None
        self.isTranspose = False
        self.default_camera_position = [762.55, 16.01, 619.85]
        self.default_camera_focal_point = [160.41, 141.85, 114.49]
        self.default_camera_view_up = [-0.65, -0.03, 0.76]
        self._cam_orient_needs_init = True
        self.status_data_shape = None
        self.status_mouse_pos = None
        self.status_pixel_value_pos = None
        self._previous_interp_range = None
        self.ort_session = None
        self.upper_boundry = None
        self.lower_boundry = None
        self.slab_mask = None
        self.isTranspose_enfaceA = False
        self.isTranspose_enfaceB = False
        self.enfaceViewer_enfaceImageA = None
        self.enfaceViewer_enfaceImageB = None
        self.indicatorDirection_enfaceA = 1
        self.indicatorDirection_enfaceB = 1
        self.upper_boundry_min = 0
        self.lower_boundry_max = 0
        self._last_slab_key = "ILM"
        self._enface_mode = "layer"
        self._enface_proj_img = None
        self.available_devices = []
        self._cached_volume_key = None
        self._cached_octa_cmap = None
        self._cached_octa_lut = None
        self._enface_indicator_ready = False
        self._last_browse_frame_idx = -1
        self._enface_display_side = 1
        self._enface_frame_scale = 1.0
        self._enface_ascan_scale = 1.0
        self._theme_subscribed = False

        self.setupUI()

    # ================================================================= construction

    def setupUI(self):
        # The widget base exists without a parent before the forms are applied.
        QWidget.__init__(self)
        self._setup_forms_and_side_panel()
        self._setup_colour_bars_and_views()
        self._setup_3d_view()
        self._setup_wiring_and_final_steps()

    def _setup_forms_and_side_panel(self):
        ws = _module()
        self.ui = ws.Ui_Veltrane()
        self.ui.setupUi(self)
        self.controlPanel = ws.Ui_LayerSegSideControlPanel()
        self.LayerSegCtrlPanelWidget = QWidget()
        self.controlPanel.setupUi(self.LayerSegCtrlPanelWidget)
        ui, cp = self.ui, self.controlPanel

        cp.comboBox_gpu.addItem("AUTO")
        self.available_devices = ws.get_available_devices()
        for device in self.available_devices:
            cp.comboBox_gpu.addItem(device["name"])
        cp.comboBox_gpu.setCurrentIndex(0)
        cp.comboBox_gpu.currentIndexChanged.connect(self.onGPU_changed)

        for key in LAYER_BOUNDARY_KEYS:
            row_layout, colour = LAYER_ROWS[key]
            button = pg.ColorButton(color=colour)
            setattr(self, "ui_pushButton_%s_color" % key.lower(), button)
            getattr(cp, row_layout).insertWidget(1, button)

        cp.comboBox_corrector.currentTextChanged.connect(self.onCorrector_changed)

        ui.pushButton_layoutdirection.setIcon(self.getIcon("hlayout"))
        ui.pushButton_bframe_type.setIcon(self.getIcon("fast"))
        ui.pushButton_bframe_type.setToolTip("Change to Slow Scan View")
        ui.pushButton_reset.setIcon(self.getIcon("reset"))
        ui.pushButton_reset.clicked.connect(self.onResetCamera)
        ui.pushButton_transp.setIcon(self.getIcon("transpose-off"))
        ui.pushButton_transp.setToolTip("Transpose OFF")
        ui.pushButton_transp.clicked.connect(self.onTranspose)
        cp.pushButton_Switch_Interp.setIcon(self.getIcon("OFF"))
        cp.pushButton_Switch_Interp.setIconSize(QSize(21, 21))
        cp.pushButton_Switch_Interp.setText("Interpolation: OFF")
        cp.pushButton_Switch_Interp.clicked.connect(self.onSwitchInterpolation)
        cp.pushButton_Restart_Interp.setIcon(self.getIcon("run-disabled"))
        cp.pushButton_Restart_Interp.setEnabled(False)
        cp.pushButton_Restart_Interp.clicked.connect(self.onRunInterpolation)
        ui.pushButton_hide_right.setIcon(self.getIcon("expand"))
        ui.pushButton_hide_right.clicked.connect(self.onHideRight)
        ui.pushButton_bframeA_curves.setIcon(self.getIcon("curves-on"))
        ui.pushButton_bframeA_curves.setIconSize(QSize(22, 22))
        ui.pushButton_bframeA_curves.setToolTip("Hide Curves")
        ui.pushButton_bframeA_curves.clicked.connect(self.onToggleBframeACurves)
        ui.pushButton_hide_left.setIcon(self.getIcon("expand"))
        ui.pushButton_hide_left.clicked.connect(self.onHideLeft)
        cp.pushButton_ai_seg.clicked.connect(self.on_AISeg)
        cp.checkBox_sparse.setVisible(False)
        cp.checkBox_sparse.clicked.connect(self.onSparseCheckBoxChanged)
        cp.checkBox_keep_fluid.setVisible(False)
        # A workspace built without a main window (tests, previews) has nothing to save through.
        save = getattr(self.parentWindow, "on_saveData", None) if self.parentWindow is not None else None
        if save is not None:
            cp.pushButton_save_to_file.clicked.connect(save)

    def _menu_style(self):
        return MENU_STYLE_DARK if self.theme == "dark" else MENU_STYLE_LIGHT

    def _make_colour_bar(self, colour_map):
        return pg.ColorBarItem(
            values=(0, 255),
            limits=(0, 255),
            rounding=1,
            orientation="h",
            interactive=False,
            colorMap=colour_map,
            colorMapMenu=ColorMapMenu(showColorMapSubMenus=True),
        )

    @staticmethod
    def _bar_holder(widget):
        widget.ci.layout.setContentsMargins(0, 0, 0, 0)
        widget.setMaximumHeight(22)
        return widget

    @staticmethod
    def _new_plot_view():
        view = pg.GraphicsLayoutWidget()
        view.sceneObj.contextMenu[0].setVisible(False)
        view.ci.layout.setContentsMargins(0, 0, 0, 0)
        return view

    @staticmethod
    def _shape_plot(plot):
        plot.setAspectLocked(True)
        plot.invertY(True)
        plot.hideAxis("left")
        plot.hideAxis("bottom")

    def _setup_colour_bars_and_views(self):
        ws = _module()
        ui = self.ui
        menu_style = self._menu_style()

        # The colour-map menus have no parent widget and keep their connections on the
        # Qt side, where the garbage collector cannot see them: the handlers reach the
        # workspace through a weak reference, so that a closed workspace can be freed.
        me = weakref.ref(self)

        def _colour_map_changed(bar_name):
            ws_self = me()
            if ws_self is not None:
                return ws_self.onColormap_changed(getattr(ws_self, bar_name))
            return None

        def _on_bframe_a_colour_map(*_args):
            return _colour_map_changed("bframeA_cmpbar")

        def _on_bframe_b_colour_map(*_args):
            return _colour_map_changed("bframeB_cmpbar")

        def _on_enface_colour_map(*_args):
            return _colour_map_changed("enfaceA_cmpbar")

        # B-frame A bar (OCTA overlay)
        self.gr_wid_bf_a = pg.GraphicsLayoutWidget()
        self.gr_wid_bf_a.setMaximumWidth(3000)
        self._bar_holder(self.gr_wid_bf_a)
        self.bframeA_cmpbar = self._make_colour_bar(pg.colormap.get("afmhot", source="matplotlib"))
        policy = QSizePolicy(QSizePolicy.Policy.MinimumExpanding, QSizePolicy.Policy.Minimum)
        policy.setHorizontalStretch(1)
        policy.setRetainSizeWhenHidden(True)
        self.bframeA_cmpbar.setSizePolicy(policy)
        self.bframeA_cmpbar.hideAxis("bottom")
        self.bframeA_cmpbar.colorMapMenu.sigColorMapTriggered.connect(_on_bframe_a_colour_map)
        self.bframeA_cmpbar.colorMapMenu.setStyleSheet(menu_style)
        self.gr_wid_bf_a.addItem(self.bframeA_cmpbar)
        ui.horizontalLayout_33.insertWidget(3, self.gr_wid_bf_a, 1)

        # B-frame B bar (OCT grey of both B-frames)
        self.gr_wid_bf_b = pg.GraphicsLayoutWidget()
        self.gr_wid_bf_b.setMaximumWidth(3000)
        self._bar_holder(self.gr_wid_bf_b)
        self.bframeB_cmpbar = self._make_colour_bar("CET-L1")
        self.bframeB_cmpbar.setSizePolicy(policy)
        self.bframeB_cmpbar.hideAxis("bottom")
        self.bframeB_cmpbar.colorMapMenu.sigColorMapTriggered.connect(_on_bframe_b_colour_map)
        self.bframeB_cmpbar.colorMapMenu.setStyleSheet(menu_style)
        self.gr_wid_bf_b.addItem(self.bframeB_cmpbar)
        ui.horizontalLayout_36.insertWidget(2, self.gr_wid_bf_b, 1)

        # en-face bar
        gr_wid_a = self._bar_holder(pg.GraphicsLayoutWidget())
        self.enfaceA_cmpbar = self._make_colour_bar("turbo")
        self.enfaceA_cmpbar.hideAxis("bottom")
        self.enfaceA_cmpbar.colorMapMenu.sigColorMapTriggered.connect(_on_enface_colour_map)
        self.enfaceA_cmpbar.colorMapMenu.setStyleSheet(menu_style)
        gr_wid_a.addItem(self.enfaceA_cmpbar)
        ui.horizontalLayout_31.insertWidget(3, gr_wid_a)

        # B-frame A view: OCT image with the OCTA overlay above it
        self.imgView_bframe_a = self._new_plot_view()
        self.imgItem_bframe_oct_a = pg.ImageItem()
        self.imgItem_bframe_octa_a = pg.ImageItem()
        self.bframe_plot_a = ws.CurveEditorPlot(enableEditorMenu=False, parentWindow=self)
        self._shape_plot(self.bframe_plot_a)
        self.imgView_bframe_a.addItem(self.bframe_plot_a)
        self.bframe_plot_a.addItem(self.imgItem_bframe_oct_a)
        self.bframe_plot_a.addItem(self.imgItem_bframe_octa_a)
        self.bframe_plot_a.sigMousePosChanged.connect(self.onBframeAMousePos)
        ui.verticalLayout.insertWidget(1, self.imgView_bframe_a, 1)
        self.bframeA_cmpbar.setImageItem(self.imgItem_bframe_octa_a)

        # B-frame B view: the curve editor
        self.imgView_bframe_b = self._new_plot_view()
        self.imgItem_bframe_oct_b = pg.ImageItem()
        self.bframe_plot_b = ws.CurveEditorPlot(parentWindow=self)
        self._shape_plot(self.bframe_plot_b)
        self.bframe_plot_b.sigCurveChanged.connect(self._on_SegData_Edited)
        self.bframe_plot_b.sigControlPointChanged.connect(self._on_CurveEdit_range_changed)
        self.bframe_plot_b.sigCurveEditorTypeChanged.connect(self._on_CurveEditorType_Changed)
        self.bframe_plot_b.addItem(self.imgItem_bframe_oct_b)
        self.bframe_plot_b.sigMousePosChanged.connect(self.onBframeBMousePos)
        self.imgView_bframe_b.addItem(self.bframe_plot_b)
        ui.verticalLayout_2.insertWidget(1, self.imgView_bframe_b, 1)
        self.bframeB_cmpbar.setImageItem([self.imgItem_bframe_oct_a, self.imgItem_bframe_oct_b])
        self._bind_plot_stack_save_window(self.bframe_plot_a)
        self._bind_plot_stack_save_window(self.bframe_plot_b)

        # en-face view with the interpolation marks over the image
        self.imgView_enface = self._new_plot_view()
        self.imgItem_enface = pg.ImageItem()
        self.imgItem_enface_interp_line = pg.ImageItem()
        self.enface_plot = ws.IndicatorPlot(parentWindow=self)
        self.enface_plot.sigIndicatorChanged.connect(self.onIndicatorChanged)
        self._shape_plot(self.enface_plot)
        self.enface_plot.addItem(self.imgItem_enface)
        self.enface_plot.addItem(self.imgItem_enface_interp_line)
        self._enface_bframe_b_line = pg.PlotCurveItem(pen=pg.mkPen((0, 220, 70), width=2))
        self._enface_bframe_b_line.setZValue(30)
        self.imgView_enface.addItem(self.enface_plot)
        self.enfaceA_cmpbar.setImageItem(self.imgItem_enface)
        ui.verticalLayout_3.insertWidget(1, self.imgView_enface, 1)

    def _setup_3d_view(self):
        ws = _module()
        self.glView = ws.QVTKRenderWindowInteractor(self)
        self.cam_orient_manipulator = ws.vtkCameraOrientationWidget()
        if ws.VTK_AVAILABLE:
            self._vtk_interactor_style = ws._VolumePickInteractorStyle(self)
            self._vtk_cell_picker = ws.vtkCellPicker()
            self._vtk_cell_picker.SetTolerance(0.005)
        else:
            self._vtk_interactor_style = ws.vtkInteractorStyleTrackballCamera()
            self._vtk_cell_picker = None
        render_window = self.glView.GetRenderWindow()
        render_window.GetInteractor().SetInteractorStyle(self._vtk_interactor_style)

        self.curve_vtk_actor = ws.vtkActor()
        self.curve_vtk_mapper = ws.vtkPolyDataMapper()
        self.curve_vtk_actor.SetMapper(self.curve_vtk_mapper)
        self.curve_interp_vtk_actor = ws.vtkActor()
        self.curve_interp_vtk_mapper = ws.vtkPolyDataMapper()
        self.curve_interp_vtk_actor.SetMapper(self.curve_interp_vtk_mapper)
        self.curve_interp_vtk_actor.GetProperty().SetOpacity(0.5)

        self.vtkRender = ws.vtkRenderer()
        self.vtkRender.SetBackground(0.17, 0.17, 0.17)
        render_window.AddRenderer(self.vtkRender)
        self.cam_orient_manipulator.SetParentRenderer(self.vtkRender)
        self.vtkRender.AddActor(self.curve_vtk_actor)
        self.vtkRender.AddActor(self.curve_interp_vtk_actor)
        if ws.VTK_AVAILABLE and hasattr(self._vtk_interactor_style, "SetDefaultRenderer"):
            self._vtk_interactor_style.SetDefaultRenderer(self.vtkRender)
        self._apply_default_3d_camera()
        self.glView.Initialize()
        self.glView.Start()
        self.ui.verticalLayout_3.insertWidget(3, self.glView, 1)
        self._setup_view_docks()
        # Without a main window or host context there is no root path to keep.
        context = getattr(self.parentWindow, "app_context", None) if self.parentWindow is not None else None
        self.root = getattr(context, "root_path", None) if context is not None else None

    def _setup_wiring_and_final_steps(self):
        ws = _module()
        ui, cp = self.ui, self.controlPanel

        ui.doubleSpinBox_bframeA_cmbar_low.valueChanged.connect(self.onDoubleSpinBox_bframeA_cmbar_low_changed)
        ui.doubleSpinBox_bframeA_cmbar_high.valueChanged.connect(self.onDoubleSpinBox_bframeA_cmbar_heigh_changed)
        ui.doubleSpinBox_bframeB_cmbar_low.valueChanged.connect(self.onDoubleSpinBox_bframeB_cmbar_low_changed)
        ui.doubleSpinBox_bframeB_cmbar_high.valueChanged.connect(self.onDoubleSpinBox_bframeB_cmbar_heigh_changed)
        ui.doubleSpinBox_enfaceA_cmbar_low.valueChanged.connect(self.onDoubleSpinBox_enfaceA_cmbar_low_changed)
        ui.doubleSpinBox_enfaceA_cmbar_high.valueChanged.connect(self.onDoubleSpinBox_enfaceA_cmbar_heigh_changed)
        ui.pushButton_layoutdirection.clicked.connect(self.onChangeBframeLayout)
        ui.pushButton_bframe_type.clicked.connect(self.onChangeBframeType)

        for key in LAYER_BOUNDARY_KEYS:
            getattr(self, "ui_pushButton_%s_color" % key.lower()).sigColorChanged.connect(
                self.on_changedLayerBoundryStyle
            )
        # The PVD line style takes effect at the next redraw of the curves.
        for key in LAYER_BOUNDARY_KEYS[1:]:
            getattr(cp, "comboBox_%s_line" % key.lower()).currentTextChanged.connect(self.on_changedLayerBoundryStyle)
        for key in LAYER_BOUNDARY_KEYS:
            getattr(cp, "checkBox_%s" % key.lower()).stateChanged.connect(self.on_changedLayerVisibility)
        cp.checkBox_all.stateChanged.connect(self.on_changedAllLayerVisibility)

        self.curve_ui_mapping = {
            key: {
                "color": getattr(self, "ui_pushButton_%s_color" % key.lower()),
                "line": getattr(cp, "comboBox_%s_line" % key.lower()),
                "visible": getattr(cp, "checkBox_%s" % key.lower()),
            }
            for key in LAYER_BOUNDARY_KEYS
        }
        self._slab_display_to_key = {}
        for i, key in enumerate(self.curve_ui_mapping):
            self._slab_display_to_key["%d.%s" % (i, key)] = key
        self._sync_enface_slab_combobox()

        ui.comboBox_enfaceA_Slab.currentTextChanged.connect(self.onEnfaceA_Slab_changed)
        ui.pushButton_enface_mode.clicked.connect(self.onEnfaceModeButtonClicked)

        self._set_slab_by_key("ILM")
        for key in self.curve_ui_mapping:
            actor = ws.vtkActor()
            mapper = ws.vtkPolyDataMapper()
            mapper.SetInputData(ws.vtkPolyData())
            actor.SetMapper(mapper)
            actor.SetVisibility(False)
            self.vtkRender.AddActor(actor)
            self._multi_curve_vtk_actors[key] = (actor, mapper)

        ui.checkBox_all_curves_3d.stateChanged.connect(self._on_all_curves_3d_changed)
        ui.comboBox_3d_mode.addItems(LIGHTING_MODES)
        ui.comboBox_3d_mode.currentTextChanged.connect(self._on_3d_mode_changed)
        ui.comboBox_3d_mode.setCurrentText("Studio")

        if self.app_context:
            self.app_context.event_bus.subscribe("theme_changed", self._on_theme_changed)
            self._theme_subscribed = True

    # ================================================================= dock area

    def _take_layout(self, parent_layout, nested_layout):
        for i in range(parent_layout.count()):
            item = parent_layout.itemAt(i)
            if item is not None and item.layout() is nested_layout:
                parent_layout.takeAt(i)
                break
        nested_layout.setParent(None)
        return nested_layout

    def _wrap_layout(self, parent_layout, nested_layout):
        panel = QWidget()
        self._take_layout(parent_layout, nested_layout)
        nested_layout.setContentsMargins(0, 0, 0, 0)
        nested_layout.setSpacing(0)
        panel.setLayout(nested_layout)
        return panel

    def _wrap_toolbar_and_view(self, parent_layout, toolbar_layout, view):
        panel = QWidget()
        layout = QVBoxLayout(panel)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.setSpacing(1)
        layout.addLayout(self._take_layout(parent_layout, toolbar_layout))
        view.setParent(panel)
        layout.addWidget(view, 1)
        return panel

    def _setup_view_docks(self):
        ws = _module()
        ui = self.ui
        panel_a = self._wrap_layout(ui.horizontalLayout_3, ui.verticalLayout)
        panel_b = self._wrap_layout(ui.horizontalLayout_3, ui.verticalLayout_2)
        panel_enface = self._wrap_toolbar_and_view(ui.verticalLayout_3, ui.horizontalLayout_31, self.imgView_enface)
        panel_3d = self._wrap_toolbar_and_view(ui.verticalLayout_3, ui.horizontalLayout_32, self.glView)
        top = ui.horizontalLayout
        while top.count():
            item = top.takeAt(0)
            if item.widget() is not None:
                item.widget().setParent(None)

        self.view_dock_area = ws.DockArea()
        self.view_dock_area.setObjectName("layerSegDockArea")
        options = dict(closable=False, hideTitle=True, autoOrientation=False)
        self.dock_bframe_a = ws.Dock("B-Frame A", **options)
        self.dock_bframe_b = ws.Dock("B-Frame B", **options)
        self.dock_enface = ws.Dock("Enface", **options)
        self.dock_3d = ws.Dock("3D Viewer", **options)
        self._bframe_docks_vertical = False
        self._initial_dock_widths_applied = False
        self.dock_bframe_a.addWidget(panel_a)
        self.dock_bframe_b.addWidget(panel_b)
        self.dock_enface.addWidget(panel_enface)
        self.dock_3d.addWidget(panel_3d)
        ui.horizontalLayout_33.setContentsMargins(0, 0, 0, 0)
        ui.horizontalLayout_36.setContentsMargins(0, 0, 0, 0)
        for layout in (ui.verticalLayout, ui.verticalLayout_2):
            layout.setContentsMargins(0, 0, 0, 0)
            layout.setSpacing(0)
        self.view_dock_area.addDock(self.dock_bframe_a, "left")
        self.view_dock_area.addDock(self.dock_bframe_b, "right", self.dock_bframe_a)
        self.view_dock_area.addDock(self.dock_enface, "right")
        self.view_dock_area.addDock(self.dock_3d, "bottom", self.dock_enface)
        self.dock_bframe_a.setStretch(35, 50)
        self.dock_bframe_b.setStretch(35, 50)
        self.dock_enface.setStretch(30, 50)
        self.dock_3d.setStretch(30, 50)
        top.addWidget(self.view_dock_area)
        self._apply_view_dock_style()
        QTimer.singleShot(150, self._apply_initial_dock_widths)

    def _apply_initial_dock_widths(self):
        if getattr(self, "_initial_dock_widths_applied", False):
            return
        area = getattr(self, "view_dock_area", None)
        if area is None:
            return
        total = area.width()
        if total <= 1:
            return
        width_a = max(1, int(total * 0.35))
        width_b = max(1, int(total * 0.35))
        width_right = max(1, total - width_a - width_b)

        def _contains(widget, dock):
            if widget is None:
                return False
            return widget is dock or widget.isAncestorOf(dock)

        applied_ab = False
        applied_left_right = False
        for splitter in area.findChildren(QSplitter):
            if splitter.orientation() != Qt.Orientation.Horizontal or splitter.count() < 2:
                continue
            children = [splitter.widget(i) for i in range(splitter.count())]
            has_a = (lambda: any(_contains(w, self.dock_bframe_a) for w in children))()
            has_b = (lambda: any(_contains(w, self.dock_bframe_b) for w in children))()
            has_right = (lambda: any(_contains(w, self.dock_enface) or _contains(w, self.dock_3d) for w in children))()
            if has_a and has_b and has_right and len(children) >= 3:
                splitter.setSizes([width_a, width_b, width_right])
                applied_ab = applied_left_right = True
            elif has_right and (has_a or has_b) and len(children) == 2:
                if _contains(children[0], self.dock_enface) or _contains(children[0], self.dock_3d):
                    splitter.setSizes([width_right, width_a + width_b])
                else:
                    splitter.setSizes([width_a + width_b, width_right])
                applied_left_right = True
            elif has_a and has_b and not has_right and len(children) == 2:
                if _contains(children[0], self.dock_bframe_b):
                    splitter.setSizes([width_b, width_a])
                else:
                    splitter.setSizes([width_a, width_b])
                applied_ab = True
        if applied_ab or applied_left_right:
            self._initial_dock_widths_applied = True

    def showEvent(self, event):
        QWidget.showEvent(self, event)
        QTimer.singleShot(0, self._apply_initial_dock_widths)
        if self._cam_orient_needs_init:
            try:
                if getattr(self, "cam_orient_manipulator", None) is not None:
                    if getattr(self, "glView", None) is not None:
                        self.glView.GetRenderWindow().Render()
                    self.cam_orient_manipulator.On()
                    self._cam_orient_needs_init = False
            except Exception as e:
                logger.warning("Failed to initialize camera orientation manipulator: %s", e)

    @Slot()
    def onHideLeft(self):
        self._toggle_dock(self.dock_bframe_a, self.ui.pushButton_hide_left)

    @Slot()
    def onHideRight(self):
        self._toggle_dock(self.dock_bframe_b, self.ui.pushButton_hide_right)

    def _toggle_dock(self, dock, button):
        shown = not dock.isVisible()
        dock.setVisible(shown)
        button.setIcon(self.getIcon("expand" if shown else "collapse"))

    # ================================================================= themes

    def _apply_view_dock_style(self):
        area = getattr(self, "view_dock_area", None)
        if area is None:
            return
        dark = getattr(self, "theme", "dark") == "dark"
        area.setStyleSheet(_dock_area_style(DOCK_COLOURS["dark" if dark else "light"]))
        for dock in (self.dock_bframe_a, self.dock_bframe_b, self.dock_enface, self.dock_3d):
            dock.hStyle = dock.vStyle = dock.nStyle = BORDERLESS_DOCK_STYLE
            dock.widgetArea.setStyleSheet(BORDERLESS_DOCK_STYLE)
            own = getattr(dock, "layout", None)
            if own is not None and hasattr(own, "setContentsMargins"):
                own.setContentsMargins(0, 0, 0, 0)
                own.setSpacing(0)
            content = dock.widgetArea.layout()
            if content is not None:
                content.setContentsMargins(0, 0, 0, 0)
                content.setSpacing(0)

    def _on_theme_changed(self, event_data):
        _require_dict(event_data, "event_data")
        self.theme = event_data.get("theme_id", "dark")
        sheet = MENU_STYLE_DARK if self.theme == "dark" else MENU_STYLE_LIGHT
        for name in ("bframeA_cmpbar", "bframeB_cmpbar", "enfaceA_cmpbar"):
            bar = getattr(self, name, None)
            if bar is not None:
                bar.colorMapMenu.setStyleSheet(sheet)
        self._apply_view_dock_style()
        self._let_host_palette_through()

    def _let_host_palette_through(self):
        """The host switches themes by changing the application palette.  Widgets under
        a style sheet keep the palette they were polished with, and graphics views keep
        their cached background: re-apply the style sheets of the main window's and the
        workspace's widgets and drop the cached backgrounds, so that the side panel, the
        frame and ROI rows and the views take the new palette instead of staying dark
        (or turning light text on a light ground)."""
        roots = [self, getattr(self, "LayerSegCtrlPanelWidget", None)]
        if isinstance(self.parentWindow, QWidget):
            roots.append(self.parentWindow)
        seen = set()
        for root in roots:
            if root is None:
                continue
            for widget in [root] + root.findChildren(QWidget):
                if id(widget) in seen:
                    continue
                seen.add(id(widget))
                sheet = widget.styleSheet()
                if sheet:
                    widget.setStyleSheet(sheet)
                if isinstance(widget, QGraphicsView):
                    widget.resetCachedContent()
                    widget.viewport().update()

    # ================================================================= icons

    @staticmethod
    def getIcon(iconName):
        _require_text(iconName, "iconName")

        def _iconFromBase64(base64):
            return icon_from_base64(base64)

        text = ICON_TABLE.get(iconName)
        if text is not None:
            return _iconFromBase64(text)
        if iconName in _PAINTED_ICONS:
            return _paint_curves_icon(iconName)
        return None

    # ================================================================= keys

    def keyReleaseEvent(self, event):
        spin = self.parentWindow.ui.spinBox_frameIdx
        step = self.controlPanel.spinBox_Interp_step.value()
        key = event.key()
        if key == Qt.Key.Key_Down:
            spin.setValue(min(spin.value() + 1, spin.maximum()))
        elif key == Qt.Key.Key_Up:
            spin.setValue(max(spin.value() - 1, spin.minimum()))
        if key == Qt.Key.Key_Right:
            spin.setValue(min(spin.value() + step, spin.maximum()))
        elif key == Qt.Key.Key_Left:
            spin.setValue(max(spin.value() - step, spin.minimum()))

    # ================================================================= progress dialog

    def _create_progress_dialog(self, title, text, cancelable=False, cancle_callback=None):
        _require_text(title, "title")
        _require_text(text, "text")
        dialog = QProgressDialog(text, None, 0, 100, self)
        dialog.setWindowTitle(title)
        dialog.setWindowModality(Qt.WindowModality.WindowModal)
        if bool(cancelable) and callable(cancle_callback):
            dialog.canceled.connect(cancle_callback)
        dialog.show()
        QCoreApplication.processEvents()
        dialog.setValue(0)
        return dialog

    def _update_progress_dialog(self, msg, value, text=None):
        value = _require_whole(value, "value")
        if text is not None:
            _require_text(text, "text")
        msg.setValue(value)
        if text is not None:
            msg.setLabelText(text)
        QCoreApplication.processEvents()
        if value == 100:
            msg.close()

    # ================================================================= reset and close

    def _set_data_defaults(self):
        """Data and resolution fields at their defaults (construction and reset)."""
        self.oct_data = None
        self.octa_data = None
        self.curve_data = None
        self.oct_data_raw = None
        self.octa_data_raw = None
        self.oct_data_flatten = None
        self.octa_data_flatten = None
        self.oct_data_flatten_raw = None
        self.octa_data_flatten_raw = None
        self.flatten_offset = 0
        self.flatten_baseline = -1
        self.flatten_permute = (0, 1, 2)
        self.curve_data_dict = None
        self.oct_data_range = [0, 1]
        self.octa_data_range = [0, 1]
        self.indicatorDirection = 1
        self.resolution_width = 1
        self.scan_width_mm = 1
        self.resolution_height = 1
        self.scan_height_mm = 1
        self.resolution_depth = 1
        self.all_fluid_data = None

    def reset_state(self):
        self._set_data_defaults()
        self.seg_data = None
        self.interp_key_curve_ranges = None
        self.upper_boundry = None
        self.lower_boundry = None
        self.slab_mask = None
        self.enfaceViewer_enfaceImageA = None
        self.enfaceViewer_enfaceImageB = None
        self._previous_interp_range = None
        self.enableInterpolation = False
        self.isTranspose = False
        self.isTranspose_enfaceA = False
        self.isTranspose_enfaceB = False
        self.indicatorDirection_enfaceA = 1
        self.indicatorDirection_enfaceB = 1
        self._enface_indicator_ready = False
        self._enface_proj_img = None
        self._bframe_b_slow_idx = 0
        # Interpolation and transpose are off again: their buttons say so too, and the
        # interpolation step can be changed again.
        self._show_default_interp_and_transpose_buttons()
        self._invalidateVolumeCache()

        try:
            for name in (
                "imgItem_bframe_oct_a",
                "imgItem_bframe_octa_a",
                "imgItem_bframe_oct_b",
                "imgItem_enface",
                "imgItem_enface_interp_line",
                "bframe_plot_a",
                "bframe_plot_b",
            ):
                item = getattr(self, name, None)
                if item is not None:
                    item.clear()
        except Exception as e:
            logger.warning("Error clearing image plots in reset_state: %s", e)

        ws = _module()
        if ws.VTK_AVAILABLE and self.vtkRender is not None:
            try:
                for name in ("curve_vtk_mapper", "curve_interp_vtk_mapper"):
                    mapper = getattr(self, name, None)
                    if mapper is not None:
                        mapper.SetInputData(ws.vtkPolyData())
                for actor, mapper in self._multi_curve_vtk_actors.values():
                    mapper.SetInputData(ws.vtkPolyData())
                    actor.SetVisibility(False)
                self._apply_default_3d_camera()
                if getattr(self, "glView", None) is not None:
                    self.glView.GetRenderWindow().Render()
            except Exception as e:
                logger.warning("Error resetting VTK renderer in reset_state: %s", e)
        logger.debug("Veltrane state reset complete.")

    def _show_default_interp_and_transpose_buttons(self):
        cp = getattr(self, "controlPanel", None)
        if cp is not None:
            cp.pushButton_Switch_Interp.setText("Interpolation: OFF")
            cp.pushButton_Switch_Interp.setIcon(self.getIcon("OFF"))
            cp.pushButton_Switch_Interp.setChecked(False)
            cp.pushButton_Restart_Interp.setIcon(self.getIcon("run-disabled"))
            cp.pushButton_Restart_Interp.setEnabled(False)
            cp.spinBox_Interp_step.setEnabled(True)
        if self.ui is not None:
            self.ui.pushButton_transp.setIcon(self.getIcon("transpose-off"))
            self.ui.pushButton_transp.setToolTip("Transpose OFF")
            self.ui.pushButton_transp.setChecked(False)

    def closeEvent(self, event):
        self._withdraw_theme_subscription()
        try:
            for name in ("bframe_plot_a", "bframe_plot_b", "enface_plot"):
                plot = getattr(self, name, None)
                if plot is not None:
                    try:
                        plot.clear()
                    except Exception:
                        pass
        except Exception as e:
            logger.warning("Error clearing pyqtgraph plot items in Veltrane closeEvent: %s", e)
        try:
            for name in ("imgView_bframe_a", "imgView_bframe_b", "imgView_enface", "gr_wid_bf_a", "gr_wid_bf_b"):
                widget = getattr(self, name, None)
                if widget is not None:
                    try:
                        widget.close()
                    except Exception:
                        pass
        except Exception as e:
            logger.warning("Error closing pyqtgraph widgets in Veltrane closeEvent: %s", e)
        try:
            view = getattr(self, "glView", None)
            if view:
                window = view.GetRenderWindow()
                if window:
                    try:
                        window.MakeCurrent()
                    except Exception:
                        pass
                    try:
                        view.Finalize()
                    except Exception as e:
                        logger.warning("VTK finalization error in Veltrane: %s", e)
            self._release_3d_pipeline()
        except Exception as e:
            logger.error("Error during Veltrane closeEvent: %s", e, exc_info=True)
        finally:
            if event is not None:
                QWidget.closeEvent(self, event)

    def _release_3d_pipeline(self):
        """Lets the 3D pipeline go with the workspace. The click-picking style keeps its
        observers (handlers of its own) inside VTK, out of sight of the garbage collector;
        through them it would keep itself and its default renderer, with every actor and
        surface, alive after the workspace is gone."""
        style = getattr(self, "_vtk_interactor_style", None)
        remove = getattr(style, "RemoveAllObservers", None)
        if remove is None:
            return
        try:
            remove()
        except Exception as e:
            logger.warning("Error releasing the 3D view of Veltrane: %s", e)

    def _withdraw_theme_subscription(self):
        """A closed workspace takes no more theme events: its widgets are on their way out."""
        if not getattr(self, "_theme_subscribed", False):
            return
        self._theme_subscribed = False
        try:
            self.app_context.event_bus.unsubscribe("theme_changed", self._on_theme_changed)
        except Exception as e:
            logger.warning("Error withdrawing the theme subscription of Veltrane: %s", e)
