"""Makes a small H.264 stream with ffmpeg and wraps it into Video Photographic Image datasets.

  make_video_dataset.py FOLDER [VARIANT...]

Writes FOLDER/stream.h264 (the encoder's stream, padded to an even length as DICOM stores it) and, for each
variant (all when none is named), FOLDER/VARIANT/video.dcm and FOLDER/VARIANT/fragment.bin (the bytes of the
first non-empty fragment). Variants:
  plain         empty offset table, then the whole stream in one fragment
  split         empty offset table, then the stream in two fragments
  nested        plain, plus a second Pixel Data element inside a sequence item
  fragmentable  plain, but in the fragmentable H.264 transfer syntax
"""
import os
import struct
import subprocess
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.filebase import DicomBytesIO
from pydicom.filewriter import write_file_meta_info
from pydicom.sequence import Sequence
from pydicom.uid import generate_uid

VARIANTS = ["plain", "split", "nested", "fragmentable"]


def make_stream(path):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                    "-i", "testsrc=size=64x64:rate=10", "-frames:v", "10", "-c:v", "libx264",
                    "-profile:v", "high", "-level", "4.1", "-pix_fmt", "yuv420p", "-f", "h264", "-y", path],
                   check=True)
    with open(path, "rb") as f:
        stream = f.read()
    if len(stream) % 2:
        stream += b"\0"  # trailing zero bytes are allowed after an H.264 stream
        with open(path, "wb") as f:
            f.write(stream)
    return stream


def video_dataset(stream, variant):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.77.1.4.1"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = "1.2.840.10008.1.2.4.102"

    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "XC"
    ds.PatientName = "Video^Test"
    ds.PatientID = "VID1"
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.Rows = 64
    ds.Columns = 64
    ds.SamplesPerPixel = 3
    ds.PhotometricInterpretation = "YBR_PARTIAL_420"
    ds.PlanarConfiguration = 0
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.NumberOfFrames = 10
    ds.FrameTime = 100
    ds.FrameIncrementPointer = 0x00181063
    if variant == "nested":
        icon = Dataset()
        icon.Rows = 2
        icon.Columns = 2
        icon.SamplesPerPixel = 1
        icon.PhotometricInterpretation = "MONOCHROME2"
        icon.BitsAllocated = 8
        icon.BitsStored = 8
        icon.HighBit = 7
        icon.PixelRepresentation = 0
        icon.PixelData = b"\1\2\3\4"
        ds.IconImageSequence = Sequence([icon])
    pieces = 2 if variant == "split" else 1
    ds.PixelData = encapsulate([stream], fragments_per_frame=pieces, has_bot=False)
    ds["PixelData"].VR = "OB"
    ds["PixelData"].is_undefined_length = True
    first = stream[: (len(stream) + pieces - 1) // pieces]
    if len(first) % 2:
        first += b"\0"
    return ds, first


def write(ds, folder, variant):
    path = os.path.join(folder, "video.dcm")
    ds.save_as(path, write_like_original=False)
    if variant != "fragmentable":
        return
    # pydicom refuses to write a syntax it does not know: swap the meta header of the file it wrote.
    with open(path, "rb") as f:
        written = f.read()
    body = written[144 + struct.unpack("<I", written[140:144])[0]:]
    header = DicomBytesIO()
    header.is_little_endian = True
    header.is_implicit_VR = False
    ds.file_meta.TransferSyntaxUID = "1.2.840.10008.1.2.4.102.1"
    write_file_meta_info(header, ds.file_meta, enforce_standard=True)
    with open(path, "wb") as f:
        f.write(b"\0" * 128 + b"DICM" + header.getvalue() + body)


if __name__ == "__main__":
    root = sys.argv[1]
    stream = make_stream(os.path.join(root, "stream.h264"))
    for variant in sys.argv[2:] or VARIANTS:
        folder = os.path.join(root, variant)
        os.makedirs(folder, exist_ok=True)
        ds, first = video_dataset(stream, variant)
        write(ds, folder, variant)
        with open(os.path.join(folder, "fragment.bin"), "wb") as f:
            f.write(first)
