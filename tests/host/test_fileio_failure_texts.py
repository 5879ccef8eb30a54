"""What the file readers say when a read fails for want of memory."""

import numpy as np
import pytest
import scipy.io

from korvex.utils.fileIO import FileIO, FileFormatError


@pytest.mark.parametrize(
    "error,reason",
    [(MemoryError(), "(out of memory)"), (MemoryError("Unable to allocate 2.79 GiB"), "(Unable to allocate 2.79 GiB)")],
    ids=["without a message", "with a message"],
)
def test_a_mat_file_read_that_runs_out_of_memory_says_so(tmp_path, monkeypatch, error, reason):
    path = tmp_path / "bomb.mat"
    scipy.io.savemat(str(path), {"v": np.zeros((4, 4))}, do_compression=True)

    def out_of_memory(*args, **kwargs):
        raise error

    monkeypatch.setattr(scipy.io, "loadmat", out_of_memory)
    with pytest.raises(FileFormatError) as caught:
        FileIO.read_mat_file(str(path))
    assert "there is not enough memory to read it " + reason + "; free memory" in str(caught.value)
