#!/usr/bin/env bash
# Converts a table of corpus files at the gray and palette depths into every
# palette-capable format with two builds of the command line and compares the
# written bytes: a change to the mapping paths must leave every file as it was.
# Usage: bench/compare_outputs.sh OLD_CLI NEW_CLI [CORPUS_DIR] [BENCH_CORPUS_DIR]
# Exit status 1 when any output differs (or one build writes a file the other
# does not).
set -uo pipefail
old=$1 new=$2
corpus=${3:-$(dirname "$0")/../../shared/corpus}
bench=${4:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

files=(
  jpeg/Canon_40D.jpg jpeg/BlueSquare.jpg jpeg/PaintTool_sample.jpg
  png/basn2c08.png png/basn3p08.png png/basn3p04.png png/basn0g08.png png/basn0g16.png png/basn0g01.png
  png/basn4a08.png png/basn6a08.png png/1_trns.png png/bw_gradient.png
  gif/hopper.gif gif/transparent.gif gif/text_mono.gif gif/all-blues.gif
  bmp/Info_8_Bit.bmp bmp/Info_4_Bit.bmp bmp/Info_1_Bit.bmp bmp/Info_R8_G8_B8.bmp bmp/V5_A8_R8_G8_B8_Rgb.bmp
  tga/200x32_rgba_tl_rle.tga tga/bricks-gray.tga tga/200x32_p_bl_rle.tga
  ico/bmp-32bpp-alpha.ico ico/hopper.ico
  pcx/gen-netpbm-16c-planes.pcx pcx/test-bpp24.pcx
  pnm/hopper_8bit.ppm pnm/hopper_16bit.pgm pnm/hopper_1bit.pbm
  wbmp/$(ls "$corpus/wbmp" | head -1)
)
[ -n "$bench" ] && files+=("$bench/photo2mp.jpg")
depths=(gray256 gray16 8 4 1)
targets=(bmp bmp-rle pcx tif tga ico gif png wbmp)

same=0 differ=0 neither=0
for f in "${files[@]}"; do
  src=$f
  [ -f "$src" ] || src=$corpus/$f
  [ -f "$src" ] || { echo "missing: $f"; continue; }
  for d in "${depths[@]}"; do
    for t in "${targets[@]}"; do
      ext=${t%-rle}
      opts=(--depth "$d")
      [ "$t" = bmp-rle ] && opts+=(--bmp-rle)
      "$old" "${opts[@]}" "$src" "$out/a.$ext" >/dev/null 2>&1
      ra=$?
      "$new" "${opts[@]}" "$src" "$out/b.$ext" >/dev/null 2>&1
      rb=$?
      if [ ! -f "$out/a.$ext" ] && [ ! -f "$out/b.$ext" ] && [ $ra = $rb ]; then
        neither=$((neither + 1))
      elif [ $ra = $rb ] && cmp -s "$out/a.$ext" "$out/b.$ext"; then
        same=$((same + 1))
      else
        differ=$((differ + 1))
        echo "DIFFERS: $f --depth $d -> $t (exit $ra / $rb)"
      fi
      rm -f "$out/a.$ext" "$out/b.$ext"
    done
  done
done
echo "identical: $same, different: $differ, written by neither: $neither"
[ $differ = 0 ]
