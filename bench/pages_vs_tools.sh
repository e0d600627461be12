#!/usr/bin/env bash
# PostScript and PDF pages through the command line (the export) next to
# GraphicsMagick and ImageMagick doing the same job, as medians of
# alternating runs. ImageMagick writes PDF through its EPDF coder, since
# Debian's policy file forbids its PDF coder.
# Usage: bench/pages_vs_tools.sh BUILD_DIR CORPUS_DIR [RUNS]
# CORPUS_DIR comes from ../shared/bench/make_corpus.sh; tools from scripts/setup-bench.sh.
set -euo pipefail
build=$1 corpus=$2 runs=${3:-9}
k4i=$build/kelvra4image
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
t() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }

triple() {  # name, ours, gm, imagemagick
  local name=$1 a=() b=() c=()
  for ((i = 0; i < runs; i++)); do
    a+=("$(t bash -c "$2")")
    b+=("$(t bash -c "$3")")
    c+=("$(t bash -c "$4")")
  done
  local ma mb mc best
  ma=$(printf '%s\n' "${a[@]}" | median)
  mb=$(printf '%s\n' "${b[@]}" | median)
  mc=$(printf '%s\n' "${c[@]}" | median)
  best=$(echo "if ($mb < $mc) $mb else $mc" | bc -l)
  printf '| %s | %.3f | %.3f | %.3f | %.2f |\n' "$name" "$ma" "$mb" "$mc" "$(echo "$ma / $best" | bc -l)"
}

echo "| job | ours (s) | gm convert (s) | ImageMagick (s) | ours / faster tool |"
echo "|---|---|---|---|---|"
triple "2 MP JPEG -> PDF" "$k4i $corpus/photo2mp.jpg $out/a.pdf" "gm convert $corpus/photo2mp.jpg $out/b.pdf" \
  "/usr/bin/convert $corpus/photo2mp.jpg EPDF:$out/c.pdf"
triple "2 MP JPEG -> PostScript" "$k4i $corpus/photo2mp.jpg $out/a.ps" "gm convert $corpus/photo2mp.jpg $out/b.ps" \
  "/usr/bin/convert $corpus/photo2mp.jpg $out/c.ps"
triple "300-dpi page PNG -> PDF (Group 4)" "$k4i $corpus/page300.png $out/p.pdf" \
  "gm convert $corpus/page300.png -compress Group4 $out/q.pdf" \
  "/usr/bin/convert $corpus/page300.png -compress Group4 EPDF:$out/r.pdf"
