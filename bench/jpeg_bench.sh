#!/usr/bin/env bash
# jpeg_bench.sh BUILD_DIR [CORPUS_DIR] [PAIRS]
# Times JPEG -> BMP against `djpeg -bmp` and BMP -> JPEG (quality 75) against
# `cjpeg -quality 75` on the 24-megapixel photograph, as alternating pairs;
# prints the medians and their ratio. Uses the command-line tool when it can
# write BMP, and the jpeg_bench helper (JPEG adapters plus a bare BMP row
# copy) otherwise; build with -DK4I_BENCH=ON.
set -euo pipefail
build=${1:?usage: jpeg_bench.sh BUILD_DIR [CORPUS_DIR] [PAIRS]}
corpus=${2:-/work/bench-corpus}
pairs=${3:-9}
jpg=$corpus/photo24mp.jpg
bmp=$corpus/photo24mp.bmp
[[ -f $jpg && -f $bmp ]] || { echo "no $jpg / $bmp (run make_corpus.sh)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cli=$build/kelvra4image
helper=$build/jpeg_bench
if "$cli" "$corpus/photo2mp.jpg" "$tmp/probe.bmp" 2>/dev/null && "$cli" "$tmp/probe.bmp" "$tmp/probe.jpg" 2>/dev/null; then
  ours_dec=("$cli" "$jpg" "$tmp/ours.bmp")
  ours_enc=("$cli" --jpeg-quality 75 "$bmp" "$tmp/ours.jpg")
  how="command line (export)"
else
  [[ -x $helper ]] || { echo "no BMP codec in $cli and no $helper" >&2; exit 1; }
  ours_dec=("$helper" decode "$jpg" "$tmp/ours.bmp")
  ours_enc=("$helper" encode "$bmp" "$tmp/ours.jpg" 75)
  how="jpeg_bench helper (JPEG adapters, bare BMP rows)"
fi

now() { date +%s.%N; }
timeit() { local t0 t1; t0=$(now); "$@" >/dev/null; t1=$(now); echo "$t1 - $t0" | bc -l; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

run_pair() {  # name, tool (array name), ours (array name)
  local name=$1; local -n tool=$2 ours=$3
  local -a tt=() oo=()
  for ((i = 0; i < pairs; i++)); do
    tt+=("$(timeit "${tool[@]}")")
    oo+=("$(timeit "${ours[@]}")")
  done
  local mt mo
  mt=$(printf '%s\n' "${tt[@]}" | median)
  mo=$(printf '%s\n' "${oo[@]}" | median)
  printf '%-22s tool %.3f s  ours %.3f s  ratio %.3f\n' "$name" "$mt" "$mo" "$(echo "$mo / $mt" | bc -l)"
}

echo "# $how, $pairs alternating pairs, medians"
tool_dec=(djpeg -bmp -outfile "$tmp/tool.bmp" "$jpg")
tool_enc=(cjpeg -quality 75 -outfile "$tmp/tool.jpg" "$bmp")
run_pair "JPEG->BMP (djpeg)" tool_dec ours_dec
run_pair "BMP->JPEG q75 (cjpeg)" tool_enc ours_enc
ls -l "$tmp/tool.jpg" "$tmp/ours.jpg" | awk '{print "#", $5, $9}'
