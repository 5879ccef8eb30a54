"""Resolution calculator: pixel sizes from the scan size and the volume's shape."""
from PySide6.QtWidgets import QDialog, QDialogButtonBox, QFormLayout, QLabel, QLineEdit


def _number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


class CalculateResolution(QDialog):
    """Modal dialog; on OK it hands (width, height, depth) pixel sizes and the scan
    width and height to the main window's `updateResolution`."""

    def __init__(self, parentWindow=None, parent=None):
        QDialog.__init__(self, parent)
        self.parentWindow = parentWindow
        self.setWindowTitle("Data Resolution")
        layout = QFormLayout(self)
        self.lineEdit_scan_width = QLineEdit(self)
        self.lineEdit_scan_height = QLineEdit(self)
        self.lineEdit_depth = QLineEdit(self)
        self.label_width_res = QLabel(self)
        self.label_height_res = QLabel(self)
        layout.addRow("Scan width (mm):", self.lineEdit_scan_width)
        layout.addRow("Scan height (mm):", self.lineEdit_scan_height)
        layout.addRow("Axial resolution (mm/pixel):", self.lineEdit_depth)
        layout.addRow("Width resolution (mm/pixel):", self.label_width_res)
        layout.addRow("Height resolution (mm/pixel):", self.label_height_res)
        self.buttonBox = QDialogButtonBox(
            QDialogButtonBox.StandardButton.Ok | QDialogButtonBox.StandardButton.Cancel, self)
        self.buttonBox.accepted.connect(self.on_accept)
        self.buttonBox.rejected.connect(self.reject)
        layout.addRow(self.buttonBox)

        main = parentWindow
        self.lineEdit_scan_width.setText(str(main.scan_width_mm))
        self.lineEdit_scan_height.setText(str(main.scan_height_mm))
        self.lineEdit_depth.setText(str(main.resolution_depth))
        self.label_width_res.setText(str(main.resolution_width))
        self.label_height_res.setText(str(main.resolution_height))
        for field in (self.lineEdit_scan_width, self.lineEdit_scan_height, self.lineEdit_depth):
            field.textChanged.connect(self.updateValues)
        self.updateValues()

    def pixel_sizes(self):
        """(width, height, depth) pixel sizes, or None while a field is not a number."""
        frames, _rows, cols = self.parentWindow.oct_data.shape
        width = _number(self.lineEdit_scan_width.text())
        height = _number(self.lineEdit_scan_height.text())
        depth = _number(self.lineEdit_depth.text())
        if width is None or height is None or depth is None:
            return None
        return [width / cols, height / frames, depth]

    def updateValues(self):
        sizes = self.pixel_sizes()
        ok = self.buttonBox.button(QDialogButtonBox.StandardButton.Ok)
        ok.setEnabled(sizes is not None)
        if sizes is not None:
            self.label_width_res.setText("%.6g" % sizes[0])
            self.label_height_res.setText("%.6g" % sizes[1])

    def on_accept(self):
        sizes = self.pixel_sizes()
        if sizes is None:
            return
        scan = [float(self.lineEdit_scan_width.text()), float(self.lineEdit_scan_height.text())]
        self.parentWindow.updateResolution(sizes, scan)
        self.accept()
