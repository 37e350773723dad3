"""Reference values from pydicom, printed as JSON, for the host's end-to-end tests.

  pydicom_reference.py pixels FILE      {"sum": <sum of the stored values>, "count": <values>, "decoder": name}
                                        or {"skip": <why>} when no decoder on this machine reads the file
  pydicom_reference.py dicomdir FILE    {"<series UID>": {"images": n, "sum": <sum of stored values>}, ...}
                                        grouped as pydicom's own DICOMDIR reading groups the IMAGE records
"""
import json
import os
import sys

import pydicom


def decode(ds):
    """The stored pixel values with the first decoder that is installed and takes the transfer syntax."""
    syntax = ds.file_meta.TransferSyntaxUID
    reasons = []
    for handler in pydicom.config.pixel_data_handlers:
        name = handler.__name__.rsplit(".", 1)[-1]
        if not handler.supports_transfer_syntax(syntax):
            continue
        if not handler.is_available():
            reasons.append(name + " not installed")
            continue
        try:
            ds.convert_pixel_data(name.replace("_handler", ""))
            return ds.pixel_array, name
        except Exception as e:  # a decoder may refuse a variant it nominally supports
            reasons.append("%s: %s" % (name, e))
    raise LookupError("; ".join(reasons) or "no decoder for " + str(syntax))


def pixels(path):
    ds = pydicom.dcmread(path)
    try:
        array, name = decode(ds)
    except LookupError as e:
        return {"skip": str(e)}
    return {"sum": int(array.astype("int64").sum()), "count": int(array.size), "decoder": name}


def dicomdir(path):
    folder = os.path.dirname(os.path.abspath(path))
    ds = pydicom.dcmread(path)
    series = {}
    for patient in ds.patient_records:
        for study in patient.children:
            for record in study.children:
                for image in record.children:
                    if image.DirectoryRecordType != "IMAGE":
                        continue
                    parts = image.ReferencedFileID
                    parts = [parts] if isinstance(parts, str) else list(parts)
                    instance = pydicom.dcmread(os.path.join(folder, *parts))
                    uid = str(instance.SeriesInstanceUID)
                    entry = series.setdefault(uid, {"images": 0, "sum": 0})
                    entry["images"] += 1
                    entry["sum"] += int(decode(instance)[0].astype("int64").sum())
    return series


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    print(json.dumps(pixels(path) if mode == "pixels" else dicomdir(path)))
