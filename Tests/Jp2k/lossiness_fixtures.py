"""JPEG 2000 DICOM files whose values are known to be kept or lost, for the lossiness tests: every codestream is
made by opj_compress and decoded again by opj_decompress, and a file counts as lossy when some decoded value of
some frame differs from the source's.

  rates OUTDIR     single-frame files coded whole and cut by a rate just below their whole size, in many coding
                   layouts (layers, tiles, precincts, progression orders, code-block styles, colour)
  frames OUTDIR    multi-frame files whose first frame is whole and a later one cut, over one or several
                   fragments per frame, with and without an offset table; and files of the lossless syntax whose
                   first frame lacks passes and a later one is whole or truncated
  boxes OUTDIR     JP2 files with a decoy codestream in a box before the codestream box
  sparse OUTDIR    lossless files of images black but for a 5 x 5 patch, large and with small code-blocks or many
                   layers, and of images whose area begins away from the origin; a line is PATH<TAB>RAW<TAB>NAME,
                   RAW the source's 8-bit samples
  writers OUTDIR   the JPEG 2000 files of other writers among pydicom's test files, files made by gdcmconv and by
                   opj_compress (lossless, at the rate of its lossless size, cut, truncated after a layer, irreversible),
                   each in both JPEG 2000 syntaxes, with Lossy Image Compression absent and "00"; a line is
                   PATH<TAB>same<TAB>BASE<TAB>SYNTAX<TAB>STATEMENT, `same` 1 where the decoded values equal the
                   source's, 0 where they differ, - where the source is not at hand

Each prints one line per file: PATH<TAB>lossy (0 or 1)<TAB>NAME.
"""
import copy
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import generate_uid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from j2k_fixtures import decode_with_opj  # noqa: E402

SIZE = 72  # not a power of two: precincts, tiles and code-blocks end inside the image


def grey(seed, flat=False):
    if flat:
        return np.full((SIZE, SIZE), 24, dtype=np.int64)
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:SIZE, 0:SIZE]
    values = 2000 + 1500 * np.sin(x / 7.0 + seed) * np.cos(y / 9.0) + rng.normal(0, 40, (SIZE, SIZE))
    return np.clip(values, 0, 4095).astype(np.int64)


def colour(seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:SIZE, 0:SIZE]
    planes = [128 + 100 * np.sin(x / (5.0 + c) + y / 11.0) + rng.normal(0, 6, (SIZE, SIZE)) for c in range(3)]
    return np.clip(np.stack(planes, axis=-1), 0, 255).astype(np.int64)


def write_source(path, values):
    if values.ndim == 2:
        with open(path, "wb") as f:
            f.write(b"P5\n%d %d\n4095\n" % (values.shape[1], values.shape[0]) + values.astype(">u2").tobytes())
    else:
        with open(path, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (values.shape[1], values.shape[0]) + values.astype("u1").tobytes())


def encode(scratch, values, options, name, extension="j2k"):
    source = os.path.join(scratch, name + (".pgm" if values.ndim == 2 else ".ppm"))
    write_source(source, values)
    out = os.path.join(scratch, name + "." + extension)
    subprocess.run(["opj_compress", "-i", source, "-o", out] + options, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return open(out, "rb").read()


def keeps(scratch, data, values, extension="j2k"):
    path = os.path.join(scratch, "check." + extension)
    with open(path, "wb") as f:
        f.write(data)
    planes = decode_with_opj(path, scratch, "check")
    for stale in os.listdir(scratch):
        if stale.startswith("check"):
            os.remove(os.path.join(scratch, stale))
    decoded = planes[0] if values.ndim == 2 else np.stack(planes, axis=-1)
    return decoded.shape == values.shape and bool(np.array_equal(decoded, values))


def save(path, frames, values, fragments_per_frame=1, offset_table=False, syntax="1.2.840.10008.1.2.4.91"):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = syntax
    ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.StudyInstanceUID, ds.SeriesInstanceUID = generate_uid(), generate_uid()
    ds.Modality, ds.PatientName, ds.PatientID = "OT", "Rate^Cut", "RC1"
    ds.Rows = ds.Columns = SIZE
    if values.ndim == 2:
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = 16, 12, 11
    else:
        ds.SamplesPerPixel, ds.PhotometricInterpretation, ds.PlanarConfiguration = 3, "YBR_RCT", 0
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = 8, 8, 7
    ds.PixelRepresentation = 0
    if len(frames) > 1:
        ds.NumberOfFrames = len(frames)
    data = encapsulate(frames, fragments_per_frame, offset_table)
    ds.PixelData = data
    ds["PixelData"].VR = "OB"
    ds["PixelData"].is_undefined_length = True
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(path, write_like_original=False)


def cut_options(values, whole, factor, options):
    """Options that hold the coder to `whole` / `factor` bytes: the ratio opj_compress takes counts bits of
    precision, as it does."""
    bits = values.size * (12 if values.ndim == 2 else 8)
    ratio = bits / 8.0 / (whole / factor)
    layers = [o for o in options if o.startswith("layers=")]
    rest = [o for o in options if not o.startswith("layers=")]
    if layers:
        count = int(layers[0].split("=")[1])
        ratios = [ratio * 2 ** (count - 1 - i) for i in range(count)]
    else:
        ratios = [ratio]
    return ["-r", ",".join("%.4f" % r for r in ratios)] + rest


def whole_options(options):
    layers = [o for o in options if o.startswith("layers=")]
    rest = [o for o in options if not o.startswith("layers=")]
    if layers:
        # Layers of growing rate, the last one lossless.
        count = int(layers[0].split("=")[1])
        return ["-r", ",".join(["%d" % (4 * 2 ** (count - 2 - i)) for i in range(count - 1)] + ["1"])] + rest
    return rest


LAYOUTS = {
    "one layer": [],
    "three levels, 16x16 blocks": ["-n", "3", "-b", "16,16"],
    "three layers": ["layers=3"],
    "tiles": ["-t", "32,32"],
    "tiles, three layers": ["-t", "40,24", "-n", "4", "layers=3"],
    "precincts, RPCL": ["-c", "[32,32],[16,16]", "-p", "RPCL"],
    "precincts, PCRL, two layers": ["-c", "[32,32],[16,16]", "-b", "4,4", "-p", "PCRL", "layers=2"],
    "precincts, CPRL": ["-c", "[32,32],[16,16],[8,8]", "-b", "8,8", "-p", "CPRL"],
    "RLCP, markers": ["-p", "RLCP", "-SOP", "-EPH"],
    "bypass and a termination per pass": ["-M", "5"],
    "all code-block modes": ["-M", "63"],
    "tile-parts by resolution": ["-t", "36,36", "-n", "5", "-TP", "R"],
    "a region of interest": ["-ROI", "c=0,U=3"],
}
FACTORS = [1.002, 1.01, 1.03, 1.1, 1.2]


def rates(out):
    with tempfile.TemporaryDirectory() as scratch:
        sources = [("grey", grey(3)), ("colour", colour(4))]
        for source_name, values in sources:
            for layout, options in LAYOUTS.items():
                if source_name == "colour" and layout not in ("one layer", "three layers", "precincts, RPCL", "tiles"):
                    continue
                whole = encode(scratch, values, whole_options(options), "whole")
                cases = [("whole", whole)]
                for factor in FACTORS:
                    cases.append(("cut %.3fx" % factor, encode(scratch, values, cut_options(values, len(whole), factor, options), "cut")))
                for label, data in cases:
                    name = "%s, %s, %s" % (source_name, layout, label)
                    path = os.path.join(out, "rate-%d.dcm" % len(os.listdir(out)))
                    save(path, [data], values)
                    print("%s\t%d\t%s" % (path, 0 if keeps(scratch, data, values) else 1, name))


def frames(out):
    with tempfile.TemporaryDirectory() as scratch:
        air, body = grey(0, flat=True), grey(7)
        first = encode(scratch, air, [], "air")
        whole = encode(scratch, body, [], "whole")
        cut = encode(scratch, body, cut_options(body, len(whole), 1.01, []), "cut")
        assert keeps(scratch, first, air) and keeps(scratch, whole, body) and not keeps(scratch, cut, body)
        # The decoded frames are the source's where every frame is whole.
        for label, stack, lossy in (("all whole", [first, whole, whole], 0),
                                    ("the last cut", [first, whole, cut], 1),
                                    ("the second cut", [first, cut, whole], 1)):
            for fragments, table in ((1, False), (2, True), (3, False)):
                name = "%s, %d fragment(s) per frame%s" % (label, fragments, ", offset table" if table else "")
                path = os.path.join(out, "frames-%d.dcm" % len(os.listdir(out)))
                save(path, stack, body, fragments, table)
                print("%s\t%d\t%s" % (path, lossy, name))
        # In the lossless syntax a frame that lacks passes is no evidence of loss on its own (lossless writers leave
        # out passes that carry nothing), but it does not end the judgement: a later frame that misses packets is.
        passes = encode(scratch, body, cut_options(body, len(whole), 1.0, []), "passes")
        layered = encode(scratch, body, whole_options(["layers=3"]), "layered")
        truncated = layered[:len(layered) // 3] + b"\xff\xd9"
        for label, stack, lossy in (("passes left out, then whole, lossless syntax", [passes, whole, whole], 0),
                                    ("passes left out, the last truncated, lossless syntax", [passes, whole, truncated], 1)):
            for fragments, table in ((1, False), (2, True)):
                name = "%s, %d fragment(s) per frame%s" % (label, fragments, ", offset table" if table else "")
                path = os.path.join(out, "frames-%d.dcm" % len(os.listdir(out)))
                save(path, stack, body, fragments, table, syntax="1.2.840.10008.1.2.4.90")
                print("%s\t%d\t%s" % (path, lossy, name))


def box(kind, payload, long_length=False):
    if long_length:
        return struct.pack(">I", 1) + kind + struct.pack(">Q", 16 + len(payload)) + payload
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def with_decoy(jp2, decoy, kind, long_length):
    """The JP2 file with a box holding `decoy` right before its codestream box."""
    at = 0
    while at < len(jp2):
        length, name = struct.unpack(">I4s", jp2[at:at + 8])
        if name == b"jp2c":
            return jp2[:at] + box(kind, decoy, long_length) + jp2[at:]
        at += length
    raise ValueError("no codestream box")


def boxes(out):
    with tempfile.TemporaryDirectory() as scratch:
        values = grey(9)
        whole = encode(scratch, values, [], "whole")
        cut = encode(scratch, values, cut_options(values, len(whole), 1.01, []), "cut")
        whole_jp2 = encode(scratch, values, [], "whole", "jp2")
        cut_jp2 = encode(scratch, values, cut_options(values, len(whole), 1.01, []), "cut", "jp2")
        small = encode(scratch, grey(2)[:16, :16], ["-n", "3"], "small")
        for label, jp2, decoy in (("cut, a whole decoy", cut_jp2, whole), ("whole, a cut decoy", whole_jp2, cut),
                                  ("whole, a decoy of another size", whole_jp2, small)):
            for kind, long_length in ((b"xml ", False), (b"uuid", True), (b"free", False)):
                data = with_decoy(jp2, decoy, kind, long_length)
                name = "%s in a %s box%s" % (label, kind.decode().strip(), " of a long length" if long_length else "")
                path = os.path.join(out, "boxes-%d.dcm" % len(os.listdir(out)))
                save(path, [data], values)
                print("%s\t%d\t%s" % (path, 0 if keeps(scratch, data, values, "jp2") else 1, name))


def decoded_frames(ds, parent):
    from pydicom.encaps import generate_pixel_data_frame
    scratch = tempfile.mkdtemp(dir=parent)
    planes = []
    for n, frame in enumerate(generate_pixel_data_frame(ds.PixelData, int(ds.get("NumberOfFrames", 1) or 1))):
        extension = "jp2" if frame[:6] == b"\x00\x00\x00\x0cjP" else "j2k"
        path = os.path.join(scratch, "frame%d.%s" % (n, extension))
        with open(path, "wb") as f:
            f.write(frame)
        decoded = decode_with_opj(path, scratch, "frame%d" % n)
        planes.append(decoded[0] if len(decoded) == 1 else np.stack(decoded, axis=-1))
    return np.stack(planes) if len(planes) > 1 else planes[0]


def same_as(ds, source, scratch):
    if source is None:
        return "-"
    expected = source.pixel_array.astype(np.int64)
    try:
        decoded = decoded_frames(ds, scratch).astype(np.int64)
    except (subprocess.CalledProcessError, ValueError):
        return "0"  # the reference decoder refuses it, or decodes planes of other sizes
    return "1" if decoded.shape == expected.shape and np.array_equal(decoded, expected) else "0"


def from_codestream(data, values):
    ds = Dataset()
    path = tempfile.mktemp(suffix=".dcm")
    save(path, [data], values)
    ds = pydicom.dcmread(path)
    os.remove(path)
    return ds


def writers(out):
    from pydicom.data import get_testdata_file
    with tempfile.TemporaryDirectory() as scratch:
        bases = []
        for name in ("MR_small_jp2klossless.dcm", "GDCMJ2K_TextGBR.dcm", "J2K_pixelrep_mismatch.dcm", "693_J2KI.dcm",
                     "SC_rgb_gdcm_KY.dcm", "JPEG2000.dcm"):
            source = pydicom.dcmread(get_testdata_file("MR_small.dcm")) if name == "MR_small_jp2klossless.dcm" else None
            bases.append((name, pydicom.dcmread(get_testdata_file(name)), source))
        for name in ("MR_small.dcm", "CT_small.dcm", "SC_rgb_rle.dcm"):
            target = os.path.join(scratch, "gdcm-" + name)
            subprocess.run(["gdcmconv", "--j2k", get_testdata_file(name), target], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            bases.append(("gdcmconv " + name, pydicom.dcmread(target), pydicom.dcmread(get_testdata_file(name))))
        values = grey(5)
        whole = encode(scratch, values, [], "whole")
        layered = encode(scratch, values, whole_options(["layers=3"]), "layered")
        # The end of the first layer's packets: with one tile-part of a layer-major order, the codestream cut
        # there ends before the packets of the later layers.
        first_layer = layered[:len(layered) // 3] + b"\xff\xd9"
        made = {
            "opj_compress lossless": whole,
            "opj_compress at its lossless size": encode(scratch, values, cut_options(values, len(whole), 1.0, []), "rate"),
            "opj_compress cut 1.1x": encode(scratch, values, cut_options(values, len(whole), 1.1, []), "cut"),
            "opj_compress truncated after its first layer": first_layer,
            "opj_compress irreversible": encode(scratch, values, ["-I"], "irreversible"),
        }
        for name, data in made.items():
            ds = from_codestream(data, values)
            source = copy.deepcopy(ds)
            source.PixelData = values.astype("<u2").tobytes()
            source.file_meta.TransferSyntaxUID = "1.2.840.10008.1.2.1"
            source["PixelData"].is_undefined_length = False
            bases.append((name, ds, source))
        for name, ds, source in bases:
            same = same_as(ds, source, scratch)
            for syntax in ("1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91"):
                for statement in ("", "00"):
                    variant = copy.deepcopy(ds)
                    variant.file_meta.TransferSyntaxUID = syntax
                    for keyword in ("LossyImageCompression", "LossyImageCompressionRatio", "LossyImageCompressionMethod"):
                        if keyword in variant:
                            delattr(variant, keyword)
                    if statement:
                        variant.LossyImageCompression = statement
                    path = os.path.join(out, "writers-%d.dcm" % len(os.listdir(out)))
                    variant.save_as(path, write_like_original=False)
                    print("%s\t%s\t%s\t%s\t%s" % (path, same, name, syntax, statement or "-"))


def sparse(out):
    with tempfile.TemporaryDirectory() as scratch:
        cases = [("2048 x 2048, 8 x 8 blocks", 2048, 2048, ["-b", "8,8"]),
                 ("2048 x 2048, 16 x 16 blocks, 10 layers", 2048, 2048,
                  ["-b", "16,16", "-r", ",".join(str(2 ** (9 - i)) for i in range(9)) + ",1"]),
                 ("1024 x 4096, 4 x 4 blocks, resolutions by position", 1024, 4096, ["-b", "4,4", "-p", "RPCL"]),
                 ("an image area offset by (13, 7)", 96, 64, ["-d", "13,7"]),
                 ("an image area offset by (1000, 3), tiles", 200, 150, ["-d", "1000,3", "-t", "64,64", "-T", "990,0"])]
        for name, width, height, options in cases:
            values = np.zeros((height, width), dtype=np.uint8)
            values[height // 2:height // 2 + 5, width * 3 // 8:width * 3 // 8 + 5] = 200
            if width < 256:
                values[:, :] = (np.arange(width)[None, :] * 3 + np.arange(height)[:, None] * 5) % 256
            source = os.path.join(scratch, "source.pgm")
            with open(source, "wb") as f:
                f.write(b"P5\n%d %d\n255\n" % (width, height) + values.tobytes())
            target = os.path.join(scratch, "sparse.j2k")
            subprocess.run(["opj_compress", "-i", source, "-o", target] + options, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ds = from_codestream(open(target, "rb").read(), values)
            ds.Rows, ds.Columns = height, width
            ds.BitsAllocated, ds.BitsStored, ds.HighBit = 8, 8, 7
            ds.file_meta.TransferSyntaxUID = "1.2.840.10008.1.2.4.90"
            index = len(os.listdir(out))
            path = os.path.join(out, "sparse-%d.dcm" % index)
            ds.save_as(path, write_like_original=False)
            raw = os.path.join(out, "sparse-%d.raw" % index)
            with open(raw, "wb") as f:
                f.write(values.tobytes())
            print("%s\t%s\t%s" % (path, raw, name))


if __name__ == "__main__":
    {"rates": rates, "frames": frames, "boxes": boxes, "writers": writers, "sparse": sparse}[sys.argv[1]](sys.argv[2])
