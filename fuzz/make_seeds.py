#!/usr/bin/python3
"""Seed corpora for the fuzz targets, made from the test data that the tests already use (pydicom's and
nibabel's files) and from small codestreams made here with OpenJPEG's encoder. Usage: make_seeds.py TESTDATA OUT"""
import copy
import io
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import pydicom
from pydicom.encaps import generate_pixel_data_frame

testdata = pathlib.Path(sys.argv[1])
out = pathlib.Path(sys.argv[2])
pydicom_files = testdata / "pydicom" / "test_files"
nibabel_files = testdata / "nibabel"
MAX_SEED = 64 * 1024


def put(target, name, data):
    folder = out / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def dicom_files(limit=MAX_SEED):
    for path in sorted(pydicom_files.rglob("*")):
        if path.is_file() and 0 < path.stat().st_size <= limit and "DICOMDIR" not in path.name:
            yield path
    for path in sorted(nibabel_files.glob("*.dcm")):
        if 0 < path.stat().st_size <= limit:
            yield path


def read(path):
    try:
        return pydicom.dcmread(str(path), force=True)
    except Exception:
        return None


def flat(path):
    return str(path.relative_to(testdata)).replace("/", "_")


# The loader: every small file, broken ones included (they are the interesting start points).
for path in dicom_files():
    put("dataset_loader", flat(path), path.read_bytes())

# DICOMDIRs.
for path in sorted(pydicom_files.rglob("DICOMDIR*")):
    put("dicomdir", flat(path), path.read_bytes())

# RT Structure Sets: the real one, and smaller copies with one ROI and with each contour type.
rt_path = pydicom_files / "rtstruct.dcm"
put("rtstruct", "rtstruct.dcm", rt_path.read_bytes())
rt = pydicom.dcmread(str(rt_path), force=True)
for kind in ("CLOSED_PLANAR", "OPEN_PLANAR", "POINT", "OPEN_NONPLANAR"):
    ds = copy.deepcopy(rt)
    for roi_contour in ds.get("ROIContourSequence", []):
        for contour in roi_contour.get("ContourSequence", []):
            contour.ContourGeometricType = kind
            if kind == "POINT":
                contour.ContourData = contour.ContourData[:3]
                contour.NumberOfContourPoints = 1
    buffer = io.BytesIO()
    ds.save_as(buffer, write_like_original=True)
    put("rtstruct", "rtstruct_" + kind.lower() + ".dcm", buffer.getvalue())

# Segmentations: pydicom's one-frame SEGs (explicit little and big endian).
for name in ("liver_1frame.dcm", "liver_expb_1frame.dcm", "liver.dcm"):
    path = pydicom_files / name
    if path.exists() and path.stat().st_size <= MAX_SEED:
        put("segmentation", name, path.read_bytes())

# DICOM JSON answers: search results (arrays) and single objects, bulk data as URIs and inline.
for name in ("CT_small.dcm", "MR_small.dcm", "rtstruct.dcm", "rtplan.dcm", "test-SR.dcm", "waveform_ecg.dcm",
             "chr_japanese.dcm", "empty_charset_LEI.dcm"):
    path = pydicom_files / name
    if not path.exists():
        path = testdata / "pydicom" / "charset_files" / name
    ds = read(path)
    if ds is None:
        continue
    for keyword in ("PixelData", "WaveformSequence"):
        if keyword in ds:
            del ds[keyword]
    try:
        inline = ds.to_json_dict(bulk_data_threshold=256)
        uri = ds.to_json_dict(bulk_data_threshold=16, bulk_data_element_handler=lambda e: "http://127.0.0.1/bulk/1")
    except Exception:
        continue
    stem = name.rsplit(".", 1)[0]
    put("dicom_json", stem + ".json", json.dumps(inline).encode())
    put("dicom_json", stem + "_search.json", json.dumps([inline, uri]).encode())

# multipart/related answers: the first byte picks the piece size, the first line is the Content-Type.
parts = [(pydicom_files / n).read_bytes() for n in ("CT_small.dcm", "MR_small_RLE.dcm", "rtstruct.dcm", "no_meta.dcm")
         if (pydicom_files / n).exists()]


def multipart(boundary, bodies, header='multipart/related; type="application/dicom"; boundary={}', piece=b"\x07"):
    text = piece + header.format(boundary).encode() + b"\n"
    text += b"preamble\r\n"
    for body in bodies:
        text += b"--" + boundary.encode() + b"\r\nContent-Type: application/dicom\r\n\r\n" + body + b"\r\n"
    return text + b"--" + boundary.encode() + b"--\r\n"


put("multipart", "one_part", multipart("XyZ", parts[:1]))
put("multipart", "three_parts", multipart("0123456789abcdef", parts[:3], piece=b"\xff"))
put("multipart", "quoted_boundary", multipart("q b", parts[2:4], header='multipart/related; boundary="{}"', piece=b"\x00"))
put("multipart", "empty", multipart("E", []))

# Location texts.
locations = [
    "/data/ct/slice1.dcm", "file:///data/ct?recursive=1&ignoreNonDicom=0", "file:/data/DICOMDIR#1.2.3",
    "relative/folder?1.2.3.4", "pacs://PACS@127.0.0.1:11112/?study=1.2.3&series=4.5.6",
    "http://user:secret@127.0.0.1:8042/dicom-web/studies/1.2.3/series/4.5.6?access_token=abc#7.8.9",
    "https://[::1]:443/dicom-web?study=1.2", "/a/b##/c/d##pacs://X@127.0.0.1:1/?series=9", "file://host/path%20with%20space",
    "http://127.0.0.1/dicom-web/studies", "C:\\data\\image.dcm",
]
for i, text in enumerate(locations):
    put("location", "location_%02d" % i, text.encode())

# JPEG 2000: the codestreams of the test files, and small ones made with OpenJPEG in many coding modes.
for path in dicom_files(limit=1 << 20):
    ds = read(path)
    if ds is None or "PixelData" not in ds or not hasattr(ds, "file_meta"):
        continue
    syntax = str(getattr(ds.file_meta, "TransferSyntaxUID", ""))
    if syntax not in ("1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91"):
        continue
    try:
        frames = int(getattr(ds, "NumberOfFrames", 1) or 1)
        frame = next(generate_pixel_data_frame(ds.PixelData, frames))
    except Exception:
        continue
    if len(frame) <= MAX_SEED:
        put("jp2k_codestream", flat(path) + ".j2k", frame)

with tempfile.TemporaryDirectory() as scratch:
    scratch = pathlib.Path(scratch)

    def image(name, width, height, maxval, channels):
        magic = b"P5" if channels == 1 else b"P6"
        pixels = bytearray()
        for y in range(height):
            for x in range(width):
                for c in range(channels):
                    v = (x * 7 + y * 13 + c * 50) % (maxval + 1)
                    pixels += bytes([v >> 8, v & 0xFF]) if maxval > 255 else bytes([v])
        path = scratch / name
        path.write_bytes(magic + b"\n%d %d\n%d\n" % (width, height, maxval) + bytes(pixels))
        return path

    sources = {"gray8": image("gray8.pgm", 16, 16, 255, 1), "gray12": image("gray12.pgm", 17, 9, 4095, 1),
               "rgb8": image("rgb8.ppm", 12, 12, 255, 3)}
    modes = {"lossless": [], "lossy": ["-r", "20"], "irreversible": ["-I", "-r", "10"], "tiles": ["-t", "8,8"],
             "rpcl": ["-p", "RPCL", "-n", "2"], "markers": ["-SOP", "-EPH", "-PLT", "-TLM"], "precincts": ["-c", "[16,16]", "-b", "8,8"]}
    for source_name, source in sources.items():
        for mode_name, args in modes.items():
            for extension in ("j2k", "jp2"):
                if extension == "jp2" and mode_name not in ("lossless", "lossy"):
                    continue
                target = scratch / f"{source_name}_{mode_name}.{extension}"
                done = subprocess.run(["opj_compress", "-i", str(source), "-o", str(target), "-n", "3", *args] if "-n" not in args else ["opj_compress", "-i", str(source), "-o", str(target), *args],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if done.returncode == 0 and target.exists():
                    put("jp2k_codestream", target.name, target.read_bytes())

for target in sorted(os.listdir(out)):
    print("seeds: %-16s %d inputs" % (target, len(os.listdir(out / target))))
