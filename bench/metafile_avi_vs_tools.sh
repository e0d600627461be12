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

echo "| job | ours (s) | tool (s) | ours / tool |"
echo "|---|---|---|---|"
for f in emf/test-001.emf emf/EA-test-file-002.emf wmf/test_libuemf_ref.wmf; do
  src=$shared/corpus/$f
  size=$($k4i "$src" "$out/size.png" >/dev/null 2>&1; identify -format '%w %h' "$out/size.png")
  set -- $size
  pair "$f ($1 x $2) -> PNG vs inkscape" "$k4i $src $out/a.png" \
    "inkscape $src --export-type=png --export-filename=$out/b.png --export-width=$1 --export-height=$2"
done
pair "1080p MPEG-4 AVI frame 0 -> PNG vs ffmpeg" "$k4i $out/hd_mpeg4.avi $out/a.png" \
  "ffmpeg -nostdin -v error -y -i $out/hd_mpeg4.avi -frames:v 1 $out/b.png"
pair "1080p BGR24 AVI frame 0 -> PNG vs ffmpeg" "$k4i $out/hd_raw.avi $out/a.png" \
  "ffmpeg -nostdin -v error -y -i $out/hd_raw.avi -frames:v 1 $out/b.png"
