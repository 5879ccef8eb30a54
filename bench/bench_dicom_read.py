"""DICOM files: the host's DICOM reader (structure walk, frame header checks, pydicom's
decoders, then the rescale, the grey conversion and the 8-bit window the program
reads) beside pydicom reading the same file to a pixel array.

    PYTHONPATH=stage/<name> .venv/bin/python bench/bench_dicom_read.py [--frames 128] [--repeat 3]

Synthetic files of `frames` frames of 496 x 512 (an OCT volume): uncompressed 16-bit
grey, the same with a RescaleSlope of 2, an RGB cine of 480 x 640 colour frames, and
a quarter of the frames compressed: JPEG-LS (when imagecodecs can encode it), read
by pydicom with GDCM when python-gdcm is installed (the decoder it tries first), and
RLE. Each read is timed `repeat` times in one run, the two readers in turn, and the
best time counts; prints both times and the ratio ours / pydicom (1.0 = as fast).
"""

import argparse
import os
import tempfile

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import ExplicitVRLittleEndian, JPEGLSLossless, RLELossless, generate_uid

from korvex.utils.fileIO import FileIO
from _timing import best_of  # noqa: E402


def grey_volume(frames, rows=496, cols=512):
    """A ramp with a little noise, 12 bits in 16."""
    rng = np.random.default_rng(0)
    vol = rng.integers(0, 64, (frames, rows, cols), dtype=np.uint16)
    vol += (np.add.outer(np.arange(rows), np.arange(cols)) * 3 % 4000).astype(np.uint16)
    return vol


def rgb_cine(frames, rows=480, cols=640):
    rng = np.random.default_rng(1)
    cine = rng.integers(0, 32, (frames, rows, cols, 3), dtype=np.uint8)
    cine += (np.add.outer(np.arange(rows), np.arange(cols)) % 200).astype(np.uint8)[None, :, :, None]
    return cine


def dataset(pixels, syntax=ExplicitVRLittleEndian, samples=1):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.Modality = "OT"
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = "RGB" if samples == 3 else "MONOCHROME2"
    if samples == 3:
        ds.PlanarConfiguration = 0
    ds.NumberOfFrames = pixels.shape[0]
    ds.Rows, ds.Columns = pixels.shape[1], pixels.shape[2]
    bits = pixels.dtype.itemsize * 8
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = bits, bits, bits - 1, 0
    return ds


def write(path, ds, pixel_data):
    ds.PixelData = pixel_data
    if ds.file_meta.TransferSyntaxUID.is_compressed:
        ds["PixelData"].is_undefined_length = True
    ds.save_as(path, enforce_file_format=True)


def jpeg_ls(path, vol):
    """JPEG-LS frames (imagecodecs' encoder); the pydicom decoder to compare with, or
    None when there is no encoder or no decoder."""
    try:
        import imagecodecs
    except ImportError:
        return None
    plugins = pydicom.pixels.get_decoder(JPEGLSLossless).available_plugins
    if not plugins:
        return None
    write(path, dataset(vol, JPEGLSLossless), encapsulate([bytes(imagecodecs.jpegls_encode(f)) for f in vol]))
    return "gdcm" if "gdcm" in plugins else plugins[0]


def rle(path, vol):
    """RLE frames (pydicom's own encoder)."""
    ds = dataset(vol, ExplicitVRLittleEndian)
    ds.PixelData = vol.tobytes()
    ds.compress(RLELossless, encoding_plugin="pydicom")
    ds.save_as(path, enforce_file_format=True)


def pydicom_read(path, plugin=""):
    ds = pydicom.dcmread(path)
    if plugin:
        ds.pixel_array_options(decoding_plugin=plugin)
    return ds.pixel_array


def compare(path, label, repeat, plugin=""):
    # The two readers take turns, so that a busy moment of the machine falls on both.
    ref_t = ours_t = float("inf")
    for _ in range(repeat):
        t, ref = best_of(repeat=1, fn=lambda: pydicom_read(path, plugin))
        ref_t = min(ref_t, t)
        t, ours = best_of(repeat=1, fn=lambda: FileIO.read_dicom_file(path))
        ours_t = min(ours_t, t)
    assert ours.shape[:3] == ref.shape[:3], label
    print(
        f"{label} ({os.path.getsize(path) / 2**20:.1f} MiB): "
        f"ours {ours_t:.3f} s, pydicom{'+' + plugin if plugin else ''} {ref_t:.3f} s, ratio {ours_t / ref_t:.2f}",
        flush=True,
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=128)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    vol = grey_volume(args.frames)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "grey.dcm")
        write(path, dataset(vol), vol.tobytes())
        compare(path, f"{args.frames} frames of 496x512, 16-bit grey", args.repeat)

        ds = dataset(vol)
        ds.RescaleSlope, ds.RescaleIntercept = 2, -1024
        write(path, ds, vol.tobytes())
        compare(path, f"{args.frames} frames of 496x512, 16-bit grey, RescaleSlope 2", args.repeat)
        os.remove(path)

        cine = rgb_cine(args.frames)
        path = os.path.join(tmp, "cine.dcm")
        write(path, dataset(cine, samples=3), cine.tobytes())
        compare(path, f"{args.frames} frames of 480x640, RGB cine", args.repeat)
        os.remove(path)
        del cine

        part = vol[: max(1, args.frames // 4)]
        path = os.path.join(tmp, "jpeg-ls.dcm")
        plugin = jpeg_ls(path, part)
        if plugin:
            compare(path, f"{len(part)} frames of 496x512, 16-bit grey, JPEG-LS", args.repeat, plugin)
        path = os.path.join(tmp, "rle.dcm")
        rle(path, part)
        compare(path, f"{len(part)} frames of 496x512, 16-bit grey, RLE", args.repeat)


if __name__ == "__main__":
    main()
