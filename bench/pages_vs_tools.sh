#!/usr/bin/env bash
# PostScript and PDF pages through the command line (the export) next to
# GraphicsMagick and ImageMagick doing the same job, as medians of
# alternating runs; ours both with the default worker threads and with
# KELVRA4IMAGE_THREADS=1. ImageMagick writes PDF through its EPDF coder,
# since Debian's policy file forbids its PDF coder. Its PostScript coders are
# forbidden too (they write an empty file), so PostScript is compared with
# GraphicsMagick alone. The output sizes follow the table.
# Usage: bench/pages_vs_tools.sh BUILD_DIR CORPUS_DIR [RUNS]
# CORPUS_DIR comes from ../shared/bench/make_corpus.sh; tools from scripts/setup-bench.sh.
set -euo pipefail
build=$1 corpus=$2 runs=${3:-9}
k4i=$build/kelvra4image
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

. "$(dirname "$0")/timing.sh"

ratio() { echo "$1 / $2" | bc -l; }

row() {  # name, output name, ours, gm, imagemagick or ""
  local name=$1 file=$2 ours=$3 gm=$4 im=$5 best
  if [ -n "$im" ]; then
    medians "$runs" "$ours" "KELVRA4IMAGE_THREADS=1 $ours" "$gm" "$im"
    best=$(echo "if (${MEDIANS[2]} < ${MEDIANS[3]}) ${MEDIANS[2]} else ${MEDIANS[3]}" | bc -l)
    printf '| %s | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f |\n' "$name" "${MEDIANS[0]}" "${MEDIANS[1]}" "${MEDIANS[2]}" \
      "${MEDIANS[3]}" "$(ratio "${MEDIANS[0]}" "$best")" "$(ratio "${MEDIANS[1]}" "$best")"
  else
    medians "$runs" "$ours" "KELVRA4IMAGE_THREADS=1 $ours" "$gm"
    printf '| %s | %.3f | %.3f | %.3f | - | %.2f | %.2f |\n' "$name" "${MEDIANS[0]}" "${MEDIANS[1]}" "${MEDIANS[2]}" \
      "$(ratio "${MEDIANS[0]}" "${MEDIANS[2]}")" "$(ratio "${MEDIANS[1]}" "${MEDIANS[2]}")"
  fi
  sizes+="$name: ours $(stat -c %s "$out/a.$file"), gm $(stat -c %s "$out/b.$file") bytes. "
}

sizes=""
echo "| job | ours (s) | ours, 1 thread (s) | gm convert (s) | ImageMagick (s) | ours / faster tool | 1 thread / faster tool |"
echo "|---|---|---|---|---|---|---|"
row "2 MP JPEG -> PDF" pdf "$k4i $corpus/photo2mp.jpg $out/a.pdf" "gm convert $corpus/photo2mp.jpg $out/b.pdf" \
  "/usr/bin/convert $corpus/photo2mp.jpg EPDF:$out/c.pdf"
row "2 MP JPEG -> PostScript" ps "$k4i $corpus/photo2mp.jpg $out/a.ps" "gm convert $corpus/photo2mp.jpg $out/b.ps" ""
row "300-dpi page PNG -> PDF (Group 4)" g4.pdf "$k4i $corpus/page300.png $out/a.g4.pdf" \
  "gm convert $corpus/page300.png -compress Group4 $out/b.g4.pdf" \
  "/usr/bin/convert $corpus/page300.png -compress Group4 EPDF:$out/c.g4.pdf"
echo
echo "$sizes"
