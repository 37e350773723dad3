#!/usr/bin/python3
"""Writes registry_table.tsv: for every DICOM file of the test data that DCMTK reads, the loader IOD class that
the registry must choose (by the SOP Class UID as dcmdump shows it, mapped through the default loader table)
and the record it must make with the fall-back loader on. Run from this folder with the test-data root:
    /usr/bin/python3 make_registry_table.py <build>/testdata > registry_table.tsv
"""
import os
import subprocess
import sys

MULTI = ["1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.5.1.4.1.1.1", "1.2.840.10008.5.1.4.1.1.1.1.1",
         "1.2.840.10008.5.1.4.1.1.1.1", "1.2.840.10008.5.1.4.1.1.1.3", "1.2.840.10008.5.1.4.1.1.1.3.1",
         "1.2.840.10008.5.1.4.1.1.6.1", "1.2.840.10008.5.1.4.1.1.3.1"]
VOLUMETRIC = ["1.2.840.10008.5.1.4.1.1.128", "1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.4"]
ENHANCED = ["1.2.840.10008.5.1.4.1.1.2.1", "1.2.840.10008.5.1.4.1.1.4.1", "1.2.840.10008.5.1.4.1.1.130",
            "1.2.840.10008.5.1.4.1.1.13.1.2", "1.2.840.10008.5.1.4.1.1.13.1.1", "1.2.840.10008.5.1.4.1.1.7.2",
            "1.2.840.10008.5.1.4.1.1.7.3", "1.2.840.10008.5.1.4.1.1.7.4"]


def top_level(path, tag):
    """(uid, name) of a top-level UI attribute as dcmdump prints it; None when absent."""
    out = subprocess.run(["dcmdump", "-q", "+uc", "+P", tag, path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("(" + tag.lower()):
            value = line[line.index(")") + 4:].split("#")[0].strip()
            uid = subprocess.run(["dcmdump", "-q", "-Un", "+P", tag, path], capture_output=True,
                                 text=True).stdout.splitlines()
            raw = [l for l in uid if l.startswith("(" + tag.lower())][0]
            raw = raw[raw.index(")") + 4:].split("#")[0].strip()
            raw = raw[1:-1] if raw.startswith("[") else ""
            name = value[1:] if value.startswith("=") else raw
            return raw, name
    return None


root = sys.argv[1]
files = []
for folder in ["pydicom/test_files", "pydicom/charset_files", "pydicom/palettes", "nibabel"]:
    for dirpath, _, names in os.walk(os.path.join(root, folder), followlinks=True):
        for n in names:
            files.append(os.path.relpath(os.path.join(dirpath, n), root))
for rel in sorted(files):
    path = os.path.join(root, rel)
    if subprocess.run(["dcmdump", "-q", path], capture_output=True).returncode != 0:
        continue
    sop = top_level(path, "0008,0016")
    if sop is None:
        iod, record = "VolumetricImageIOD", "1\t1\tMissing dicom SOP in {source}. Using fall-back loader with CTImageStorage."
    else:
        uid, name = sop
        if uid in MULTI:
            iod, record = "MultiFrameImageIOD", "-\t-\t-"
        elif uid in VOLUMETRIC:
            iod, record = "VolumetricImageIOD", "-\t-\t-"
        elif uid in ENHANCED:
            iod, record = "EnhancedMultiFrameImageIOD", "-\t-\t-"
        elif uid == "1.2.840.10008.5.1.4.1.1.20":
            iod, record = "NuclearMedicineImageIOD", "-\t-\t-"
        elif uid == "1.2.840.113543.6.6.1.3.10002":
            iod, record = "PhilipsQLabIOD", "-\t-\t-"
        else:
            iod = "VolumetricImageIOD"
            record = "4\t1\tUnsupported dicom SOP (%s) in {source}. Using fall-back loader; result may be incomplete/invalid." % name
    print("%s\t%s\t%s" % (rel, iod, record))
