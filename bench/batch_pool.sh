#!/usr/bin/env bash
# batch_pool.sh PEER_CLI NEW_CLI [RUNS]: 16 large BMPs to LZW TIFF with -j 15,
# by a peer build of the command line and by this one, alternating, each with
# the default thread count and with KELVRA4IMAGE_THREADS=1; prints the median
# wall times and the ratios to the peer's default.
set -euo pipefail
peer=$1 new=$2 runs=${3:-5}
. "$(dirname "$0")/timing.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A 2560 x 1600 picture with detail everywhere (LZW has work to do).
python3 - "$tmp/src.ppm" <<'PY'
import sys, random
random.seed(7)
w, h = 2560, 1600
row = bytearray()
with open(sys.argv[1], 'wb') as f:
    f.write(b'P6\n%d %d\n255\n' % (w, h))
    for y in range(h):
        row = bytearray(((x * 7 + y * 3) ^ (x >> 3)) & 255 for x in range(w * 3))
        for i in range(0, len(row), 97):
            row[i] = random.randrange(256)
        f.write(row)
PY
"$new" "$tmp/src.ppm" "$tmp/src.bmp"
for i in $(seq -w 1 16); do cp "$tmp/src.bmp" "$tmp/in$i.bmp"; done
run() { echo "rm -rf $tmp/o && mkdir $tmp/o && $1 $2 --to tif --tiff-compression lzw -o $tmp/o -j 15 $tmp/in*.bmp"; }
medians "$runs" "$(run "" "$peer")" "$(run KELVRA4IMAGE_THREADS=1 "$peer")" "$(run "" "$new")" "$(run KELVRA4IMAGE_THREADS=1 "$new")"
printf 'peer default   %.2f s\npeer threads=1 %.2f s\nnew default    %.2f s (%.2f of the peer default)\nnew threads=1  %.2f s\n' \
  "${MEDIANS[0]}" "${MEDIANS[1]}" "${MEDIANS[2]}" "$(echo "${MEDIANS[2]} / ${MEDIANS[0]}" | bc -l)" "${MEDIANS[3]}"
