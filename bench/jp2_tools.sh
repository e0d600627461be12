#!/usr/bin/env bash
# JPEG 2000 through the command line (the export) next to OpenJPEG's own
# tools: PNG -> JP2 lossless and JP2 -> PNG, on the 2 MP and 24 MP photos,
# single-threaded (KELVRA4IMAGE_THREADS=1 vs the tools' default of one
# thread) and threaded (KELVRA4IMAGE_THREADS=N vs the tools' -threads N,
# and vs their single thread). Medians of alternating runs: wall time, and
# processor time (user + system), which a shared machine disturbs less.
# The last line gives the start-up of both programs alone (ours loads every
# format's libraries, FFmpeg's included, before it converts anything).
# Usage: [SIZES="2 24"] bench/jp2_tools.sh BUILD_DIR CORPUS_DIR [RUNS] [THREADS]
# CORPUS_DIR comes from ../shared/bench/make_corpus.sh; the tools from
# libopenjp2-tools.
set -euo pipefail
build=$1 corpus=$2 runs=${3:-5} threads=${4:-8}
k4i=$build/kelvra4image
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Prints "wall cpu" for one run of a command line.
t() { local TIMEFORMAT='%R %U %S' r; r=$( { time bash -c "$1" >/dev/null 2>&1; } 2>&1 ); echo "$r" | awk '{printf "%s %.3f\n", $1, $2 + $3}'; }

pair() {  # name, our command, their command
  local name=$1 ours=$2 theirs=$3 aw=() ac=() bw=() bc=() r
  for ((i = 0; i < runs; i++)); do
    r=$(t "$ours"); aw+=("${r% *}"); ac+=("${r#* }")
    r=$(t "$theirs"); bw+=("${r% *}"); bc+=("${r#* }")
  done
  local maw mac mbw mbc
  maw=$(printf '%s\n' "${aw[@]}" | median); mac=$(printf '%s\n' "${ac[@]}" | median)
  mbw=$(printf '%s\n' "${bw[@]}" | median); mbc=$(printf '%s\n' "${bc[@]}" | median)
  printf '| %s | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f |\n' "$name" "$maw" "$mbw" "$(echo "$maw / $mbw" | bc -l)" \
    "$mac" "$mbc" "$(echo "$mac / $mbc" | bc -l)"
}

echo "| job | ours wall (s) | tool wall (s) | wall ratio | ours cpu (s) | tool cpu (s) | cpu ratio |"
echo "|---|---|---|---|---|---|---|"
for mp in ${SIZES:-2 24}; do
  png=$corpus/photo${mp}mp.png
  opj_compress -i "$png" -o "$out/src$mp.jp2" >/dev/null 2>&1
  src=$out/src$mp.jp2
  pair "$mp MP PNG -> JP2, 1 thread vs opj_compress" \
    "KELVRA4IMAGE_THREADS=1 $k4i $png $out/a.jp2" "opj_compress -i $png -o $out/b.jp2"
  pair "$mp MP JP2 -> PNG, 1 thread vs opj_decompress" \
    "KELVRA4IMAGE_THREADS=1 $k4i $src $out/a.png" "opj_decompress -i $src -o $out/b.png"
  pair "$mp MP PNG -> JP2, $threads threads vs opj_compress (1 thread)" \
    "KELVRA4IMAGE_THREADS=$threads $k4i $png $out/a.jp2" "opj_compress -i $png -o $out/b.jp2"
  pair "$mp MP JP2 -> PNG, $threads threads vs opj_decompress (1 thread)" \
    "KELVRA4IMAGE_THREADS=$threads $k4i $src $out/a.png" "opj_decompress -i $src -o $out/b.png"
  pair "$mp MP PNG -> JP2, $threads threads vs opj_compress -threads $threads" \
    "KELVRA4IMAGE_THREADS=$threads $k4i $png $out/a.jp2" "opj_compress -threads $threads -i $png -o $out/b.jp2"
  pair "$mp MP JP2 -> PNG, $threads threads vs opj_decompress -threads $threads" \
    "KELVRA4IMAGE_THREADS=$threads $k4i $src $out/a.png" "opj_decompress -threads $threads -i $src -o $out/b.png"
done
cmp -s "$out/a.jp2" "$out/b.jp2" && echo "(the last JP2 files written are byte-identical)"
# The precinct and code-block budget's legitimate large case: small code
# blocks and precincts (16 x 16 in 64 x 64), still within the budget,
# decoded like the tool's.
for mp in ${SIZES:-2 24}; do
  opj_compress -b 16,16 -c '[64,64]' -i "$corpus/photo${mp}mp.png" -o "$out/small$mp.jp2" >/dev/null 2>&1
  pair "$mp MP JP2 of 16 x 16 blocks in 64 x 64 precincts -> PNG, 1 thread vs opj_decompress" \
    "KELVRA4IMAGE_THREADS=1 $k4i $out/small$mp.jp2 $out/a.png" "opj_decompress -i $out/small$mp.jp2 -o $out/b.png"
done
pair "process start alone: $k4i vs opj_compress -h" "$k4i" "opj_compress -h"
