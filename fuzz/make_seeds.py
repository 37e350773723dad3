#!/usr/bin/python3
"""Seed corpora for the fuzz targets, made from the test data that the tests already use (pydicom's and
nibabel's files) and from small codestreams made here with OpenJPEG's encoder. Usage: make_seeds.py TESTDATA OUT"""
import copy
import io
import json
import os
import pathlib
import struct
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

# JPEG frames of the test files for the walk of their scans, whole (first byte 0) and in two fragments (1).
for path in dicom_files(limit=1 << 20):
    ds = read(path)
    if ds is None or "PixelData" not in ds or not hasattr(ds, "file_meta"):
        continue
    syntax = str(getattr(ds.file_meta, "TransferSyntaxUID", ""))
    if syntax not in ("1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.55",
                      "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70"):
        continue
    try:
        frames = int(getattr(ds, "NumberOfFrames", 1) or 1)
        frame = next(generate_pixel_data_frame(ds.PixelData, frames))
    except Exception:
        continue
    if len(frame) <= MAX_SEED:
        put("jpeg_scans", flat(path) + "_whole", b"\x00" + frame)
        put("jpeg_scans", flat(path) + "_split", b"\x01" + frame)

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


# Headers that claim far more structure than their bytes hold: the reading that judges lossiness must finish in
# steps bounded by the bytes.
def crafted_codestream(x0=0, y0=0, x1=64, y1=64, tile=(64, 64), sub=(1, 1), progression=0, layers=1, levels=5,
                       block=4, precincts=(), tile_data=b""):
    out = b"\xff\x4f"
    out += struct.pack(">HHHIIIIIIIIHBBB", 0xFF51, 41, 0, x1, y1, x0, y0, tile[0], tile[1], x0, y0, 1, 11, *sub)
    out += struct.pack(">HHBBHBBBBBB", 0xFF52, 12 + len(precincts), 1 if precincts else 0, progression, layers, 0,
                       levels, block, block, 0, 1) + bytes(precincts)
    bands = 3 * levels + 1
    out += struct.pack(">HHB", 0xFF5C, 3 + bands, 0x40) + bytes([13 << 3]) * bands
    tiles = ((x1 - x0 + tile[0] - 1) // tile[0]) * ((y1 - y0 + tile[1] - 1) // tile[1])
    for t in range(tiles):
        out += struct.pack(">HHHIBBH", 0xFF90, 10, t, 14 + len(tile_data), 0, 1, 0xFF93) + tile_data
    return out + b"\xff\xd9"



crafted = {
    "empty_tiles_many_layers": crafted_codestream(1, 1, 65, 65, (1, 1), (255, 255), layers=65535, levels=32),
    "tiny_precincts_large_image": crafted_codestream(0, 0, 2048, 2048, (2048, 2048), precincts=(0x11,) * 6, block=0,
                                                     tile_data=bytes(64)),
    "many_blocks_every_layer": crafted_codestream(0, 0, 2048, 2048, (2048, 2048), layers=65535, block=0,
                                                  tile_data=b"\x80" * 4096),
    "positions_beyond_precincts": crafted_codestream(0, 0, 4096, 4096, (4096, 4096), progression=2, levels=2,
                                                     precincts=(0xFF, 0xF1, 0x1F), tile_data=bytes(4096)),
}
# A second image size of more components than the first.
small = crafted_codestream(tile_data=bytes(16))
second = bytearray(small[2:45])
second[3], second[39] = 47, 3
crafted["two_image_sizes"] = small[:45] + bytes(second) + bytes([11, 1, 1, 11, 1, 1]) + small[45:]
for name, data in crafted.items():
    put("jp2k_codestream", "crafted_%s.j2k" % name, data)


# Headers of 50 KB and more that a reading which copies what they set into every component or tile would take
# gigabytes over: one quantisation exponent per byte of a long main QCD, read by tiles of one pixel whose
# tile-parts carry a comment each or a QCC of their own, and thousands of components coded in 32 levels.
def big_header(width, height, exponents, tile_segment=b"", components=1, levels=5):
    out = b"\xff\x4f" + struct.pack(">HHHIIIIIIIIH", 0xFF51, 38 + 3 * components, 0, width, height, 0, 0, 1, 1, 0, 0,
                                      components) + bytes([7, 1, 1]) * components
    out += struct.pack(">HHBBHBBBBBB", 0xFF52, 12, 0, 0, 1, 0, levels, 4, 4, 0, 1)
    out += struct.pack(">HHB", 0xFF5C, 3 + exponents, 0x40) + bytes([9 << 3]) * exponents
    for t in range(width * height):
        out += struct.pack(">HHHIBB", 0xFF90, 10, t, 14 + len(tile_segment), 0, 1) + tile_segment + b"\xff\x93"
    return out + b"\xff\xd9"


comment = struct.pack(">HHH", 0xFF64, 4, 1)
own_quantisation = struct.pack(">HHBB", 0xFF5D, 5, 0, 0x40) + bytes([9 << 3])
big_headers = {
    "long_qcd_commented_tiles": big_header(60, 40, 60000, comment),
    "long_qcd_tiles_of_own_quantisation": big_header(60, 40, 60000, own_quantisation),
    "many_components_many_levels": big_header(4, 4, 48000, components=2048, levels=32),
}
for name, data in big_headers.items():
    put("jp2k_codestream", "crafted_%s.j2k" % name, data)

# Small images that select the reading features a plain file never reaches: LUT sequences, overlays, real-world
# values and SUV, colour models, the vendor and NM objects, a sequence stored as UN. The file road and the
# dataset road both get them, and the dataset road's other seeds go to the file road too.
import struct

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

ROWS = COLUMNS = 8


def base_image(sop_class="1.2.840.10008.5.1.4.1.1.2", modality="CT", samples=1, bits=16, photometric="MONOCHROME2",
               frames=1, signed=0):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = sop_class
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid(entropy_srcs=[sop_class, modality, photometric, str(frames)])
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = "1.2.826.0.1.3680043.8.498.1"
    ds.SeriesInstanceUID = "1.2.826.0.1.3680043.8.498.1.1"
    ds.FrameOfReferenceUID = "1.2.826.0.1.3680043.8.498.1.2"
    ds.Modality = modality
    ds.PatientName = "Seed^Fuzz"
    ds.PatientID = "SEED"
    ds.StudyDate = "20240101"
    ds.SeriesTime = "120000"
    ds.InstanceNumber = 1
    ds.ImagePositionPatient = [0, 0, 0]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.PixelSpacing = [1, 1]
    ds.SliceThickness = 1
    ds.Rows = ROWS
    ds.Columns = COLUMNS
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = photometric
    if samples > 1:
        ds.PlanarConfiguration = 0
    ds.BitsAllocated = bits
    ds.BitsStored = bits if bits == 8 else 12
    ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = signed
    if frames > 1:
        ds.NumberOfFrames = frames
    count = ROWS * COLUMNS * samples * frames
    if bits == 8:
        ds.PixelData = bytes((i * 37) & 0xFF for i in range(count))
    else:
        ds.PixelData = b"".join(struct.pack("<H", (i * 97) & 0x0FFF) for i in range(count))
    return ds


def encoded(ds):
    buffer = io.BytesIO()
    ds.save_as(buffer, write_like_original=False)
    return buffer.getvalue()


def multi_frame_seg(kind, zs, rows=8, columns=8, bits=8, background=False, spacing=None, rle=False, segments=2,
                    segment_of=lambda i: 1 + i % 2):
    """A multi-frame Segmentation whose frames lie at `zs` (texts, as written): the geometry every load places on
    one grid of slices and bounds before it allocates the label volume."""
    from pydicom.encaps import encapsulate
    from pydicom.uid import RLELossless
    label_map = kind == "LABELMAP"
    sop = "1.2.840.10008.5.1.4.1.1.66.7" if label_map else "1.2.840.10008.5.1.4.1.1.66.4"
    ds = base_image(sop_class=sop, modality="SEG", bits=8, frames=len(zs))
    # A Segmentation keeps its geometry in the functional groups only.
    for keyword in ("ImagePositionPatient", "ImageOrientationPatient", "PixelSpacing", "SliceThickness", "PixelData"):
        delattr(ds, keyword)
    if rle:
        ds.file_meta.TransferSyntaxUID = RLELossless
    ds.ContentLabel = "SEED"
    ds.SegmentationType = kind
    ds.Rows = rows
    ds.Columns = columns
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.PixelRepresentation = 0
    ds.BitsAllocated = ds.BitsStored = bits if label_map else 1
    ds.HighBit = ds.BitsStored - 1
    items = []
    for number in range(0 if background else 1, segments + 1):
        item = Dataset()
        item.SegmentNumber = number
        item.SegmentLabel = "Segment %d" % number
        item.SegmentAlgorithmType = "MANUAL"
        for keyword, code in (("SegmentedPropertyCategoryCodeSequence", "91723000"),
                              ("SegmentedPropertyTypeCodeSequence", "10200004")):
            concept = Dataset()
            concept.CodeValue = code
            concept.CodingSchemeDesignator = "SCT"
            concept.CodeMeaning = "Seed"
            setattr(item, keyword, Sequence([concept]))
        items.append(item)
    ds.SegmentSequence = Sequence(items)
    measures = Dataset()
    measures.PixelSpacing = ["0.5", "0.5"]
    measures.SliceThickness = "1"
    if spacing:
        measures.SpacingBetweenSlices = spacing
    orientation = Dataset()
    orientation.ImageOrientationPatient = ["1", "0", "0", "0", "1", "0"]
    shared = Dataset()
    shared.PixelMeasuresSequence = Sequence([measures])
    shared.PlaneOrientationSequence = Sequence([orientation])
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    groups = []
    for i, z in enumerate(zs):
        group = Dataset()
        position = Dataset()
        position.ImagePositionPatient = ["-10", "20", z]
        group.PlanePositionSequence = Sequence([position])
        if not label_map:
            identification = Dataset()
            identification.ReferencedSegmentNumber = segment_of(i)
            group.SegmentIdentificationSequence = Sequence([identification])
        groups.append(group)
    ds.PerFrameFunctionalGroupsSequence = Sequence(groups)
    ds.NumberOfFrames = len(zs)
    plane = rows * columns
    if label_map:
        frames = [bytes((i + j) % (segments + 1) for j in range(plane)) for i in range(len(zs))]
        if bits == 16:
            ds.PixelData = b"".join(struct.pack("<%dH" % plane, *frame) for frame in frames)
        elif rle:
            # Each frame one RLE segment of literal runs of up to 128 bytes.
            def rle_frame(frame):
                out = struct.pack("<16L", 1, 64, *([0] * 14))
                for start in range(0, len(frame), 128):
                    run = frame[start:start + 128]
                    out += bytes([len(run) - 1]) + run
                return out + b"\x00" * (len(out) % 2)
            ds.PixelData = encapsulate([rle_frame(frame) for frame in frames])
        else:
            ds.PixelData = b"".join(frames)
    else:
        bits_set = bytes((0x5A if (i + j) % 3 else 0xFF) for i in range(len(zs)) for j in range(plane // 8))
        ds.PixelData = bits_set
    buffer = io.BytesIO()
    ds.save_as(buffer, write_like_original=False)
    return buffer.getvalue()


# Multi-frame Segmentations that reach the grid of slices and the bound of the label volume: long stacks whose
# positions were written with two decimals (steps of 0.62 and 0.63), sparse frames far apart, a stated spacing,
# label maps with the background as Segment Number 0 in 8 and 16 bits and RLE, and frames far enough apart for
# the bound to refuse them.
put("segmentation", "seg_rounded_long.dcm",
    multi_frame_seg("BINARY", ["%.2f" % (-50 + 0.625 * i) for i in range(120)], rows=4, columns=4, segments=1,
                    segment_of=lambda i: 1))
put("segmentation", "seg_sparse_far.dcm", multi_frame_seg("BINARY", ["-99.48", "-99.48", "103.02", "103.02",
                                                                     "104.27", "104.27", "105.52", "105.52"]))
put("segmentation", "seg_stated_spacing.dcm",
    multi_frame_seg("BINARY", ["0", "2.5", "3.75", "10"], spacing="1.25", segments=1, segment_of=lambda i: 1))
put("segmentation", "seg_steps_of_two_and_three.dcm", multi_frame_seg("BINARY", ["0", "2.5", "6.25"]))
put("segmentation", "labelmap_background.dcm",
    multi_frame_seg("LABELMAP", ["%.2f" % (0.625 * i) for i in (0, 1, 2, 5, 6, 40)], background=True))
put("segmentation", "labelmap_16_bits.dcm", multi_frame_seg("LABELMAP", ["0", "1.5", "3"], bits=16))
put("segmentation", "labelmap_rle.dcm", multi_frame_seg("LABELMAP", ["0", "1", "2"], rle=True, background=True))
put("segmentation", "labelmap_rle_far_apart.dcm",
    multi_frame_seg("LABELMAP", ["0", "100000"], rows=64, columns=64, spacing="1", rle=True))


def lut_item(entries, first, bits, values, explanation=None):
    item = Dataset()
    item.LUTDescriptor = [entries, first, bits]
    if explanation:
        item.LUTExplanation = explanation
    item.add_new(0x00283006, "OW", b"".join(struct.pack("<H", v & 0xFFFF) for v in values))
    return item


features = {}

ds = base_image()
item = lut_item(4096, 0, 16, [i * 2 for i in range(4096)])
item.ModalityLUTType = "HU"
ds.ModalityLUTSequence = Sequence([item])
features["modality_lut_sequence"] = encoded(ds)

ds = base_image()
ds.WindowCenter = [40, 400]
ds.WindowWidth = [400, 2000]
ds.WindowCenterWidthExplanation = ["SOFT", "BONE"]
ds.VOILUTFunction = "SIGMOID"
ds.VOILUTSequence = Sequence([lut_item(256, 0, 12, [i * 16 for i in range(256)], "LUT")])
features["voi_lut"] = encoded(ds)

for frames in (1, 3):
    ds = base_image(frames=frames)
    ds.add_new(0x60000010, "US", ROWS)
    ds.add_new(0x60000011, "US", COLUMNS)
    ds.add_new(0x60000040, "CS", "G")
    ds.add_new(0x60000050, "SS", [1, 1])
    ds.add_new(0x60000100, "US", 1)
    ds.add_new(0x60000102, "US", 0)
    if frames > 1:
        ds.add_new(0x60000015, "IS", frames)
        ds.add_new(0x60000051, "US", 1)
    ds.add_new(0x60003000, "OW", bytes((0x55 if i % 2 else 0x0F) for i in range(ROWS * COLUMNS * frames // 8)))
    ds.add_new(0x601E0010, "US", ROWS)
    ds.add_new(0x601E0011, "US", COLUMNS)
    ds.add_new(0x601E0040, "CS", "R")
    ds.add_new(0x601E0050, "SS", [1, 1])
    ds.add_new(0x601E0100, "US", 1)
    ds.add_new(0x601E0102, "US", 0)
    ds.add_new(0x601E3000, "OW", bytes(ROWS * COLUMNS // 8))
    features["overlay_%d_frames" % frames] = encoded(ds)

ds = base_image(sop_class="1.2.840.10008.5.1.4.1.1.4", modality="MR")
mapping = Dataset()
mapping.RealWorldValueFirstValueMapped = 0
mapping.RealWorldValueLastValueMapped = 4095
mapping.RealWorldValueSlope = 0.5
mapping.RealWorldValueIntercept = -10
mapping.LUTLabel = "ADC"
mapping.LUTExplanation = "apparent diffusion"
unit = Dataset()
unit.CodeValue = "um2/s"
unit.CodingSchemeDesignator = "UCUM"
unit.CodeMeaning = "um2/s"
mapping.MeasurementUnitsCodeSequence = Sequence([unit])
lut_mapping = Dataset()
lut_mapping.RealWorldValueFirstValueMapped = 0
lut_mapping.RealWorldValueLastValueMapped = 3
lut_mapping.RealWorldValueLUTData = [0.0, 1.5, 3.0, 4.5]
lut_mapping.LUTLabel = "LUT"
ds.RealWorldValueMappingSequence = Sequence([mapping, lut_mapping])
features["real_world_values"] = encoded(ds)

for units, decay in (("BQML", "START"), ("CNTS", "ADMIN")):
    ds = base_image(sop_class="1.2.840.10008.5.1.4.1.1.128", modality="PT")
    ds.Units = units
    ds.DecayCorrection = decay
    ds.CorrectedImage = ["ATTN", "DECY"]
    ds.PatientWeight = 72.5
    ds.PatientSize = 1.8
    ds.PatientSex = "F"
    ds.AcquisitionTime = "121500"
    ds.RescaleSlope = 2.5
    ds.RescaleIntercept = 0
    drug = Dataset()
    drug.RadiopharmaceuticalStartTime = "235900"
    drug.RadiopharmaceuticalStartDateTime = "20231231235900"
    drug.RadionuclideTotalDose = 370000000
    drug.RadionuclideHalfLife = 6586.2
    ds.RadiopharmaceuticalInformationSequence = Sequence([drug])
    features["suv_%s" % units.lower()] = encoded(ds)

for photometric in ("YBR_FULL", "YBR_FULL_422", "RGB"):
    ds = base_image(sop_class="1.2.840.10008.5.1.4.1.1.7", modality="OT", samples=3, bits=8, photometric=photometric)
    if photometric == "YBR_FULL_422":
        ds.PixelData = ds.PixelData[: ROWS * COLUMNS * 2]
    features["colour_" + photometric.lower()] = encoded(ds)

for bits, packed in ((8, True), (8, False), (16, False)):
    ds = base_image(sop_class="1.2.840.10008.5.1.4.1.1.7", modality="OT", bits=8, photometric="PALETTE COLOR")
    entries = 256
    for colour, tag in (("Red", 0x00281201), ("Green", 0x00281202), ("Blue", 0x00281203)):
        setattr(ds, colour + "PaletteColorLookupTableDescriptor", [entries, 0, bits])
        if packed:
            data = bytes((i + len(colour)) & 0xFF for i in range(entries))
        else:
            data = b"".join(struct.pack("<H", ((i * 257) if bits == 16 else i) & 0xFFFF) for i in range(entries))
        ds.add_new(tag, "OW", data)
    features["palette_%d%s" % (bits, "_packed" if packed else "")] = encoded(ds)

# Segmented palettes, in words and in bytes: discrete, linear and indirect segments, the last copying the linear
# one, so that the expansion of each kind is a step away for the fuzzer.
for bits in (16, 8):
    ds = base_image(sop_class="1.2.840.10008.5.1.4.1.1.7", modality="OT", bits=8, photometric="PALETTE COLOR")
    top = 65535 if bits == 16 else 255
    # 1 discrete value, 127 linear to the top, 1 discrete, then 127 again by copying the linear segment (at unit 3)
    units = [0, 1, 0, 1, 127, top, 0, 1, 0, 2, 1, 3 * (bits // 8), 0]
    for colour, tag in (("Red", 0x00281221), ("Green", 0x00281222), ("Blue", 0x00281223)):
        setattr(ds, colour + "PaletteColorLookupTableDescriptor", [256, 0, bits])
        if bits == 16:
            data = struct.pack("<%dH" % len(units), *units)
        else:
            data = bytes(units) + b"\x00" * (len(units) % 2)
        ds.add_new(tag, "OW", data)
    features["palette_segmented_%d" % bits] = encoded(ds)

# A Modality LUT Sequence item without a table.
ds = base_image()
item = Dataset()
item.LUTDescriptor = []
item.ModalityLUTType = "HU"
ds.ModalityLUTSequence = Sequence([item])
features["modality_lut_empty_item"] = encoded(ds)

ds = base_image(sop_class="1.2.840.10008.5.1.4.1.1.20", modality="NM", frames=4)
del ds.ImagePositionPatient
del ds.ImageOrientationPatient
ds.ImageType = ["ORIGINAL", "PRIMARY", "RECON TOMO", "EMISSION"]
ds.FrameIncrementPointer = [0x00540080]
ds.SliceVector = [1, 2, 3, 4]
ds.NumberOfSlices = 4
ds.SpacingBetweenSlices = 2
detector = Dataset()
detector.ImagePositionPatient = [-4, -4, 0]
detector.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
ds.DetectorInformationSequence = Sequence([detector])
features["nm_tomo"] = encoded(ds)

ds = base_image(sop_class="1.2.840.10008.5.1.4.1.1.4", modality="MR")
ds.ManufacturerModelName = "SIGNA EXCITE"
ds.TriggerTime = 125
ds.add_new(0x00190010, "LO", "GEMS_ACQU_01")
ds.add_new(0x001910D7, "SS", 2)
features["vendor_grouped_mr"] = encoded(ds)

ds = base_image(sop_class="1.2.840.113543.6.6.1.3.10002", modality="US", bits=8, frames=4)
ds.add_new(0x30010010, "LO", "PRIVATE")
ds.add_new(0x30011001, "UL", 2)
ds.add_new(0x30011002, "US", 3)
ds.add_new(0x30011003, "FD", 0.1)
ds.PhysicalUnitsXDirection = 3
ds.PhysicalUnitsYDirection = 3
ds.PhysicalDeltaX = 0.05
ds.PhysicalDeltaY = 0.05
ds.FrameTime = 40
features["vendor_volumes_us"] = encoded(ds)


# A sequence stored as UN of undefined length, its items in implicit little endian, as some converters write
# it: the parse with the toolkit's UN conversion, and the retry without it.
def implicit(group, element, value):
    return struct.pack("<HHI", group, element, len(value)) + value


ds = base_image()
plain = encoded(ds)
pixels_at = plain.rfind(b"\xe0\x7f\x10\x00")
lut = implicit(0x0028, 0x3002, struct.pack("<HHH", 16, 0, 16)) + implicit(0x0028, 0x3004, b"HU") + \
    implicit(0x0028, 0x3006, b"".join(struct.pack("<H", i) for i in range(16)))
sequence = struct.pack("<HH", 0x0028, 0x3000) + b"UN\x00\x00" + b"\xff\xff\xff\xff" + \
    struct.pack("<HHI", 0xFFFE, 0xE000, 0xFFFFFFFF) + lut + struct.pack("<HHI", 0xFFFE, 0xE00D, 0) + \
    struct.pack("<HHI", 0xFFFE, 0xE0DD, 0)
if pixels_at > 0:
    features["sequence_as_un"] = plain[:pixels_at] + sequence + plain[pixels_at:]

for name, data in features.items():
    put("dataset_loader", "feature_" + name + ".dcm", data)
    put("file_location", "feature_" + name + ".dcm", data)
    put("pseudonymise", "feature_" + name + ".dcm", b"\x01" + data)

# Small multi-frame JPEG 2000 files, decoded frame by frame.
with tempfile.TemporaryDirectory() as scratch:
    scratch = pathlib.Path(scratch)
    frames = []
    for f in range(3):
        source = scratch / ("f%d.pgm" % f)
        source.write_bytes(b"P5\n8 8\n255\n" + bytes((x * 9 + f * 40) & 0xFF for x in range(64)))
        target = scratch / ("f%d.j2k" % f)
        if subprocess.run(["opj_compress", "-i", str(source), "-o", str(target), "-n", "2"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            frames.append(target.read_bytes())
    if len(frames) == 3:
        from pydicom.encaps import encapsulate
        ds = base_image(sop_class="1.2.840.10008.5.1.4.1.1.7.2", modality="OT", bits=8, frames=3)
        ds.file_meta.TransferSyntaxUID = "1.2.840.10008.1.2.4.90"
        ds.PixelData = encapsulate(frames)
        ds["PixelData"].is_undefined_length = True
        ds["PixelData"].VR = "OB"
        try:
            data = encoded(ds)
            put("dataset_loader", "multiframe_jpeg2000.dcm", data)
            put("file_location", "multiframe_jpeg2000.dcm", data)
        except Exception:
            pass

# The big headers above in files of the frame they describe: the load's check reaches the reading before any
# decoder sees them.
from pydicom.encaps import encapsulate
for name in ("long_qcd_commented_tiles", "long_qcd_tiles_of_own_quantisation"):
    ds = base_image(sop_class="1.2.840.10008.5.1.4.1.1.7", modality="OT", bits=8)
    ds.Rows, ds.Columns = 40, 60
    ds.file_meta.TransferSyntaxUID = "1.2.840.10008.1.2.4.90"
    ds.PixelData = encapsulate([big_headers[name]])
    ds["PixelData"].is_undefined_length = True
    ds["PixelData"].VR = "OB"
    try:
        put("dataset_loader", "jpeg2000_%s.dcm" % name, encoded(ds))
    except Exception as error:
        print("seeds: %s: %s" % (name, error))

for path in dicom_files():
    put("file_location", flat(path), path.read_bytes())
    put("pseudonymise", flat(path), b"\x03" + path.read_bytes())

# A PACS's answers: a C-FIND with pending matches and a final status, one that fails after its matches, and
# C-MOVEs whose counts do and do not add up.
def answer(status, identifier=b"", remaining=0, completed=0, failed=0, warning=0):
    return struct.pack("<HHHHHH", status, remaining, completed, failed, warning, len(identifier)) + identifier


match = Dataset()
match.is_little_endian = True
match.is_implicit_VR = True
match.QueryRetrieveLevel = "STUDY"
match.StudyInstanceUID = "1.2.3"
match.SeriesInstanceUID = "1.2.3.4"
match.SOPInstanceUID = "1.2.3.4.5"
match.SpecificCharacterSet = "ISO_IR 100"
match.PatientName = "M\xfcller^Hans"
from pydicom.filebase import DicomBytesIO
buffer = DicomBytesIO()
buffer.is_little_endian = True
buffer.is_implicit_VR = True
pydicom.filewriter.write_dataset(buffer, match)
match_bytes = buffer.getvalue()
put("pacs_answer", "find_two_matches", b"\x00" + answer(0xFF00, match_bytes) + answer(0xFF01, match_bytes) + answer(0))
put("pacs_answer", "find_fails_after_matches", b"\x00" + answer(0xFF00, match_bytes) + answer(0xA700))
put("pacs_answer", "find_cancelled", b"\x00" + answer(0xFF00, match_bytes) + answer(0xFE00))
put("pacs_answer", "move_pending_then_done", b"\x01" + answer(0xFF00, remaining=2, completed=1) + answer(0, completed=3))
put("pacs_answer", "move_warning_with_failures", b"\x01" + answer(0xB000, completed=2, failed=1, warning=1))
put("pacs_answer", "move_refused", b"\x01" + answer(0xA801))

# A DICOMweb server's answers, status line and headers included; the first byte picks the request.
search = json.dumps([match_json for match_json in [
    {"0020000D": {"vr": "UI", "Value": ["1.2.3"]}, "0020000E": {"vr": "UI", "Value": ["1.2.3.4"]},
     "00080018": {"vr": "UI", "Value": ["1.2.3.4.5"]}, "00100010": {"vr": "PN", "Value": [{"Alphabetic": "Seed^Fuzz"}]},
     "00081190": {"vr": "UR", "Value": ["http://127.0.0.1/dicom-web/studies/1.2.3"]}}]]).encode()


def http(status, headers, body):
    head = "HTTP/1.1 %s\r\n" % status + "".join("%s: %s\r\n" % h for h in headers)
    return head.encode() + b"\r\n" + body


import gzip
for request in (0, 1, 2, 6):
    put("http_answer", "search_%d" % request, bytes([request]) + http("200 OK", [
        ("Content-Type", "application/dicom+json"), ("Content-Length", str(len(search)))], search))
put("http_answer", "search_gzip", b"\x02" + http("200 OK", [
    ("Content-Type", "application/dicom+json"), ("Content-Encoding", "gzip")], gzip.compress(search)))
put("http_answer", "search_chunked", b"\x00" + http("200 OK", [
    ("Content-Type", "application/dicom+json"), ("Transfer-Encoding", "chunked")],
    b"%x\r\n" % len(search) + search + b"\r\n0\r\n\r\n"))
put("http_answer", "no_content", b"\x00" + http("204 No Content", [], b""))
put("http_answer", "unauthorised", b"\x01" + http("401 Unauthorized", [("WWW-Authenticate", 'Bearer realm="x"')], b""))
put("http_answer", "redirect_home", b"\x00" + http("302 Found", [("Location", "/dicom-web/studies?x=1")], b""))
body = b""
for part in parts[:2]:
    body += b"--B0UND\r\nContent-Type: application/dicom\r\n\r\n" + part + b"\r\n"
body += b"--B0UND--\r\n"
put("http_answer", "retrieval", b"\x03" + http("200 OK", [
    ("Content-Type", 'multipart/related; type="application/dicom"; boundary=B0UND')], body))
put("http_answer", "retrieval_gzip", b"\x03" + http("200 OK", [
    ("Content-Type", 'multipart/related; type="application/dicom"; boundary=B0UND'),
    ("Content-Encoding", "gzip")], gzip.compress(body)))

# Two copies of one instance for the storage SCP's arrivals (a 4-byte length, then the first copy and the
# second): the same copy twice, the same content in other encodings, with group lengths in nested items or
# without, and copies that differ in a pixel or in a nested value.
def pair(first, second):
    return struct.pack("<I", len(first)) + first + second


def with_group_lengths(data, syntax_option):
    """The file rewritten by the toolkit's converter with a group length in every group at every depth."""
    with tempfile.TemporaryDirectory() as scratch:
        source = pathlib.Path(scratch) / "in.dcm"
        target = pathlib.Path(scratch) / "out.dcm"
        source.write_bytes(data)
        subprocess.run(["dcmconv", "+g", syntax_option, str(source), str(target)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return target.read_bytes()


def arrival_copy(syntax="1.2.840.10008.1.2.1", group_lengths=False, pixel=None, code="121311"):
    ds = base_image()
    ds.file_meta.TransferSyntaxUID = syntax
    ds.is_implicit_VR = syntax == "1.2.840.10008.1.2"
    ds.is_little_endian = syntax != "1.2.840.10008.1.2.2"
    reference = Dataset()
    reference.ReferencedSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    reference.ReferencedSOPInstanceUID = "1.2.826.0.1.3680043.8.498.2"
    purpose = Dataset()
    purpose.CodeValue = code
    purpose.CodingSchemeDesignator = "DCM"
    reference.PurposeOfReferenceCodeSequence = Sequence([purpose])
    ds.ReferencedImageSequence = Sequence([reference])
    if pixel is not None:
        data = bytearray(ds.PixelData)
        data[0] ^= pixel
        ds.PixelData = bytes(data)
    buffer = io.BytesIO()
    ds.save_as(buffer, write_like_original=False)
    if group_lengths:
        # Their values depend on the encoding.
        return with_group_lengths(buffer.getvalue(), "+ti" if ds.is_implicit_VR else "+te")
    return buffer.getvalue()


try:
    plain_copy = arrival_copy()
    put("instance_arrivals", "same_twice", pair(plain_copy, plain_copy))
    put("instance_arrivals", "same_bytes_by_length", struct.pack("<I", 0xFFFFFFFF) + plain_copy)
    put("instance_arrivals", "implicit_and_explicit", pair(arrival_copy("1.2.840.10008.1.2"), plain_copy))
    put("instance_arrivals", "big_endian_and_explicit", pair(arrival_copy("1.2.840.10008.1.2.2"), plain_copy))
    put("instance_arrivals", "group_lengths_nested", pair(arrival_copy(group_lengths=True), plain_copy))
    put("instance_arrivals", "group_lengths_implicit_explicit",
        pair(arrival_copy("1.2.840.10008.1.2", group_lengths=True), arrival_copy(group_lengths=True)))
    put("instance_arrivals", "other_pixel", pair(plain_copy, arrival_copy(pixel=1)))
    put("instance_arrivals", "other_nested_value", pair(plain_copy, arrival_copy(code="121312")))
except Exception as error:
    print("seeds: instance_arrivals: %s" % error)
multiframe = out / "dataset_loader" / "multiframe_jpeg2000.dcm"
if multiframe.exists():
    put("instance_arrivals", "jpeg2000_twice", pair(multiframe.read_bytes(), multiframe.read_bytes()))

# Attributes given as text: the forms of each value representation, valid and not, at the top level and in
# sequence items (times with second 60 and fractions, date-times with offsets, days that no calendar has).
extra_tags = {
    "times": ["AcquisitionTime=235960.123456", "StudyTime=0700", "SeriesTime=24", "ContentTime=12:30:00",
              "AcquisitionTime=1230.", "StudyTime=123060.1234567"],
    "date_times": ["AcquisitionDateTime=20240229120000.5+0000", "AcquisitionDateTime=20230229",
                   "AcquisitionDateTime=2024-0000", "AcquisitionDateTime=19991231235960.000001+1400",
                   "AcquisitionDateTime=20240101120000&0100"],
    "dates": ["StudyDate=20240229", "StudyDate=20230229", "PatientBirthDate=1900.01.01", "SeriesDate=99999999"],
    "numbers": ["SliceThickness=1e308", "SliceThickness=nan", "InstanceNumber=2147483648", "SeriesNumber= -12 ",
                "PatientAge=012Y", "PatientAge=12Y"],
    "text": ["PatientName=Doe^John^^^", "PatientName=A=B=C=D", "Modality=mr", "StudyInstanceUID=1.02.3",
             "0010,0020=ID\\x", "ReferringPhysicianName=" + "x" * 70],
    "items": ["[ReferencedStudySequence]", "ReferencedSOPInstanceUID=1.2.3", "StudyTime=126000",
              "[ReferencedImageSequence]", "AcquisitionDateTime=20240101", "[]", "[]", "StudyTime=1"],
}
for name, lines in extra_tags.items():
    put("extra_tags", name, "\n".join(lines).encode())

# DICOM JSON numbers at and beyond the ranges of the 64-bit and the narrower binary VRs.
binary_values = {
    "uv_sv_limits": {"00720083": {"vr": "UV", "Value": [0, 18446744073709551615]},
                     "00720082": {"vr": "SV", "Value": [-9223372036854775808, 9223372036854775807]}},
    "uv_sv_beyond": {"00720083": {"vr": "UV", "Value": [18446744073709551616, 1.8446744073709552e19, -1]},
                     "00720082": {"vr": "SV", "Value": [-9223372036854775809, 9.3e18, -1e19]}},
    "narrow_beyond": {"00280010": {"vr": "US", "Value": [65536]}, "00186020": {"vr": "SL", "Value": [2147483648.5]},
                      "00189219": {"vr": "SS", "Value": [-32769]}, "00089459": {"vr": "FL", "Value": [1e39]}},
}
for name, obj in binary_values.items():
    text = json.dumps(obj).encode()
    put("dicom_json", name + ".json", text)
    put("dicom_json", name + "_search.json", b"[" + text + b"," + text + b"]")

# RT Structure Sets whose Patient Name holds bytes that its declared character set does not define, NULs and
# control characters, beside text that decodes: every single-byte set and the ISO 2022 escapes into them.
noise = b"\x00\x01\x1b\x1f\x7f"
charset_texts = [
    ("ISO_IR 126", b"\xe1\xe2", b"A\xae" + noise + b"\xd2\xff^B"),
    ("ISO_IR 127", b"\xc7\xc8", b"\xa1" + noise),
    ("ISO_IR 138", b"\xe0\xe1", b"\xbf" + noise),
    ("ISO_IR 109", b"\xe0\xe8", b"\xa5" + noise),
    ("ISO_IR 166", b"\xa1\xa2", b"\xdb" + noise + b"\xff"),
    ("ISO_IR 13", b"\xb1\xb2", b"\xe0\x5c\x7e" + noise),
    ("ISO_IR 100", b"\xe9", noise + b"\x80\x9f"),
    ("ISO 2022 IR 6\\ISO 2022 IR 126", b"\x1b-F\xe1", b"\x1b-F\xae" + noise + b"\x1b$B\x30"),
    ("ISO 2022 IR 6\\ISO 2022 IR 87", b"\x1b$B\x30\x21\x1b(B", b"\x1b$B\x30" + noise + b"\x1b(J\x5c"),
    ("ISO 2022 IR 149", b"\x1b$)C\xb0\xa1", b"\x1b$)C\xb0" + noise),
    ("GB18030", b"\xb0\xa1", b"\x81" + noise),
]
for index, (charset, decodes, undefined) in enumerate(charset_texts):
    ds = copy.deepcopy(rt)
    ds.SpecificCharacterSet = charset
    for tag, vr, value in ((0x00100010, "PN", undefined), (0x00081030, "LO", decodes)):
        value += b" " * (len(value) % 2)
        if tag in ds:
            del ds[tag]
        ds._dict[pydicom.tag.Tag(tag)] = pydicom.dataelem.RawDataElement(
            pydicom.tag.Tag(tag), vr, len(value), value, 0, False, True)
    buffer = io.BytesIO()
    try:
        ds.save_as(buffer, write_like_original=True)
    except Exception:
        continue
    put("rtstruct", "charset_%02d.dcm" % index, buffer.getvalue())

# The JPEG-LS codec: layouts of samples for its round trip (flags, rows - 1, columns - 1, bits - 2, NEAR, frames - 1,
# then the samples), and codestreams that GDCM writes of the test data for its decoding road, also inside whole
# files for the loader.
import random

jls_random = random.Random(14495)
jls_layouts = [
    # flags: 0x02 signed, 0x04 by plane, 0x08 16-bit words, 0x10 three samples, 0x20 near-lossless
    ("grey8_2bits", 0x00, 9, 7, 2, 0, 0), ("grey8_5bits_signed", 0x02, 16, 16, 5, 0, 1),
    ("grey8_8bits_near", 0x20, 13, 11, 8, 3, 0), ("grey16_9bits", 0x08, 8, 12, 9, 0, 2),
    ("grey16_12bits_near", 0x28, 17, 5, 12, 2, 0), ("grey16_16bits_signed", 0x0A, 6, 6, 16, 0, 1),
    ("grey16_3bits_signed_near", 0x2A, 7, 9, 3, 1, 0), ("rgb8", 0x10, 5, 7, 8, 0, 0),
    ("rgb8_by_plane", 0x14, 6, 5, 8, 0, 1), ("rgb16_by_plane_near", 0x3C, 4, 4, 12, 4, 0),
]
for name, flags, rows, columns, bits, near, frames in jls_layouts:
    count = rows * columns * (3 if flags & 0x10 else 1) * (frames + 1) * (2 if flags & 0x08 else 1)
    samples = bytes((x * 7 + (x // 13) * 5 + jls_random.randrange(8)) & 0xFF for x in range(count))
    put("jpegls_codec", name, bytes([flags, rows - 1, columns - 1, bits - 2, near, frames]) + samples)
with tempfile.TemporaryDirectory() as scratch:
    for name in ("CT_small.dcm", "MR_small.dcm", "SC_rgb_small_odd.dcm", "emri_small.dcm", "MR_small_jpeg_ls_lossless.dcm"):
        source = pydicom_files / name
        target = pathlib.Path(scratch) / name
        if "jpeg_ls" in name:
            target = source
        elif subprocess.run(["gdcmconv", "--jpegls", str(source), str(target)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode != 0:
            continue
        if target.stat().st_size <= MAX_SEED and target != source:
            put("dataset_loader", "jpegls_" + name, target.read_bytes())
        ds = read(target)
        if ds is None:
            continue
        frames = int(ds.get("NumberOfFrames", 1) or 1)
        flags = 0x01 | (0x08 if ds.BitsAllocated == 16 else 0) | (0x10 if ds.SamplesPerPixel == 3 else 0)
        for index, frame in enumerate(generate_pixel_data_frame(ds.PixelData, frames)):
            if index < 2 and len(frame) <= MAX_SEED:
                put("jpegls_codec", "codestream_%s_%d" % (name, index), bytes([flags, 0, 0, 0, 0, 0]) + frame)

# The association's gate: command sets, data sets in each syntax, and A-ASSOCIATE-AC shapes, each nested one level
# deeper than the bound in each way into a sequence (the first byte picks the road; see association_gate.cpp).
def gate_nested(depth, shape, big=False):
    def u16(v, b): return struct.pack(">H" if b else "<H", v)
    def u32(v, b): return struct.pack(">I" if b else "<I", v)
    def header(group, element, vr, length, b):
        return u16(group, b) + u16(element, b) + (vr.encode() + b"\0\0" if vr else b"") + u32(length, b)
    undefined = 0xFFFFFFFF
    out, closers = b"", []
    for i in range(depth):
        b = big
        if shape == "fffe":
            out += header(0xFFFE, 0x1234, "", undefined, False); b = False
        elif shape == "length4":
            out += header(0x0040, 0xA730, "", 4, False); b = False
        elif shape == "sequence":
            out += header(0x0040, 0xA730, "", undefined, False); b = False
        elif shape == "private":
            out += header(0x0009, 0x1010, "", undefined, False); b = False
        elif shape == "fffe_sq":
            out += header(0xFFFE, 0x1234, "SQ", undefined, big)
        elif shape == "explicit_sq":
            out += header(0x0040, 0xA730, "SQ", undefined, big)
        else:  # the first level UN or an unknown VR, implicit VR little endian inside
            if i == 0:
                pixels = shape != "unknown_vr"
                out += header(0x7FE0 if pixels else 0x0009, 0x0010 if pixels else 0x1010,
                              "UN" if shape == "pixel_un" else "QQ", undefined, big)
            else:
                out += header(0x0009, 0x1010, "", undefined, False)
            b = False
        out += header(0xFFFE, 0xE000, "", undefined, b)
        closers.append((shape != "length4", b))
    for i in reversed(range(len(closers))):
        delimited, b = closers[i]
        out += header(0xFFFE, 0xE00D, "", 0, b) + (header(0xFFFE, 0xE0DD, "", 0, b) if delimited else b"")
    return out


def gate_item(kind, value):
    return bytes([kind, 0]) + struct.pack(">H", len(value)) + value


def gate_accept(contexts, padding=0):
    body = b"\0\1\0\0" + b"PEER".ljust(16) + b"ORACLE".ljust(16) + bytes(32)
    body += gate_item(0x10, b"1.2.840.10008.3.1.1.1")
    body += b"".join(gate_item(0x55, b"Z" * 40000) for _ in range(padding))
    for kind, ident, result, subs in contexts:
        body += gate_item(kind, bytes([ident, 0, result, 0]) + b"".join(subs))
    body += gate_item(0x50, gate_item(0x51, struct.pack(">I", 16384)) + gate_item(0x52, b"1.2.826.0.1.3680043.2.1143.98"))
    return body


for shape in ("fffe", "length4", "sequence", "private"):
    put("association_gate", "command_" + shape, b"\0" + gate_nested(65, shape))
    put("association_gate", "implicit_" + shape, b"\2" + gate_nested(65, shape))
for shape in ("fffe_sq", "explicit_sq", "pixel_un", "pixel_qq", "unknown_vr"):
    put("association_gate", "explicit_" + shape, b"\1" + gate_nested(65, shape))
    put("association_gate", "big_" + shape, b"\3" + gate_nested(65, shape, True))
put("association_gate", "command_plain", b"\0")
find_model = gate_item(0x30, b"1.2.840.10008.5.1.4.1.2.2.1")
unknown_sub = gate_item(0x55, b"no sub-item the standard knows")
def ts(uid): return gate_item(0x40, uid)
explicit_le, implicit_le, big_e = b"1.2.840.10008.1.2.1", b"1.2.840.10008.1.2", b"1.2.840.10008.1.2.2"
gate_accepts = {
    "abstract_first": ([(0x21, 1, 0, [find_model, ts(implicit_le)])], 0),
    "unknown_first": ([(0x21, 1, 0, [unknown_sub, ts(implicit_le)])], 0),
    "beyond_64k": ([(0x21, 1, 0, [ts(implicit_le)])], 2),
    "same_id_twice": ([(0x21, 1, 0, [ts(explicit_le)]), (0x21, 1, 0, [ts(implicit_le)])], 0),
    "request_type": ([(0x20, 1, 0, [find_model, ts(big_e)])], 0),
    "deflated": ([(0x21, 1, 0, [ts(b"1.2.840.10008.1.2.1.99")])], 0),
    "nul_padded": ([(0x21, 1, 0, [ts(implicit_le + b"\0")])], 0),
}
for name, (contexts, padding) in gate_accepts.items():
    body = gate_accept(contexts, padding)
    for shape in ("sequence", "fffe", "explicit_sq"):
        put("association_gate", "accept_%s_%s" % (name, shape),
            b"\4" + struct.pack(">I", len(body))[1:] + body + gate_nested(65, shape))
# An element of undefined length whose VR bytes name an internal VR of the toolkit ("px" on any element, "ox" on
# Pixel Data), whose one fragment begins with an item tag, before sequences nested a few levels and one level past the
# bound: the toolkit reads it as pixel data and parses what follows. Explicit VR, in either byte order.
def internal_vr_dataset(depth, way, big):
    def u16(v): return struct.pack(">H" if big else "<H", v)
    def u32(v): return struct.pack(">I" if big else "<I", v)
    def tag(group, element): return u16(group) + u16(element)
    def text(group, element, vr, value):
        value = value.encode()
        if len(value) % 2:
            value += b"\0" if vr == "UI" else b" "
        return tag(group, element) + vr.encode() + u16(len(value)) + value
    out = text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2") + text(0x0008, 0x0018, "UI", "1.2.3.4")
    group, element, vr = {"px_private": (0x0009, 0x1010, b"px"), "px_sequence": (0x0008, 0x1115, b"px"),
                          "px_pixels": (0x7FE0, 0x0010, b"px"), "ox_pixels": (0x7FE0, 0x0010, b"ox")}[way]
    out += tag(group, element) + vr + b"\0\0" + u32(0xFFFFFFFF)
    out += tag(0xFFFE, 0xE000) + u32(8) + tag(0xFFFE, 0xE000) + u32(0) + tag(0xFFFE, 0xE0DD) + u32(0)
    for _ in range(depth):
        out += tag(0x0040, 0xA730) + b"SQ\0\0" + u32(0xFFFFFFFF) + tag(0xFFFE, 0xE000) + u32(0xFFFFFFFF)
    out += text(0x0008, 0x0100, "SH", "AB")
    for _ in range(depth):
        out += tag(0xFFFE, 0xE00D) + u32(0) + tag(0xFFFE, 0xE0DD) + u32(0)
    return out


def internal_vr_meta(big):
    def el(element, vr, value):
        if len(value) % 2:
            value += b"\0"
        head = struct.pack("<HH", 2, element) + vr
        return head + (b"\0\0" + struct.pack("<I", len(value)) if vr == b"OB" else struct.pack("<H", len(value))) + value
    meta = el(1, b"OB", b"\0\1") + el(2, b"UI", b"1.2.840.10008.5.1.4.1.1.2") + el(3, b"UI", b"1.2.3.4")
    meta += el(0x10, b"UI", b"1.2.840.10008.1.2.2" if big else b"1.2.840.10008.1.2.1")
    return bytes(128) + b"DICM" + struct.pack("<HH", 2, 0) + b"UL" + struct.pack("<HI", 4, len(meta)) + meta


for way in ("px_private", "px_sequence", "px_pixels", "ox_pixels"):
    for depth in (3, 65):
        put("association_gate", "explicit_%s_%d" % (way, depth), b"\1" + internal_vr_dataset(depth, way, False))
        put("association_gate", "big_%s_%d" % (way, depth), b"\3" + internal_vr_dataset(depth, way, True))
        for big in (False, True):
            name = "%s_%s_%d" % (way, "big" if big else "little", depth)
            put("nesting_oracle", name, internal_vr_meta(big) + internal_vr_dataset(depth, way, big))
            put("dataset_loader", "internal_vr_" + name, internal_vr_meta(big) + internal_vr_dataset(depth, way, big))

# The nesting guard beside the toolkit's own read: every way into a sequence that a model of the toolkit's reader
# may miss, in each encoding it applies to, a few levels deep and one level past the bound (64), so that mutations
# start on both sides of it. The same files as Tests/Common/NestingWays.h writes.
import zlib


class Nest:
    def __init__(self, explicit=True, big=False):
        self.explicit, self.big, self.out = explicit, big, bytearray()

    def tag(self, group, element):
        self.out += struct.pack(">HH" if self.big else "<HH", group, element)

    def u32(self, value):
        self.out += struct.pack(">I" if self.big else "<I", value)

    def header(self, group, element, vr, length=0xFFFFFFFF):
        self.tag(group, element)
        if self.explicit:
            self.out += vr.encode() + b"\0\0"
        self.u32(length)

    def item(self, length=0xFFFFFFFF):
        self.tag(0xFFFE, 0xE000)
        self.u32(length)

    def delimiter(self, element):
        self.tag(0xFFFE, element)
        self.u32(0)

    def text(self, group, element, vr, value):
        value = value.encode()
        if len(value) % 2:
            value += b"\0" if vr == "UI" else b" "
        self.tag(group, element)
        if not self.explicit:
            self.u32(len(value))
        elif vr in ("OB", "UN", "SQ"):
            self.out += vr.encode() + b"\0\0"
            self.u32(len(value))
        else:
            self.out += vr.encode() + struct.pack(">H" if self.big else "<H", len(value))
        self.out += value

    def head(self):
        self.text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2")
        self.text(0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.2.1143.77.1")
        self.text(0x0008, 0x0060, "CS", "CT")

    def plain_levels(self, depth, group=0x0040, element=0xA730, vr="SQ"):
        for _ in range(depth):
            self.header(group, element, vr)
            self.item()
        self.text(0x0008, 0x0100, "SH", "AB")
        for _ in range(depth):
            self.delimiter(0xE00D)
            self.delimiter(0xE0DD)


def nest_meta(uid, explicit=True, big=False, more=b""):
    m = Nest(explicit, big)
    if explicit:
        m.text(0x0002, 0x0001, "OB", "\0\1")
    else:
        m.tag(0x0002, 0x0001)
        m.u32(2)
        m.out += b"\0\1"
    m.text(0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.2")
    m.text(0x0002, 0x0003, "UI", "1.2.826.0.1.3680043.2.1143.77.1")
    m.text(0x0002, 0x0010, "UI", uid)
    body = bytes(m.out) + more
    h = Nest(explicit, big)
    h.tag(0x0002, 0x0000)
    if explicit:
        h.out += b"UL" + struct.pack(">H" if big else "<H", 4)
    else:
        h.u32(4)
    h.u32(len(body))
    return bytes(128) + b"DICM" + bytes(h.out) + body


def raw_deflate(data):
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    return z.compress(bytes(data)) + z.flush()


def nesting_way(way, encoding, depth):
    outer, uid = (True, False), "1.2.840.10008.1.2.1"
    if encoding == "implicit":
        outer, uid = (False, False), "1.2.840.10008.1.2"
    elif encoding == "big":
        outer, uid = (True, True), "1.2.840.10008.1.2.2"
    elif encoding == "deflated":
        uid = "1.2.840.10008.1.2.1.99"
    elif encoding == "nometa":
        if way in ("fffe", "short", "private"):
            outer = (False, False)
        elif way == "implicit_big":
            outer = (False, True)
    d = Nest(*outer)
    d.head()
    c = Nest(False, False)  # implicit VR little endian content, written after d
    if way in ("pixel_un", "unknown_vr"):
        d.header(0x7FE0, 0x0010, "UN") if way == "pixel_un" else d.header(0x0008, 0x0070, "QQ")
        c.item()
        c.plain_levels(depth - 1)
        c.delimiter(0xE00D)
        c.delimiter(0xE0DD)
    elif way == "fffe":
        d.plain_levels(depth, 0xFFFE, 0x1234)
    elif way == "un_outer":
        d.plain_levels(depth, 0x0009, 0x1010, "UN")
    elif way == "meta":
        syntax = (True, False) if encoding == "deflated" else outer
        nested = Nest(*syntax)
        nested.plain_levels(depth)
        data = Nest()
        data.head()
        dataset = raw_deflate(data.out) if encoding == "deflated" else bytes(data.out)
        return nest_meta(uid if encoding == "deflated" else "1.2.840.10008.1.2.1", *syntax, bytes(nested.out)) + dataset
    elif way == "short":
        (d if outer[0] else c).header(0x0040, 0xA730, "UN", 4)
        c.item()
        for _ in range(depth - 1):
            c.header(0x0040, 0xA730, "", 4)
            c.item()
        c.text(0x0008, 0x0100, "", "AB")
        for _ in range(depth):
            c.delimiter(0xE00D)
    elif way == "implicit_big":
        d.header(0x0009, 0x1001, "OB", 65538)  # longer than a 16-bit length says
        d.out += b"\xff" * 65538
        d.plain_levels(depth)
    elif way == "private":
        creator = "DCMTK_ANONYMIZER"
        inner = [10] * depth
        for i in range(depth - 2, -1, -1):
            inner[i] = 8 + len(creator) + 8 + 8 + inner[i + 1]
        for i in range(depth):
            level = d if i == 0 else c
            level.text(0x0009, 0x0010, "LO", creator)
            level.header(0x0009, 0x1000, "UN", 8 + inner[i])
            c.item(inner[i])
        c.text(0x0008, 0x0100, "", "AB")
    dataset = bytes(d.out) + bytes(c.out)
    if encoding == "nometa":
        return dataset
    return nest_meta(uid) + (raw_deflate(dataset) if encoding == "deflated" else dataset)


nesting_encodings = {
    "pixel_un": ("little", "big", "deflated", "nometa"),
    "unknown_vr": ("little", "big", "deflated", "nometa"),
    "un_outer": ("little", "big", "deflated", "nometa"),
    "fffe": ("little", "implicit", "big", "deflated", "nometa"),
    "short": ("little", "implicit", "big", "deflated", "nometa"),
    "private": ("little", "implicit", "big", "deflated", "nometa"),
    "meta": ("little", "implicit", "big", "deflated"),
    "implicit_big": ("nometa",),
}
for way, encodings in nesting_encodings.items():
    for encoding in encodings:
        for depth in (3, 65):
            put("nesting_oracle", "%s_%s_%d" % (way, encoding, depth), nesting_way(way, encoding, depth))
for path in dicom_files(16 * 1024):
    put("nesting_oracle", flat(path), path.read_bytes())

for target in sorted(os.listdir(out)):
    print("seeds: %-16s %d inputs" % (target, len(os.listdir(out / target))))
