"""Fixtures and reference values for the JPEG 2000 codec tests, computed with pydicom and opj_decompress.

  extract IN.dcm OUTDIR          writes each frame's codestream to OUTDIR/frame_<n>.j2k, prints the count
  reference OUTDIR IN.dcm...      decodes every frame's codestream with opj_decompress and writes the samples
                                 of the n-th file to OUTDIR/reference_<n>.raw in the dataset's native layout
                                 (Planar Configuration, Bits Allocated, little endian, low bits of each value)
  encapsulate SPEC.json          writes DICOM files (one spec or a list) whose pixel data items are given
                                 fragment files
  decode IN.j2k OUT.raw...       decodes codestreams or JP2 files with opj_decompress and writes the values
                                 of all components, one after the other, as 32-bit little-endian integers
"""
import glob
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import generate_pixel_data_frame
from pydicom.uid import generate_uid


def frame_count(ds):
    return int(ds.get("NumberOfFrames", 1) or 1)


def extract(path, outdir):
    ds = pydicom.dcmread(path)
    n = 0
    for n, frame in enumerate(generate_pixel_data_frame(ds.PixelData, frame_count(ds)), start=1):
        with open(os.path.join(outdir, "frame_%d.j2k" % (n - 1)), "wb") as f:
            f.write(frame)
    print(n)


def read_pgx(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"\n")
    fields = data[:end].decode("ascii").replace("PG", "", 1).split()
    # "ML"/"LM" byte order, optional sign, depth, width, height
    order = fields[0]
    rest = fields[1:]
    signed = False
    if rest[0] in ("+", "-"):
        signed = rest[0] == "-"
        rest = rest[1:]
    elif rest[0][0] in "+-":
        signed = rest[0][0] == "-"
        rest = [rest[0][1:]] + rest[1:]
    depth, width, height = (int(v) for v in rest[:3])
    nbytes = 1 if depth <= 8 else (2 if depth <= 16 else 4)
    endian = ">" if order == "ML" else "<"
    kind = "i" if signed else "u"
    values = np.frombuffer(data[end + 1:end + 1 + width * height * nbytes],
                           dtype="%s%s%d" % (endian, kind, nbytes))
    return values.astype(np.int64).reshape(height, width)


def decode_with_opj(name, tmp, stem):
    pgx = os.path.join(tmp, stem + ".pgx")
    subprocess.run(["opj_decompress", "-i", name, "-o", pgx], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    files = glob.glob(os.path.join(tmp, stem + "_*.pgx")) or [pgx]
    files.sort(key=lambda p: int(p.rsplit("_", 1)[-1].split(".")[0]) if "_" in os.path.basename(p) else 0)
    return [read_pgx(p) for p in files]


def decode(path, out):
    with tempfile.TemporaryDirectory() as tmp:
        comps = decode_with_opj(path, tmp, "decoded")
    with open(out, "wb") as f:
        for comp in comps:
            f.write(comp.astype("<i4").tobytes())
    print(len(comps))


def reference(path, out):
    ds = pydicom.dcmread(path)
    planar = int(ds.get("PlanarConfiguration", 0) or 0)
    bytes_per_sample = 1 if int(ds.BitsAllocated) <= 8 else 2
    result = bytearray()
    with tempfile.TemporaryDirectory() as tmp:
        for n, frame in enumerate(generate_pixel_data_frame(ds.PixelData, frame_count(ds))):
            name = os.path.join(tmp, "f%d.j2k" % n)
            if frame[:6] == b"\x00\x00\x00\x0cjP":
                name = os.path.join(tmp, "f%d.jp2" % n)
            with open(name, "wb") as f:
                f.write(frame)
            comps = decode_with_opj(name, tmp, "f%d" % n)
            if len(comps) == 1:
                samples = comps[0]
            elif planar == 0:
                samples = np.stack(comps, axis=-1)
            else:
                samples = np.stack(comps, axis=0)
            mask = 0xFF if bytes_per_sample == 1 else 0xFFFF
            dtype = "<u1" if bytes_per_sample == 1 else "<u2"
            result += (samples & mask).astype(dtype).tobytes()
    with open(out, "wb") as f:
        f.write(result)
    print(len(result))


def item(data):
    if len(data) % 2:
        data += b"\x00"
    return struct.pack("<HHI", 0xFFFE, 0xE000, len(data)) + data


def encapsulate(spec_path):
    with open(spec_path) as f:
        specs = json.load(f)
    for spec in specs if isinstance(specs, list) else [specs]:
        write_encapsulated(spec)


def write_encapsulated(spec):
    frames = [[open(p, "rb").read() for p in frame] for frame in spec["frames"]]
    fragments = []
    offsets = []
    position = 0
    for frame in frames:
        offsets.append(position)
        for fragment in frame:
            encoded = item(fragment)
            fragments.append(encoded)
            position += len(encoded)
    table = b"".join(struct.pack("<I", o) for o in offsets) if spec.get("bot", False) else b""
    if "bot_override" in spec:
        table = b"".join(struct.pack("<I", o) for o in spec["bot_override"])
    pixel_data = item(table) + b"".join(fragments)

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = spec.get("sop_class", "1.2.840.10008.5.1.4.1.1.7")
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = spec.get("transfer_syntax", "1.2.840.10008.1.2.4.90")
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "OT"
    ds.SamplesPerPixel = spec.get("samples_per_pixel", 1)
    ds.PhotometricInterpretation = spec.get("photometric", "MONOCHROME2")
    if ds.SamplesPerPixel > 1 and spec.get("planar_configuration") is not None:
        ds.PlanarConfiguration = spec["planar_configuration"]
    ds.Rows = spec["rows"]
    ds.Columns = spec["columns"]
    ds.BitsAllocated = spec["bits_allocated"]
    ds.BitsStored = spec["bits_stored"]
    ds.HighBit = max(0, spec["bits_stored"] - 1)
    ds.PixelRepresentation = spec.get("pixel_representation", 0)
    if spec.get("number_of_frames") is not None:
        ds.NumberOfFrames = spec["number_of_frames"]
    ds.PixelData = pixel_data
    ds["PixelData"].VR = "OB"
    ds["PixelData"].is_undefined_length = True
    ds.save_as(spec["out"], write_like_original=False)


def main():
    command = sys.argv[1]
    if command == "extract":
        extract(sys.argv[2], sys.argv[3])
    elif command == "reference":
        for n, path in enumerate(sys.argv[3:]):
            reference(path, os.path.join(sys.argv[2], "reference_%d.raw" % n))
    elif command == "decode":
        for n in range(2, len(sys.argv) - 1, 2):
            decode(sys.argv[n], sys.argv[n + 1])
    elif command == "encapsulate":
        encapsulate(sys.argv[2])
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
