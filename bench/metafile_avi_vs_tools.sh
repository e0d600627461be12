#!/usr/bin/env bash
# A corpus metafile rendered at its own size next to Inkscape's PNG export of
# it, and the first frame of a 1080p AVI next to `ffmpeg -frames:v 1`, as
# medians of alternating runs through the command line (both write PNG).
# Usage: bench/metafile_avi_vs_tools.sh BUILD_DIR SHARED_DIR [RUNS]
set -euo pipefail
build=$1 shared=$2 runs=${3:-7}
k4i=$build/kelvra4image
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

. "$(dirname "$0")/timing.sh"

pair() {  # name, ours, tool
  medians "$runs" "$2" "$3"
  printf '| %s | %.3f | %.3f | %.2f |\n' "$1" "${MEDIANS[0]}" "${MEDIANS[1]}" "$(echo "${MEDIANS[0]} / ${MEDIANS[1]}" | bc -l)"
}

# A 1080p AVI: 30 frames of MPEG-4 and of uncompressed BGR24.
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 30 -c:v mpeg4 -q:v 3 "$out/hd_mpeg4.avi"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 30 -c:v rawvideo -pix_fmt bgr24 "$out/hd_raw.avi"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 30 -c:v rawvideo -pix_fmt yuyv422 "$out/hd_yuy2.avi"

echo "| job | ours (s) | tool (s) | ours / tool |"
echo "|---|---|---|---|"
for f in emf/test-001.emf emf/EA-test-file-002.emf wmf/test_libuemf_ref.wmf; do
  src=$shared/corpus/$f
  size=$($k4i "$src" "$out/size.png" >/dev/null 2>&1; identify -format '%w %h' "$out/size.png")
  set -- $size
  pair "$f ($1 x $2) -> PNG vs inkscape" "$k4i $src $out/a.png" \
    "inkscape $src --export-type=png --export-filename=$out/b.png --export-width=$1 --export-height=$2"
done
# A legitimate large drawing, which the drawing's work budget must not slow:
# 4096 x 4096, 20 full-picture fills and 20,000 small rectangles and
# ellipses with their outlines.
/usr/bin/python3 - "$out/large.emf" <<'PY'
import struct, sys
I = lambda *v: struct.pack('<%di' % len(v), *v)
recs = [(39, I(1, 0, 0x0000FF, 0)), (37, I(1))] + [(43, I(0, 0, 4096, 4096))] * 20
for i in range(20000):
    x, y = (i * 41) % 4080, (i * 97) % 4080
    recs.append((42 if i % 2 else 43, I(x, y, x + 16, y + 16)))
head = bytearray(struct.pack('<II4i4iIIIIHH3i4i5i', 1, 108, 0, 0, 4096, 4096, 0, 0, 108373, 108373, 0x464D4520,
                             0x10000, 0, 0, 16, 0, 0, 0, 0, 960, 960, 254, 254, 0, 0, 0, 254000, 254000))
d = head + b''.join(struct.pack('<II', t, 8 + len(b)) + b for t, b in recs) + struct.pack('<5I', 14, 20, 0, 16, 20)
struct.pack_into('<II', d, 48, len(d), len(recs) + 2)
open(sys.argv[1], 'wb').write(d)
PY
pair "generated 4096 x 4096 EMF, 20,020 shapes -> PNG vs inkscape" "$k4i $out/large.emf $out/a.png" \
  "inkscape $out/large.emf --export-type=png --export-filename=$out/b.png --export-width=4096 --export-height=4096"
pair "1080p MPEG-4 AVI frame 0 -> PNG vs ffmpeg" "$k4i $out/hd_mpeg4.avi $out/a.png" \
  "ffmpeg -nostdin -v error -y -i $out/hd_mpeg4.avi -frames:v 1 $out/b.png"
pair "1080p BGR24 AVI frame 0 -> PNG vs ffmpeg" "$k4i $out/hd_raw.avi $out/a.png" \
  "ffmpeg -nostdin -v error -y -i $out/hd_raw.avi -frames:v 1 $out/b.png"
pair "1080p YUY2 AVI frame 0 -> PNG vs ffmpeg (accurate scaler)" "$k4i $out/hd_yuy2.avi $out/a.png" \
  "ffmpeg -nostdin -v error -y -i $out/hd_yuy2.avi -frames:v 1 -sws_flags bicubic+accurate_rnd+full_chroma_int $out/b.png"
