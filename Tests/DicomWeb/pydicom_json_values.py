"""Prints, for DICOM JSON files, what pydicom's Dataset.from_json reads: {file: [{tag: {"vr", "values"}}]}.

Each file holds one object or a list of objects. Sequences and binary attributes are left out (their values are
compared otherwise); private attributes are in. Values are texts (str() of pydicom's value); a missing value is
null.
"""
import json
import sys

from pydicom import Dataset

out = {}
for path in sys.argv[1:]:
    raw = json.load(open(path))
    objects = raw if isinstance(raw, list) else [raw]
    datasets = []
    for obj in objects:
        ds = Dataset.from_json(obj)
        attrs = {}
        for elem in ds:
            if elem.VR in ("SQ", "OB", "OW", "OF", "OD", "OL", "OV", "UN"):
                continue
            value = elem.value
            if isinstance(value, (list, tuple)) or elem.VM > 1:
                values = list(value)
            elif value is None or value == "":
                values = []
            else:
                values = [value]
            attrs["%08X" % elem.tag] = {"vr": elem.VR, "values": [None if v is None else str(v) for v in values]}
        datasets.append(attrs)
    out[path] = datasets
print(json.dumps(out))
