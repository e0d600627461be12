#!/usr/bin/env bash
# Whole conversions through two builds of the command line, as medians of
# alternating runs: a change against the commit before it.
# Usage: bench/compare_builds.sh NEW_CLI OLD_CLI CORPUS_DIR [RUNS]
set -euo pipefail
new=$1 old=$2 corpus=$3 runs=${4:-5}
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
t() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
pair() {
  local name=$1 args=$2 a=() b=()
  for ((i = 0; i < runs; i++)); do
    a+=("$(t bash -c "$new $args")"); b+=("$(t bash -c "$old $args")")
  done
  local ma mb
  ma=$(printf '%s\n' "${a[@]}" | median); mb=$(printf '%s\n' "${b[@]}" | median)
  printf '| %s | %.3f | %.3f | %.3f |\n' "$name" "$ma" "$mb" "$(echo "$ma / $mb" | bc -l)"
}
echo "| job | after (s) | before (s) | after / before |"
echo "|---|---|---|---|"
pair "24 MP JPEG -> BMP" "$corpus/photo24mp.jpg $out/a.bmp"
pair "24 MP BMP -> JPEG q75" "--jpeg-quality 75 $corpus/photo24mp.bmp $out/a.jpg"
pair "24 MP JPEG -> PNG" "$corpus/photo24mp.jpg $out/a.png"
pair "24 MP PNG -> JPEG" "$corpus/photo24mp.png $out/a.jpg"
pair "2 MP JPEG -> GIF" "$corpus/photo2mp.jpg $out/a.gif"
pair "2 MP GIF -> PNG" "$corpus/photo2mp_256.gif $out/b.png"
pair "2 MP PGM -> PCX" "$corpus/photo2mp_gray.pgm $out/a.pcx"
pair "A4 PBM -> PNG" "$corpus/page300.pbm $out/p.png"
pair "24 MP TIFF LZW -> BMP" "$corpus/photo24mp_lzw.tif $out/l.bmp"
pair "A4 G4 TIFF -> PNG" "$corpus/page300_g4.tif $out/g.png"
