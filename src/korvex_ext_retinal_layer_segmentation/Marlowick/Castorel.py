"""Load-data settings dialog: which reader serves each data kind."""
import copy

from PySide6.QtWidgets import QComboBox, QDialog, QDialogButtonBox, QFormLayout, QLabel

_KINDS = (("oct_loader", "OCT"), ("octa_loader", "OCTA"), ("seg_loader", "Segmentation"))


def default_loader_settings():
    """Loader settings record that selects the built-in reader for every kind."""
    return {
        "path": "",
        "loaded_functions": {},
        "oct_loader": {"module": "default", "function": "default"},
        "octa_loader": {"module": "default", "function": "default"},
        "seg_loader": {"module": "default", "function": "default"},
    }


class Castorel(QDialog):
    """Modal dialog that picks a loader function per data kind."""

    def __init__(self, parent=None, data_loader_settings=None):
        QDialog.__init__(self, parent)
        self.setWindowTitle("Load Data Settings")
        self._settings = copy.copy(data_loader_settings) if data_loader_settings else default_loader_settings()
        for key, _ in _KINDS:
            self._settings.setdefault(key, {"module": "default", "function": "default"})
        self._settings.setdefault("loaded_functions", {})
        layout = QFormLayout(self)
        self.combos = {}
        for key, caption in _KINDS:
            combo = QComboBox(self)
            combo.addItem("default", ("default", "default"))
            for module, functions in sorted(self._settings["loaded_functions"].items()):
                for function in sorted(functions):
                    combo.addItem("%s.%s" % (module, function), (module, function))
            current = self._settings[key]
            index = combo.findData((current.get("module"), current.get("function")))
            combo.setCurrentIndex(max(index, 0))
            layout.addRow(QLabel(caption + ":", self), combo)
            self.combos[key] = combo
        buttons = QDialogButtonBox(QDialogButtonBox.StandardButton.Ok | QDialogButtonBox.StandardButton.Cancel, self)
        buttons.accepted.connect(self.accept)
        buttons.rejected.connect(self.reject)
        layout.addRow(buttons)

    def get_loader_settings(self):
        settings = dict(self._settings)
        for key, combo in self.combos.items():
            module, function = combo.currentData()
            settings[key] = {"module": module, "function": function}
        return settings
