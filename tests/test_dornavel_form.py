"""Main window form: widget tree, sizes, ranges, items and texts of Ui_Calvorin."""

import pytest
from PySide6.QtCore import QCoreApplication, QSize, Qt, QTranslator
from PySide6.QtWidgets import (
    QCheckBox,
    QComboBox,
    QGroupBox,
    QLabel,
    QLineEdit,
    QMainWindow,
    QPushButton,
    QScrollArea,
    QSizePolicy,
    QSpinBox,
    QStackedWidget,
    QStatusBar,
    QTabWidget,
    QWidget,
)

from korvex_ext_retinal_layer_segmentation import Dornavel

BIG = 16777215


@pytest.fixture
def form(qtbot):
    window = QMainWindow()
    qtbot.addWidget(window)
    ui = Dornavel.Ui_Calvorin()
    ui.setupUi(window)
    return window, ui


# object name, class, what the form gives it (text, tool tip, items, range, sizes, font, style ...)
WIDGETS = [
    ("centralwidget", QWidget, {}),
    ("widget_side_panel", QWidget, {"min": (253, 0), "max": (253, BIG), "style": "b"}),
    ("groupBox_4", QGroupBox, {"title": "", "min": (0, 150), "max": (BIG, 150), "pt": 10}),
    ("tabWidget_dataSource", QTabWidget, {"pt": 10, "tabs": ["Workspace", "File", "Save to WS"], "index": 1}),
    (
        "label_5",
        QLabel,
        {"text": "OCT:", "min": (57, 0), "max": (57, BIG), "pt": 10, "style": "border:none", "line": 0},
    ),
    ("comboBox_OCT", QComboBox, {"items": ["-"], "min": (0, 21), "max": (BIG, BIG)}),
    ("pushButton_refreshDatalist", QPushButton, {"text": "", "tip": "", "max": (21, 21)}),
    ("label_6", QLabel, {"text": "OCTA:", "min": (57, 0), "max": (57, BIG), "pt": 10, "line": 0}),
    ("comboBox_OCTA", QComboBox, {"items": ["-"], "min": (0, 21)}),
    ("label_7", QLabel, {"text": "Segment:", "min": (57, 0), "max": (57, BIG), "pt": 10, "line": 0}),
    ("comboBox_Seg", QComboBox, {"items": ["-"], "min": (0, 21)}),
    ("label_8", QLabel, {"text": "OCT: ", "min": (75, 0), "max": (75, BIG), "pt": 10, "line": 0}),
    ("lineEdit_OCTFilename", QLineEdit, {"text": "", "min": (0, 21), "pt": 10}),
    ("pushButton_openOCT", QPushButton, {"text": "", "tip": "Load OCT Data", "min": (0, 21), "style": "border:none"}),
    (
        "checkBox_OCTA",
        QCheckBox,
        {"text": "", "tip": "Uncheck will not load OCTA data", "checked": True, "min": (15, 0), "max": (15, BIG)},
    ),
    ("label_10", QLabel, {"text": "OCTA: ", "min": (58, 0), "max": (60, BIG), "pt": 10, "line": 0}),
    ("lineEdit_OCTAFilename", QLineEdit, {"text": "", "min": (0, 21), "pt": 10}),
    ("pushButton_openOCTA", QPushButton, {"text": "", "tip": "Load OCTA Data", "style": "border:none"}),
    ("label_9", QLabel, {"text": "Segment: ", "min": (75, 0), "max": (75, BIG), "pt": 10, "line": 0}),
    ("lineEdit_SegFilename", QLineEdit, {"text": "", "min": (21, 0), "pt": 10}),
    ("pushButton_openSeg", QPushButton, {"text": "", "tip": "Load Segmentatio Data", "style": "border:none"}),
    ("pushButton_load_settings", QPushButton, {"text": "setting..."}),
    ("pushButton_loadData", QPushButton, {"text": "Load Data", "drops": True}),
    ("label_11", QLabel, {"text": "OCT:", "min": (57, 0), "max": (57, BIG), "pt": 10}),
    ("lineEdit_transfer_oct_name", QLineEdit, {"text": "oct_data", "min": (0, 24)}),
    ("pushButton_transfer_oct", QPushButton, {"text": ">>", "max": (48, 24), "icon": (22, 22)}),
    ("label_12", QLabel, {"text": "OCTA:", "pt": 10}),
    ("lineEdit_transfer_octa_name", QLineEdit, {"text": "octa_data", "min": (0, 24)}),
    ("pushButton_transfer_octa", QPushButton, {"text": ">>", "max": (48, 24), "icon": (16, 16)}),
    ("label_13", QLabel, {"text": "Segment:", "pt": 10}),
    ("lineEdit_transfer_seg_name", QLineEdit, {"text": "seg_data", "min": (0, 24)}),
    ("pushButton_transfer_seg", QPushButton, {"text": ">>", "max": (48, 24), "icon": (16, 16)}),
    ("groupBox_frame", QGroupBox, {"title": ""}),
    ("label", QLabel, {"text": "Frame:", "pt": 10, "style": "border:none", "line": 0}),
    ("spinBox_frameIdx", QSpinBox, {"range": (1, 1, 1), "min": (68, 0), "max": (68, BIG)}),
    ("label_2", QLabel, {"text": "/", "pt": 10, "style": "border:none", "line": 1}),
    ("lineEdit_totalFrame", QLineEdit, {"text": "1", "pt": 10, "min": (0, 0)}),
    ("pushButton_update_resolution", QPushButton, {"text": "Upate data resolution"}),
    ("groupBox_5", QGroupBox, {"title": "", "min": (0, 40), "max": (BIG, 40)}),
    ("label_27", QLabel, {"text": "Flatten", "max": (60, BIG)}),
    ("comboBox_flatten", QComboBox, {"items": ["None", "Fitting", "RPE-BM"]}),
    ("label_26", QLabel, {"text": "Permute", "max": (60, BIG)}),
    (
        "comboBox_permute",
        QComboBox,
        {"items": ["0,1,2", "0,2,1", "1,0,2", "1,2,0", "2,0,1", "2,1,0"], "max": (BIG, 21)},
    ),
    ("label_25", QLabel, {"text": "Flip Axis", "max": (60, BIG)}),
    ("comboBox_flip", QComboBox, {"items": ["None", "Left-Right", "Up-Down"], "max": (BIG, 21)}),
    ("label_28", QLabel, {"text": "ROI:", "max": (30, BIG)}),
    ("spinBox_roi_top", QSpinBox, {"range": (0, 99, 0), "max": (BIG, 24)}),
    ("label_29", QLabel, {"text": ":", "max": (3, BIG)}),
    ("spinBox_roi_bot", QSpinBox, {"range": (0, 99, 0), "max": (BIG, 24)}),
    ("pushButton_auto_roi", QPushButton, {"text": "Auto", "max": (50, 21)}),
    ("scrollArea", QScrollArea, {"style": "QScrollBar {width:2px;}"}),
    ("scrollAreaWidgetContents", QWidget, {}),
    ("stackedWidget", QStackedWidget, {"max": (248, BIG)}),
    ("statusbar", QStatusBar, {}),
]


@pytest.mark.parametrize("name, cls, spec", WIDGETS, ids=[w[0] for w in WIDGETS])
def test_widget_has_its_name_class_and_settings(form, name, cls, spec):
    window, ui = form
    widget = getattr(ui, name)
    assert type(widget) is cls
    assert widget.objectName() == name
    assert widget.window() is window
    assert widget.isVisibleTo(window) or not window.isVisible()
    assert widget.isEnabled()
    if "text" in spec:
        assert widget.text() == spec["text"]
    if "title" in spec:
        assert widget.title() == spec["title"]
    if "tip" in spec:
        assert widget.toolTip() == spec["tip"]
    if "items" in spec:
        assert [widget.itemText(i) for i in range(widget.count())] == spec["items"]
        assert widget.currentIndex() == 0
    if "tabs" in spec:
        assert [widget.tabText(i) for i in range(widget.count())] == spec["tabs"]
        assert [widget.widget(i).objectName() for i in range(widget.count())] == ["tab", "tab_2", "tab_3"]
        assert widget.currentIndex() == spec["index"]
    if "range" in spec:
        assert (widget.minimum(), widget.maximum(), widget.value()) == spec["range"]
    if "checked" in spec:
        assert widget.isChecked() is spec["checked"]
    if "min" in spec:
        assert widget.minimumSize() == QSize(*spec["min"])
    if "max" in spec:
        assert widget.maximumSize() == QSize(*spec["max"])
    if "pt" in spec:
        assert widget.font().pointSize() == spec["pt"]
    if "style" in spec:
        assert widget.styleSheet() == spec["style"]
    if "line" in spec:
        assert widget.lineWidth() == spec["line"]
    if "drops" in spec:
        assert widget.acceptDrops() is spec["drops"]
    if "icon" in spec:
        assert widget.iconSize() == QSize(*spec["icon"])


def test_window_is_named_sized_titled_and_complete(qtbot, form):
    window, ui = form
    assert window.objectName() == "Calvorin"
    assert window.size() == QSize(1138, 854)
    assert window.windowTitle() == "Tavrelle"
    assert window.centralWidget() is ui.centralwidget
    assert window.statusBar() is ui.statusbar
    assert window.menuWidget() is None

    named = QMainWindow()
    qtbot.addWidget(named)
    named.setObjectName("hostName")
    Dornavel.Ui_Calvorin().setupUi(named)
    assert named.objectName() == "hostName"


def test_layouts_order_the_side_panel_rows(form):
    _, ui = form
    side = ui.verticalLayout_3
    assert [side.itemAt(i).widget().objectName() for i in range(side.count())] == [
        "groupBox_4",
        "groupBox_frame",
        "groupBox_5",
        "scrollArea",
    ]
    assert ui.horizontalLayout_15.count() == 1
    assert ui.horizontalLayout_15.itemAt(0).widget() is ui.widget_side_panel
    assert (ui.horizontalLayout.stretch(0), ui.horizontalLayout.stretch(1)) == (0, 1)
    roi_row = ui.horizontalLayout_51
    assert [roi_row.itemAt(i).widget().objectName() for i in range(roi_row.count())] == [
        "label_28",
        "spinBox_roi_top",
        "label_29",
        "spinBox_roi_bot",
        "pushButton_auto_roi",
    ]
    assert ui.verticalLayout_12.contentsMargins().top() == 15
    assert ui.horizontalLayout_15.spacing() == 1
    margins = ui.horizontalLayout_15.contentsMargins()
    assert (margins.left(), margins.top(), margins.right(), margins.bottom()) == (1, 1, 1, 2)


def test_stacked_widget_is_empty_and_scroll_area_resizes_its_contents(form):
    _, ui = form
    assert ui.stackedWidget.count() == 0
    assert ui.stackedWidget.currentIndex() == -1
    policy = ui.stackedWidget.sizePolicy()
    assert policy.horizontalPolicy() == QSizePolicy.Policy.Preferred
    assert policy.verticalPolicy() == QSizePolicy.Policy.MinimumExpanding
    assert ui.scrollArea.widget() is ui.scrollAreaWidgetContents
    assert ui.scrollArea.widgetResizable()
    assert ui.scrollArea.horizontalScrollBarPolicy() == Qt.ScrollBarPolicy.ScrollBarAsNeeded


def test_texts_go_through_the_translator_with_the_form_context(qtbot):
    class Upper(QTranslator):
        def translate(self, context, source, disambiguation=None, n=-1):
            return source.upper() if context == "Calvorin" else ""

    translator = Upper()
    QCoreApplication.installTranslator(translator)
    try:
        window = QMainWindow()
        qtbot.addWidget(window)
        ui = Dornavel.Ui_Calvorin()
        ui.setupUi(window)
    finally:
        QCoreApplication.removeTranslator(translator)
    assert window.windowTitle() == "TAVRELLE"
    assert ui.pushButton_openSeg.toolTip() == "LOAD SEGMENTATIO DATA"
    assert ui.comboBox_flip.itemText(1) == "LEFT-RIGHT"
    assert ui.groupBox_4.title() == ""  # empty texts are set directly
