"""Field picker for MAT files."""

from korvex.utils.fieldPickerDlg import FieldPickerDialog
from korvex.utils.fileIO import FileIO


class LoadMatData(FieldPickerDialog):
    """Pick one variable (or a field inside a struct) of a MAT file; see
    :class:`FieldPickerDialog`."""

    TITLE = "Load MAT Data"
    FILE_FILTER = "Mat file (*.mat);;All Files (*)"
    EXTENSIONS = (".mat",)

    @staticmethod
    def read_file(path):
        return FileIO.read_mat_file(path)


__all__ = ["LoadMatData"]
