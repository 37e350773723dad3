#!/usr/bin/env bash
# Stores a loaded series through the host and sends the same instances with DCMTK's storescu, against a peer
# on loopback (storescp, or Orthanc with PEER=orthanc), ROUNDS rounds, each one beside its yardstick:
#   load      vexaluma-host --load SERIES                      (the load alone)
#   store     vexaluma-host --load SERIES --save pacs://...    (load, export, echo, C-STORE)
#   storescu  storescu of the file(s) the host writes for the series (its --save to a file): the same instances
#   files     storescu of the series' own files (one instance per slice; with FILES=1)
# The series is SLICES slices of 512 x 512, 16-bit, made from pydicom's CT_small. PLUGIN names another plug-in
# library for the host (to compare builds). With FOLDER=1 the host writes with the folder algorithm
# (--save-folder: one single-frame instance per slice) instead of one multi-frame instance. Work files go under TMPDIR (default /dev/shm, so that no disk
# write-back decides the figures).
# Usage: bench/pacs_host_store.sh BUILD_DIR [ROUNDS] [SLICES]      (ROUNDS defaults to 3, SLICES to 400)
set -euo pipefail
BUILD=$(cd "$1" && pwd)
ROUNDS=${2:-3}
SLICES=${3:-400}
SRC=$(cd "$(dirname "$0")/.." && pwd)
export TMPDIR=${TMPDIR:-/dev/shm}
W=$(mktemp -d "$TMPDIR/pacs-host-store.XXXXXX")
trap 'rm -rf "$W"' EXIT

/usr/bin/python3 - "$W/series" "$SLICES" <<'PY'
import os, sys
import numpy
import pydicom
from pydicom.data import get_testdata_file
from pydicom.uid import generate_uid
out, count, rows = sys.argv[1], int(sys.argv[2]), 512
os.makedirs(out)
study, series, frame = generate_uid(), generate_uid(), generate_uid()
base = pydicom.dcmread(get_testdata_file("CT_small.dcm"))
y, x = numpy.mgrid[0:rows, 0:rows]
for i in range(count):
    ds = base.copy()
    ds.Rows = ds.Columns = rows
    ds.PixelData = ((x * 7 + y * 3 + i * 11) % 2000).astype(numpy.int16).tobytes()
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series, frame
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.InstanceNumber = i + 1
    ds.ImagePositionPatient = [-125, -125, i * 0.5]
    ds.save_as(os.path.join(out, "%04d.dcm" % i))
PY
HOST=("$BUILD/Host/vexaluma-host")
[[ -n ${PLUGIN:-} ]] && HOST+=(--plugin "$PLUGIN")
mkdir "$W/written"
if [[ -n ${FOLDER:-} ]]; then
  SAVE=(--save-folder --save)
  "${HOST[@]}" --load "$W/series" "${SAVE[@]}" "$W/written" >/dev/null
else
  SAVE=(--save)
  "${HOST[@]}" --load "$W/series" "${SAVE[@]}" "$W/written/series.dcm" >/dev/null
fi
echo "series: $SLICES slices, $(du -sb "$W/series" | cut -f1) bytes of files; the host writes" \
  "$(ls "$W/written" | wc -l) file(s), $(du -sb "$W/written" | cut -f1) bytes; $(uptime | sed 's/.*load/load/')"

export W ROUNDS FILES=${FILES:-} PEER=${PEER:-storescp} HOST_COMMAND="${HOST[*]}" SAVE_FLAGS="${SAVE[*]}"
"$SRC/scripts/peers" run "$PEER" -- bash -c '
  set -euo pipefail
  if [[ $PEER == orthanc ]]; then AET=$ORTHANC_AET; PORT=$ORTHANC_DICOM_PORT; else AET=$STORESCP_AET; PORT=$STORESCP_PORT; fi
  # Seconds a command takes, its output dropped; a failure ends the bench.
  seconds() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>"$W/last.err" || { cat "$W/last.err" >&2; exit 1; }; e=$(date +%s%N); echo "scale=3; ($e - $s) / 1000000000" | bc; }
  forget() {
    if [[ -n ${STORESCP_DIR:-} ]]; then rm -rf "${STORESCP_DIR:?}"/*; fi
    if [[ $PEER == orthanc ]]; then
      for p in $(curl -sf "$ORTHANC_URL/patients" | tr -d "[]\" ," ); do curl -sf -X DELETE "$ORTHANC_URL/patients/$p" >/dev/null; done
    fi
  }
  printf "%-6s %8s %8s %10s %10s %8s %8s\n" round load store "store-load" storescu ratio files
  for ((i = 1; i <= ROUNDS; i++)); do
    load=$(seconds $HOST_COMMAND --load "$W/series")
    store=$(seconds $HOST_COMMAND --load "$W/series" $SAVE_FLAGS "pacs://$PEERS_HOST:$PORT/$AET"); forget
    scu=$(seconds storescu -aec "$AET" "$PEERS_HOST" "$PORT" +sd "$W/written"); forget
    files=-
    if [[ -n $FILES ]]; then files=$(seconds storescu -aec "$AET" "$PEERS_HOST" "$PORT" +sd "$W/series"); forget; fi
    net=$(echo "$store - $load" | bc)
    printf "%-6s %8s %8s %10s %10s %8s %8s\n" "$i" "$load" "$store" "$net" "$scu" "$(echo "scale=2; $net / $scu" | bc)" "$files"
  done
'
