#!/usr/bin/env bash
# Sets up Orthanc on loopback with one series of COUNT instances (copies of pydicom's CT_small with their own
# UIDs) and runs bench_dicomweb_retrieval against it: the client and curl on the same WADO-RS URL, one run.
# With ROWS, every slice gets ROWS x ROWS 16-bit pixels instead of CT_small's 128 x 128 (512 gives slices the
# size of a usual CT).
# Then the same series through the host (when BUILD_DIR has it): curl into a file, the host loading the URL and
# the host starting without a load, each timed by /usr/bin/time (wall time and peak resident size), RUNS times
# (default 3), in turn.
# With STACK=1 the slices get positions one after the other (one volume) instead of all CT_small's one.
# Usage: bench/dicomweb_retrieval.sh BUILD_DIR [COUNT] [ROWS]     (COUNT defaults to 500)
set -euo pipefail
BUILD=$(cd "$1" && pwd)
COUNT=${2:-500}
ROWS=${3:-0}
SRC=$(cd "$(dirname "$0")/.." && pwd)
W=$(mktemp -d "${TMPDIR:-/tmp}/dicomweb-bench.XXXXXX")
trap 'rm -rf "$W"' EXIT

/usr/bin/python3 - "$W/series" "$COUNT" "$ROWS" <<'PY'
import os, sys
import numpy
import pydicom
from pydicom.data import get_testdata_file
from pydicom.uid import generate_uid
out, count, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(out)
study, series = generate_uid(), generate_uid()
for i in range(count):
    ds = pydicom.dcmread(get_testdata_file("CT_small.dcm"))
    if rows:
        y, x = numpy.mgrid[0:rows, 0:rows]
        ds.Rows = ds.Columns = rows
        ds.PixelData = ((x * 7 + y * 3 + i * 11) % 2000).astype(numpy.int16).tobytes()
    ds.StudyInstanceUID, ds.SeriesInstanceUID = study, series
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.InstanceNumber = i + 1
    if os.environ.get("STACK"):
        # One slice after the other along the slice normal, as a scanner's series: the load makes one volume.
        x0, y0, z0 = (float(v) for v in ds.ImagePositionPatient)
        ds.ImagePositionPatient = [x0, y0, z0 + i]
        ds.SliceLocation = z0 + i
    ds.save_as(os.path.join(out, "%04d.dcm" % i))
open(os.path.join(os.path.dirname(out), "path"), "w").write("/studies/%s/series/%s" % (study, series))
PY
echo "series: $COUNT instances, $(du -sb "$W/series" | cut -f1) bytes of files"

ROWS_EFFECTIVE=$(( ROWS > 0 ? ROWS : 128 ))
export W BUILD COUNT ROWS_EFFECTIVE RUNS
"$SRC/scripts/peers" run orthanc -- bash -c '
  set -euo pipefail
  storescu -aet BENCH -aec "$ORTHANC_AET" "$PEERS_HOST" "$ORTHANC_DICOM_PORT" +sd "$W/series" -q
  export VEXALUMA_BENCH_DICOMWEB_URL="$ORTHANC_URL/dicom-web"
  export VEXALUMA_BENCH_DICOMWEB_PATH="$(cat "$W/path")"
  export VEXALUMA_BENCH_DICOMWEB_OUT="$W/answer.multipart"
  # One request first, so that every measured one finds the server warm.
  curl -sf -o /dev/null -H "Accept: multipart/related; type=\"application/dicom\"" "$VEXALUMA_BENCH_DICOMWEB_URL$VEXALUMA_BENCH_DICOMWEB_PATH"
  "$BUILD/bench/bench_dicomweb_retrieval"
  HOST="$BUILD/Host/vexaluma-host" PLUGIN="$BUILD/Source/libVexalumaDicom.so"
  [[ -x $HOST && -f $PLUGIN && -x /usr/bin/time ]] || exit 0
  URL="$VEXALUMA_BENCH_DICOMWEB_URL$VEXALUMA_BENCH_DICOMWEB_PATH"
  echo "through the host ($(cut -d" " -f1-3 /proc/loadavg) load): wall s, peak KiB"
  for ((i = 0; i < ${RUNS:-3}; i++)); do
    /usr/bin/time -f "curl to a file      %e s %M KiB" curl -sf -o "$W/answer.multipart" \
      -H "Accept: multipart/related; type=\"application/dicom\"; transfer-syntax=*" "$URL"
    /usr/bin/time -f "host --load URL     %e s %M KiB" "$HOST" --plugin "$PLUGIN" --load "$URL" > "$W/host.json"
    /usr/bin/time -f "host without a load %e s %M KiB" "$HOST" --plugin "$PLUGIN" --list-algorithms > /dev/null
  done
  grep -q "\"status\": 0" "$W/host.json" || { echo "the host did not load the series:"; cat "$W/host.json"; exit 1; }
  echo "pixel bytes: $(du -sb "$W/series" | cut -f1) bytes of files, $(( COUNT * ${ROWS_EFFECTIVE} * ${ROWS_EFFECTIVE} * 2 / 1024 )) KiB of pixels"
'
