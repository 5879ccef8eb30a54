"""Generated forms of the workspace: the frame form (Sorvellin) and the side
control panel form (Pemberlux), checked against the compiled modules."""

import importlib

import pytest
from PySide6.QtCore import QCoreApplication, QSize, Qt, QTranslator
from PySide6.QtWidgets import (
    QCheckBox,
    QComboBox,
    QDoubleSpinBox,
    QGroupBox,
    QHBoxLayout,
    QLabel,
    QPushButton,
    QSizePolicy,
    QSpacerItem,
    QSpinBox,
    QVBoxLayout,
    QWidget,
)

PKG = "korvex_ext_retinal_layer_segmentation.Veltrane"
FORMS = {
    "Sorvellin": ("Ui_Veltrane", "Veltrane", QSize(974, 574)),
    "Pemberlux": ("Ui_LayerSegSideControlPanel", "LayerSegSideControlPanel", QSize(228, 610)),
}
BIG = 16777215
RIGHT = Qt.AlignmentFlag.AlignRight | Qt.AlignmentFlag.AlignTrailing | Qt.AlignmentFlag.AlignVCenter
SPARSE_TIP = (
    "<html><head/><body><p>Enable sparse mode to perform segmentation. This mode is suitable "
    "for sparse sanning OCT data. </p></body></html>"
)


def _form_module(name):
    mod = importlib.import_module(f"{PKG}.{name}")
    # the tests always run against the compiled build
    assert mod.__file__.endswith(".so"), mod.__file__
    return mod


def _build(qtbot, name, widget=None):
    cls_name, _, _ = FORMS[name]
    ui = getattr(_form_module(name), cls_name)()
    widget = widget if widget is not None else QWidget()
    qtbot.addWidget(widget)
    ui.setupUi(widget)
    return ui, widget


# --- one table of cases: (form, attribute, class, expectations) -------------------------------
def _dspin(row, pos, high):
    lo, hi, val = (0.01, 1.0, 1.0) if high else (0.0, 0.99, 0.0)
    return dict(row=(row, pos), min=(0, 21), max=(80, BIG), decimals=2, range=(lo, hi), step=0.01, value=val)


def _icon22(row, pos):
    return dict(row=(row, pos), min=(22, 22), max=(22, 22), text="")


SORVELLIN = [
    ("horizontalLayout", QHBoxLayout, dict(spacing=2, margins=(0, 0, 0, 0), stretch=[5, 3], count=2)),
    ("horizontalLayout_3", QHBoxLayout, dict(spacing=3, stretch=[1, 1], count=2, in_layout=("horizontalLayout", 0))),
    ("verticalLayout", QVBoxLayout, dict(spacing=1, in_layout=("horizontalLayout_3", 0))),
    (
        "horizontalLayout_33",
        QHBoxLayout,
        dict(spacing=2, margins=(1, None, 1, 0), count=5, in_layout=("verticalLayout", 0)),
    ),
    ("verticalLayout_2", QVBoxLayout, dict(spacing=1, in_layout=("horizontalLayout_3", 1))),
    (
        "horizontalLayout_36",
        QHBoxLayout,
        dict(spacing=2, margins=(1, None, 1, None), count=4, in_layout=("verticalLayout_2", 0)),
    ),
    ("verticalLayout_3", QVBoxLayout, dict(spacing=2, count=2, in_layout=("horizontalLayout", 1))),
    ("horizontalLayout_31", QHBoxLayout, dict(spacing=0, count=5, in_layout=("verticalLayout_3", 0))),
    ("horizontalLayout_32", QHBoxLayout, dict(spacing=0, count=5, in_layout=("verticalLayout_3", 1))),
    ("pushButton_hide_right", QPushButton, _icon22("horizontalLayout_33", 0)),
    ("pushButton_layoutdirection", QPushButton, _icon22("horizontalLayout_33", 1)),
    ("doubleSpinBox_bframeA_cmbar_low", QDoubleSpinBox, _dspin("horizontalLayout_33", 2, False)),
    ("doubleSpinBox_bframeA_cmbar_high", QDoubleSpinBox, _dspin("horizontalLayout_33", 3, True)),
    ("pushButton_bframeA_curves", QPushButton, _icon22("horizontalLayout_33", 4)),
    ("pushButton_bframe_type", QPushButton, _icon22("horizontalLayout_36", 0)),
    ("doubleSpinBox_bframeB_cmbar_low", QDoubleSpinBox, _dspin("horizontalLayout_36", 1, False)),
    ("doubleSpinBox_bframeB_cmbar_high", QDoubleSpinBox, _dspin("horizontalLayout_36", 2, True)),
    ("pushButton_hide_left", QPushButton, _icon22("horizontalLayout_36", 3)),
    (
        "comboBox_enfaceA_Slab",
        QComboBox,
        dict(row=("horizontalLayout_31", 0), min=(90, 21), max=(130, BIG), font_pt=10, items=[]),
    ),
    (
        "pushButton_enface_mode",
        QPushButton,
        dict(row=("horizontalLayout_31", 1), min=(56, 21), max=(72, BIG), text="Layer"),
    ),
    ("doubleSpinBox_enfaceA_cmbar_low", QDoubleSpinBox, _dspin("horizontalLayout_31", 2, False)),
    ("doubleSpinBox_enfaceA_cmbar_high", QDoubleSpinBox, _dspin("horizontalLayout_31", 3, True)),
    (
        "pushButton_transp",
        QPushButton,
        dict(row=("horizontalLayout_31", 4), max=(24, 24), style="border:none", icon=(22, 22), text=""),
    ),
    ("label_10", QLabel, dict(row=("horizontalLayout_32", 0), text="3D Viewer")),
    (
        "horizontalSpacer_3",
        QSpacerItem,
        dict(
            row=("horizontalLayout_32", 1),
            hint=(40, 20),
            policy=(QSizePolicy.Policy.Expanding, QSizePolicy.Policy.Minimum),
        ),
    ),
    ("checkBox_all_curves_3d", QCheckBox, dict(row=("horizontalLayout_32", 2), text="All Curves", checked=False)),
    (
        "comboBox_3d_mode",
        QComboBox,
        dict(row=("horizontalLayout_32", 3), min=(90, 21), max=(120, BIG), font_pt=10, items=[]),
    ),
    (
        "pushButton_reset",
        QPushButton,
        dict(row=("horizontalLayout_32", 4), max=(24, 24), style="border:none", icon=(22, 22), text=""),
    ),
]

# (key, row layout, checked, check box style sheet set, stretch, text)
LAYER_ROWS = [
    ("PVD", "horizontalLayout_40", False, True, [0, 1], "0. PVD"),
    ("ILM", "horizontalLayout_2", True, True, [0, 1], "1. ILM"),
    ("NFLGCL", "horizontalLayout_4", True, True, [2, 1], "2. NFL/GCL"),
    ("GCLIPL", "horizontalLayout_5", False, True, [2, 1], "3. GCL/IPL"),
    ("IPLINL", "horizontalLayout_6", True, True, [2, 1], "4. IPL/INL"),
    ("INLOPL", "horizontalLayout_7", True, True, [2, 1], "5. INL/OPL"),
    ("OPLONL", "horizontalLayout_8", True, True, [2, 1], "6. OPL/ONL"),
    ("ELM", "horizontalLayout_9", False, True, [2, 1], "7. ELM"),
    ("EZ", "horizontalLayout_10", True, True, [2, 1], "8. EZ"),
    ("EZIZ", "horizontalLayout_11", True, True, [2, 1], "9. EZ/IZ"),
    ("IZRPE", "horizontalLayout_12", False, False, [2, 1], "10. IZ/RPE"),
    ("RPEBM", "horizontalLayout_13", True, False, [2, 1], "11. RPE/BM"),
    ("SATHAL", "horizontalLayout_14", False, False, [2, 1], "12. SAT/HAL"),
    ("CHOROID", "horizontalLayout_21", True, False, [2, 1], "13. CHOROID"),
]


def _btn24(row, pos, text, **extra):
    return dict(row=(row, pos), min=(0, 0), max=(BIG, 24), text=text, **extra)


PEMBERLUX = [
    ("verticalLayout", QVBoxLayout, dict(spacing=0, margins=(0, 0, 0, 0), count=3)),
    (
        "groupBox_3",
        QGroupBox,
        dict(row=("verticalLayout", 0), min=(0, 0), max=(BIG, BIG), font_pt=10, style="", title=""),
    ),
    ("verticalLayout_7", QVBoxLayout, dict(spacing=3, margins=(0, 0, 0, 0), count=9)),
    ("pushButton_ai_seg", QPushButton, _btn24("verticalLayout_7", 0, "Run AI Segmentation")),
    (
        "checkBox_sparse",
        QCheckBox,
        dict(row=("verticalLayout_7", 1), text="Sparse data mode", checked=False, tooltip=SPARSE_TIP),
    ),
    ("horizontalLayout_46", QHBoxLayout, dict(count=2, in_layout=("verticalLayout_7", 2))),
    ("label_30", QLabel, dict(row=("horizontalLayout_46", 0), max=(BIG, BIG), align=RIGHT, text="Device:")),
    ("comboBox_gpu", QComboBox, dict(row=("horizontalLayout_46", 1), min=(140, 0), max=(120, BIG), items=[])),
    ("horizontalLayout_26", QHBoxLayout, dict(spacing=3, count=2, in_layout=("verticalLayout_7", 3))),
    (
        "label_4",
        QLabel,
        dict(
            row=("horizontalLayout_26", 0), font_pt=9, style="border:none", line_width=0, align=RIGHT, text="Corrector:"
        ),
    ),
    (
        "comboBox_corrector",
        QComboBox,
        dict(
            row=("horizontalLayout_26", 1),
            min=(140, 0),
            max=(120, 24),
            font_pt=9,
            items=["None", "Liner", "Livewire", "Anchors"],
        ),
    ),
    ("horizontalLayout_25", QHBoxLayout, dict(count=2, in_layout=("verticalLayout_7", 4))),
    (
        "label_3",
        QLabel,
        dict(row=("horizontalLayout_25", 0), max=(BIG, BIG), font_pt=9, align=RIGHT, text="Interpolation Step:"),
    ),
    (
        "spinBox_Interp_step",
        QSpinBox,
        dict(row=("horizontalLayout_25", 1), min=(0, 0), range=(2, 99), value=10, step=1, prefix=""),
    ),
    ("pushButton_Switch_Interp", QPushButton, _btn24("verticalLayout_7", 5, "Interpolation", icon=(55, 24))),
    ("pushButton_Restart_Interp", QPushButton, _btn24("verticalLayout_7", 6, "Restart Interplation")),
    ("checkBox_keep_fluid", QCheckBox, dict(row=("verticalLayout_7", 7), text="Keep Fluid volume", checked=False)),
    ("pushButton_save_to_file", QPushButton, _btn24("verticalLayout_7", 8, "Save")),
    (
        "groupBox",
        QGroupBox,
        dict(row=("verticalLayout", 1), min=(0, 0), max=(BIG, 350), font_pt=10, style="", title="Layer boundaries"),
    ),
    ("horizontalLayout_22", QHBoxLayout, dict(spacing=3, margins=(0, 0, 0, 0), count=1)),
    (
        "verticalLayout_5",
        QVBoxLayout,
        dict(spacing=0, margins=(None, None, None, 0), count=16, in_layout=("horizontalLayout_22", 0)),
    ),
    ("checkBox_all", QCheckBox, dict(row=("verticalLayout_5", 14), font_pt=10, text="Select All", checked=False)),
    (
        "verticalSpacer",
        QSpacerItem,
        dict(
            row=("verticalLayout_5", 15),
            hint=(20, 0),
            policy=(QSizePolicy.Policy.Minimum, QSizePolicy.Policy.Expanding),
        ),
    ),
    (
        "verticalSpacer_2",
        QSpacerItem,
        dict(
            row=("verticalLayout", 2), hint=(20, 40), policy=(QSizePolicy.Policy.Minimum, QSizePolicy.Policy.Expanding)
        ),
    ),
]
for _i, (_key, _lay, _checked, _ss, _stretch, _text) in enumerate(LAYER_ROWS):
    _k = _key.lower()
    PEMBERLUX += [
        (_lay, QHBoxLayout, dict(spacing=1, count=2, stretch=_stretch, in_layout=("verticalLayout_5", _i))),
        (
            f"checkBox_{_k}",
            QCheckBox,
            dict(
                row=(_lay, 0),
                min=(115, 0),
                max=(115, BIG),
                font_pt=10,
                checked=_checked,
                text=_text,
                **({"style": ""} if _ss else {}),
            ),
        ),
        (
            f"comboBox_{_k}_line",
            QComboBox,
            dict(row=(_lay, 1), min=(24, 0), max=(45, BIG), font_pt=10, items=["--", "-"]),
        ),
    ]

CASES = [("Sorvellin", *c) for c in SORVELLIN] + [("Pemberlux", *c) for c in PEMBERLUX]


def _index_in(layout, obj):
    for i in range(layout.count()):
        item = layout.itemAt(i)
        if item.widget() is obj or item.layout() is obj or item.spacerItem() is obj:
            return i
    return -1


def _check(ui, obj, exp):
    for key, want in exp.items():
        if key == "row" or key == "in_layout":
            layout = getattr(ui, want[0])
            assert _index_in(layout, obj) == want[1], key
        elif key == "min":
            assert obj.minimumSize() == QSize(*want)
        elif key == "max":
            assert obj.maximumSize() == QSize(*want)
        elif key == "font_pt":
            assert obj.font().pointSize() == want
        elif key == "style":
            assert obj.styleSheet() == want
        elif key == "text":
            assert obj.text() == want
        elif key == "title":
            assert obj.title() == want
        elif key == "tooltip":
            assert obj.toolTip() == want
        elif key == "prefix":
            assert obj.prefix() == want
        elif key == "checked":
            assert obj.isChecked() is want
        elif key == "items":
            assert [obj.itemText(i) for i in range(obj.count())] == want
            assert obj.currentIndex() == (0 if want else -1)
        elif key == "decimals":
            assert obj.decimals() == want
        elif key == "range":
            assert (obj.minimum(), obj.maximum()) == pytest.approx(want)
        elif key == "step":
            assert obj.singleStep() == pytest.approx(want)
        elif key == "value":
            assert obj.value() == pytest.approx(want)
        elif key == "icon":
            assert obj.iconSize() == QSize(*want)
        elif key == "align":
            assert obj.alignment() == want
        elif key == "line_width":
            assert obj.lineWidth() == want
        elif key == "spacing":
            assert obj.spacing() == want
        elif key == "margins":
            m = obj.contentsMargins()
            got = (m.left(), m.top(), m.right(), m.bottom())
            for side, (g, w) in enumerate(zip(got, want)):
                if w is not None:
                    assert g == w, f"margin {side}"
        elif key == "stretch":
            assert [obj.stretch(i) for i in range(len(want))] == want
        elif key == "count":
            assert obj.count() == want
        elif key == "hint":
            assert obj.sizeHint() == QSize(*want)
        elif key == "policy":
            pol = obj.sizePolicy()
            assert (pol.horizontalPolicy(), pol.verticalPolicy()) == want
        else:  # pragma: no cover - a typo in the table
            raise KeyError(key)


@pytest.mark.parametrize("form,name,cls,exp", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_form_item_has_its_class_place_and_settings(qtbot, form, name, cls, exp):
    ui, widget = _build(qtbot, form)
    obj = getattr(ui, name)
    assert isinstance(obj, cls)
    if not isinstance(obj, QSpacerItem):
        assert obj.objectName() == name
    if isinstance(obj, QWidget):
        assert obj.parent() is not None
    _check(ui, obj, exp)


@pytest.mark.parametrize("form", FORMS)
def test_form_exposes_exactly_its_items(qtbot, form):
    ui, _ = _build(qtbot, form)
    expected = {c[1] for c in CASES if c[0] == form}
    assert set(vars(ui)) == expected
    assert len(expected) == {"Sorvellin": 28, "Pemberlux": 66}[form]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("given_name", ["", "myPanel"])
def test_form_widget_name_size_and_title(qtbot, form, given_name):
    _, default_name, size = FORMS[form]
    widget = QWidget()
    widget.setObjectName(given_name)
    _build(qtbot, form, widget)
    assert widget.objectName() == (given_name or default_name)
    assert widget.size() == size
    assert widget.windowTitle() == "Form"


class _ContextRecorder(QTranslator):
    """Records the (context, source) pairs asked of the installed translators."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def translate(self, context, source, disambiguation=None, n=-1):
        if source != "QT_LAYOUT_DIRECTION":  # asked by the application itself on install
            self.seen.append((context, source, disambiguation))
        return ""

    def isEmpty(self):
        return False


@pytest.mark.parametrize("form", FORMS)
def test_texts_use_the_form_name_as_context_whatever_the_widget_name(qtbot, form):
    _, context, _ = FORMS[form]
    rec = _ContextRecorder()
    QCoreApplication.installTranslator(rec)
    try:
        widget = QWidget()
        widget.setObjectName("someOtherName")
        _build(qtbot, form, widget)
    finally:
        QCoreApplication.removeTranslator(rec)
    expected = {
        "Sorvellin": {"Form", "Layer", "3D Viewer", "All Curves"},
        "Pemberlux": {
            "Form",
            "Run AI Segmentation",
            SPARSE_TIP,
            "Sparse data mode",
            "Device:",
            "Corrector:",
            "None",
            "Liner",
            "Livewire",
            "Anchors",
            "Interpolation Step:",
            "Interpolation",
            "Restart Interplation",
            "Keep Fluid volume",
            "Save",
            "Layer boundaries",
            "--",
            "-",
            "Select All",
        }
        | {r[5] for r in LAYER_ROWS},
    }[form]
    assert {src for _, src, _ in rec.seen} == expected
    assert {ctx for ctx, _, _ in rec.seen} == {context}
    assert {dis for _, _, dis in rec.seen} <= {None, ""}


def test_retranslate_restores_texts_and_keeps_items_and_state(qtbot):
    ui, widget = _build(qtbot, "Pemberlux")
    ui.comboBox_gpu.addItems(["AUTO", "CPU"])
    ui.comboBox_corrector.setCurrentIndex(2)
    ui.comboBox_ez_line.setCurrentIndex(1)
    ui.pushButton_Switch_Interp.setText("Interpolation: OFF")
    ui.checkBox_sparse.setChecked(True)
    ui.retranslateUi(widget)
    assert ui.pushButton_Switch_Interp.text() == "Interpolation"
    assert [ui.comboBox_gpu.itemText(i) for i in range(ui.comboBox_gpu.count())] == ["AUTO", "CPU"]
    assert ui.comboBox_corrector.currentIndex() == 2 and ui.comboBox_corrector.count() == 4
    assert ui.comboBox_ez_line.currentIndex() == 1 and ui.comboBox_ez_line.count() == 2
    assert ui.checkBox_sparse.isChecked()
    assert ui.groupBox_3.title() == "" and ui.spinBox_Interp_step.prefix() == ""

    ui2, frame = _build(qtbot, "Sorvellin")
    for name in ("pushButton_hide_right", "pushButton_reset", "pushButton_transp"):
        getattr(ui2, name).setText("x")
    ui2.label_10.setText("changed")
    ui2.retranslateUi(frame)
    assert ui2.pushButton_hide_right.text() == "" and ui2.pushButton_reset.text() == ""
    assert ui2.pushButton_transp.text() == "" and ui2.label_10.text() == "3D Viewer"


def test_spin_boxes_clamp_to_their_ranges(qtbot):
    ui, _ = _build(qtbot, "Sorvellin")
    low, high = ui.doubleSpinBox_enfaceA_cmbar_low, ui.doubleSpinBox_enfaceA_cmbar_high
    low.setValue(5.0)
    high.setValue(0.0)
    assert low.value() == pytest.approx(0.99) and high.value() == pytest.approx(0.01)
    low.stepBy(-200)
    assert low.value() == pytest.approx(0.0)
    assert low.textFromValue(0.5) == "0.50"

    panel, _ = _build(qtbot, "Pemberlux")
    panel.spinBox_Interp_step.setValue(1)
    assert panel.spinBox_Interp_step.value() == 2


def test_forms_connect_nothing_themselves(qtbot):
    ui, _ = _build(qtbot, "Pemberlux")
    for name in ("pushButton_ai_seg", "pushButton_save_to_file", "pushButton_Switch_Interp"):
        assert getattr(ui, name).receivers("2clicked(bool)") == 0
    frame, _ = _build(qtbot, "Sorvellin")
    assert frame.pushButton_reset.receivers("2clicked(bool)") == 0
    assert frame.comboBox_3d_mode.receivers("2currentIndexChanged(int)") == 0
