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

# The legitimate large cases of the reader's work bounds: JPEG strips and
# tiles (each frame checked against its segment), many one-row strips (each
# read cut at what it decodes to), fax rows four pages wide (decoded straight
# into the bitmap). Read into PPM, which costs every program little.
tiffcp -c jpeg:75 -r 16 "$corpus/photo24mp_lzw.tif" "$out/jpeg_strips.tif"
tiffcp -c jpeg:75 -t -w 256 -l 256 "$corpus/photo24mp_lzw.tif" "$out/jpeg_tiles.tif"
convert "$corpus/page300.png" -depth 8 -type Grayscale "$out/gray.tif"
tiffcp -c none -r 1 "$out/gray.tif" "$out/gray_rows.tif"
convert "$corpus/page300.png" "$corpus/page300.png" "$corpus/page300.png" "$corpus/page300.png" +append \
  -monochrome "$out/wide.pbm"
convert "$out/wide.pbm" -compress group4 "$out/wide_g4.tif"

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
  for f in jpeg_strips:"24 MP JPEG TIFF, 16-row strips" jpeg_tiles:"24 MP JPEG TIFF, 256 x 256 tiles" \
           gray_rows:"page, 8-bit gray, 3508 one-row strips" wide_g4:"G4 page four pages wide (9920 x 3508)"; do
    row "${f#*:} -> PPM, threads $threads" \
      "$env $k4i $out/${f%%:*}.tif $out/a.ppm" \
      "$venv vips copy $out/${f%%:*}.tif $out/b.ppm" \
      "$menv convert $out/${f%%:*}.tif $out/c.ppm"
  done
done
