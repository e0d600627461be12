#!/usr/bin/env bash
# TIFF conversions through the command line (the export) next to libvips and
# ImageMagick, with one worker thread each and with their default threads;
# medians of alternating runs.
# Usage: bench/tiff_vs_tools.sh BUILD_DIR CORPUS_DIR [RUNS]
# CORPUS_DIR comes from ../shared/bench/make_corpus.sh; tools from scripts/setup-bench.sh.
set -euo pipefail
build=$1 corpus=$2 runs=${3:-5}
k4i=$build/kelvra4image
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

. "$(dirname "$0")/timing.sh"

row() {  # name, ours, vips, magick
  local name=$1 ma mb mc
  medians "$runs" "$2" "$3" "$4"
  ma=${MEDIANS[0]} mb=${MEDIANS[1]} mc=${MEDIANS[2]}
  printf '| %s | %.3f | %.3f | %.3f | %.2f | %.2f |\n' "$name" "$ma" "$mb" "$mc" \
    "$(echo "$ma / $mb" | bc -l)" "$(echo "$ma / $mc" | bc -l)"
}

echo "| job | ours (s) | vips (s) | magick (s) | ours / vips | ours / magick |"
echo "|---|---|---|---|---|---|"
for threads in 1 default; do
  if [[ $threads == 1 ]]; then
    env="KELVRA4IMAGE_THREADS=1" venv="VIPS_CONCURRENCY=1" menv="MAGICK_THREAD_LIMIT=1"
  else
    env="" venv="" menv=""
  fi
  row "24 MP TIFF LZW -> JPEG q75, threads $threads" \
    "$env $k4i --jpeg-quality 75 $corpus/photo24mp_lzw.tif $out/a.jpg" \
    "$venv vips copy $corpus/photo24mp_lzw.tif $out/b.jpg[Q=75]" \
    "$menv convert $corpus/photo24mp_lzw.tif -quality 75 $out/c.jpg"
  row "24 MP JPEG -> TIFF LZW, threads $threads" \
    "$env $k4i --tiff-compression lzw $corpus/photo24mp.jpg $out/a.tif" \
    "$venv vips copy $corpus/photo24mp.jpg $out/b.tif[compression=lzw,predictor=horizontal]" \
    "$menv convert $corpus/photo24mp.jpg -compress lzw -define tiff:predictor=2 $out/c.tif"
  row "300-dpi page PNG -> G4 TIFF, threads $threads" \
    "$env $k4i --tiff-compression g4 --depth 1 $corpus/page300.png $out/a.tif" \
    "$venv vips copy $corpus/page300.png $out/b.tif[compression=ccittfax4,bitdepth=1]" \
    "$menv convert $corpus/page300.png -compress group4 $out/c.tif"
  row "300-dpi page G4 TIFF -> PNG, threads $threads" \
    "$env $k4i $corpus/page300_g4.tif $out/a.png" \
    "$venv vips copy $corpus/page300_g4.tif $out/b.png" \
    "$menv convert $corpus/page300_g4.tif $out/c.png"
done
