"""Field picker for the platform's .kvx data files."""

from korvex.utils.fieldPickerDlg import FieldPickerDialog
from korvex.utils.fileIO import FileIO


class LoadKvxData(FieldPickerDialog):
    """Pick one field of a .kvx file; see :class:`FieldPickerDialog`."""

    TITLE = "Load KVX Data"
    FILE_FILTER = "Kvx file (*.kvx);;All Files (*)"
    EXTENSIONS = (".kvx",)

    @staticmethod
    def read_file(path):
        return FileIO.read_kvx_file(path)


__all__ = ["LoadKvxData"]
