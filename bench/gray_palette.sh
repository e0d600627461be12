#!/usr/bin/env bash
# Gray and palette output through the command line (the export), as medians
# of alternating runs in one go:
#   - 24 MP JPEG -> BMP at gray256 and gray16 against the same at 24 bits;
#   - 24 MP JPEG -> gray JPEG against djpeg | ppmtopgm | cjpeg -quality 80;
#   - 24 MP JPEG -> 8-bit palette BMP, PNG and GIF, whole conversions, and the
#     split of the quantizer's work (bench/palette_split_bench.cpp).
# Usage: bench/gray_palette.sh BUILD_DIR CORPUS_DIR [RUNS]
# BUILD_DIR needs -DK4I_BENCH=ON; CORPUS_DIR comes from ../shared/bench/make_corpus.sh.
set -euo pipefail
build=$1 corpus=$2 runs=${3:-9}
k4i=$build/kelvra4image
photo=$corpus/photo24mp.jpg
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
t() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }

pair() {  # name, command, reference command
  local name=$1 ours=$2 theirs=$3 a=() b=()
  for ((i = 0; i < runs; i++)); do
    a+=("$(t bash -c "$ours")")
    b+=("$(t bash -c "$theirs")")
  done
  local ma mb
  ma=$(printf '%s\n' "${a[@]}" | median)
  mb=$(printf '%s\n' "${b[@]}" | median)
  printf '| %s | %.3f | %.3f | %.2f |\n' "$name" "$ma" "$mb" "$(echo "$ma / $mb" | bc -l)"
}

echo "| job | time (s) | reference (s) | ratio |"
echo "|---|---|---|---|"
ref24="$k4i --depth 24 $photo $out/c.bmp"
pair "JPEG -> BMP gray256 vs JPEG -> BMP 24" "$k4i --depth gray256 $photo $out/a.bmp" "$ref24"
pair "JPEG -> BMP gray16 vs JPEG -> BMP 24" "$k4i --depth gray16 $photo $out/b.bmp" "$ref24"
pair "JPEG -> gray JPEG vs djpeg | ppmtopgm | cjpeg -quality 80" "$k4i --depth gray256 $photo $out/a.jpg" \
  "djpeg $photo | ppmtopgm | cjpeg -quality 80 > $out/b.jpg"
pair "JPEG -> 8-bit BMP vs JPEG -> BMP 24" "$k4i --depth 8 $photo $out/d.bmp" "$ref24"
pair "JPEG -> 8-bit PNG vs JPEG -> BMP 24" "$k4i --depth 8 $photo $out/d.png" "$ref24"
pair "JPEG -> 8-bit GIF vs JPEG -> BMP 24" "$k4i --depth 8 $photo $out/d.gif" "$ref24"
echo
echo "quantizer split, 256 colours: $("$build/palette_split_bench" "$photo" 256 "$runs")"
