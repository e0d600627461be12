#!/usr/bin/env bash
# Whole conversions through the command line (the export) next to well-known
# tools doing the same job, as medians of alternating runs.
# Usage: bench/export_vs_tools.sh BUILD_DIR CORPUS_DIR [RUNS]
# CORPUS_DIR comes from ../shared/bench/make_corpus.sh; tools from scripts/setup-bench.sh.
set -euo pipefail
build=$1 corpus=$2 runs=${3:-9}
k4i=$build/kelvra4image
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

. "$(dirname "$0")/timing.sh"

pair() {  # name, our command, their command
  local name=$1 ma mb
  medians "$runs" "$2" "$3"
  ma=${MEDIANS[0]} mb=${MEDIANS[1]}
  printf '| %s | %.3f | %.3f | %.2f |\n' "$name" "$ma" "$mb" "$(echo "$ma / $mb" | bc -l)"
}

echo "| job | ours (s) | tool (s) | ours / tool |"
echo "|---|---|---|---|"
pair "24 MP JPEG -> BMP vs djpeg -bmp" "$k4i $corpus/photo24mp.jpg $out/a.bmp" "djpeg -bmp -outfile $out/b.bmp $corpus/photo24mp.jpg"
pair "24 MP BMP -> JPEG q75 vs cjpeg -quality 75" "$k4i --jpeg-quality 75 $corpus/photo24mp.bmp $out/a.jpg" "cjpeg -quality 75 -outfile $out/b.jpg $corpus/photo24mp.bmp"
pair "24 MP JPEG -> PNG vs ImageMagick" "$k4i $corpus/photo24mp.jpg $out/a.png" "/usr/bin/convert $corpus/photo24mp.jpg $out/b.png"
pair "24 MP JPEG -> PNG vs vips (1 thread)" "$k4i $corpus/photo24mp.jpg $out/a.png" "VIPS_CONCURRENCY=1 vips copy $corpus/photo24mp.jpg $out/c.png"
pair "24 MP PNG -> JPEG vs ImageMagick" "$k4i $corpus/photo24mp.png $out/a.jpg" "/usr/bin/convert $corpus/photo24mp.png $out/b.jpg"
pair "24 MP PNG -> JPEG vs vips (1 thread)" "$k4i $corpus/photo24mp.png $out/a.jpg" "VIPS_CONCURRENCY=1 vips copy $corpus/photo24mp.png $out/c.jpg"
pair "2 MP JPEG -> GIF (256 colours) vs gm convert" "$k4i $corpus/photo2mp.jpg $out/a.gif" "gm convert $corpus/photo2mp.jpg $out/b.gif"
