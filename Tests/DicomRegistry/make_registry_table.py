#!/usr/bin/python3
"""Writes registry_table.tsv: for every DICOM file of the test data that DCMTK reads, the loader IOD class that
the registry must choose (by the SOP Class name in the toolkit's dictionary, as dcmdump shows it)
and the record it must make with the fall-back loader on. Run from this folder with the test-data root:
    /usr/bin/python3 make_registry_table.py <build>/testdata > registry_table.tsv
"""
import os
import re
import subprocess
import sys

# The loader that each kind of image object needs, told from the SOP Class name in the toolkit's UID dictionary
# (as dcmdump prints it), that is from what the object is, and not from the plug-in's own tables: enhanced
# multi-frame objects (functional groups), cross-sectional series (reconstructed into volumes), projection and
# secondary-capture images (one image per frame), and nuclear medicine.
LOADERS = [
    (r"Enhanced(CT|MR|MRColor|PET)ImageStorage|XRay3D(Angiographic|Craniofacial)ImageStorage"
     r"|Multiframe(GrayscaleByte|GrayscaleWord|TrueColor)SecondaryCaptureImageStorage", "EnhancedMultiFrameImageIOD"),
    (r"CTImageStorage|MRImageStorage|PositronEmissionTomographyImageStorage", "VolumetricImageIOD"),
    (r"SecondaryCaptureImageStorage|ComputedRadiographyImageStorage"
     r"|Digital(IntraOral)?XRayImageStorageFor(Presentation|Processing)|Ultrasound(Multiframe)?ImageStorage"
     r"|XRay(Angiographic|Radiofluoroscopic)ImageStorage|OphthalmicPhotography(8|16)BitImageStorage",
     "MultiFrameImageIOD"),
    (r"NuclearMedicineImageStorage", "NuclearMedicineImageIOD"),
]
# A vendor's private SOP class has no name in the dictionary: its published UID stands for it.
PRIVATE_LOADERS = {"1.2.840.113543.6.6.1.3.10002": "PhilipsQLabIOD"}


def loader_for(uid, name):
    """The loader IOD for a SOP class, or None when no loader of its own takes it."""
    if uid in PRIVATE_LOADERS:
        return PRIVATE_LOADERS[uid]
    for pattern, loader in LOADERS:
        if re.fullmatch(pattern, name):
            return loader
    return None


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


def has_top_level(path, tag):
    """Whether the dataset holds the attribute itself (dcmdump indents what lies in items)."""
    out = subprocess.run(["dcmdump", "-q", "+P", tag, path], capture_output=True, text=True).stdout
    return any(line.startswith("(" + tag.lower()) for line in out.splitlines())


def whole_bytes(path):
    """Whether Bits Allocated is 8, 16 or 32 (the enhanced loader converts no packed bits)."""
    out = subprocess.run(["dcmdump", "-q", "+P", "0028,0100", path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("(0028,0100)"):
            return int(line.split()[2]) in (8, 16, 32)
    return False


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
        iod = loader_for(uid, name)
        if iod is not None:
            record = "-\t-\t-"
        elif (has_top_level(path, "5200,9229") or has_top_level(path, "5200,9230")) and whole_bytes(path):
            # An object with functional groups is placed by them, whatever its class, where its samples are bytes.
            iod = "EnhancedMultiFrameImageIOD"
            record = ("4\t1\tUnsupported dicom SOP (%s) in {source}. Using fall-back loader, which places the frames "
                      "by their functional groups as for the enhanced classes; other attributes may be "
                      "incomplete/invalid." % name)
        else:
            iod = "VolumetricImageIOD"
            record = "4\t1\tUnsupported dicom SOP (%s) in {source}. Using fall-back loader; result may be incomplete/invalid." % name
    print("%s\t%s\t%s" % (rel, iod, record))
