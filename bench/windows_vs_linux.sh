#!/bin/sh
# The DLL under Wine against the Linux library on the same whole conversions:
# the command line of each form (kelvra4image.exe through the DLL, and
# build/kelvra4image through libkelvra4image.so), alternating, medians.
#   sh bench/windows_vs_linux.sh LINUX_BUILD WINDOWS_BUILD CORPUS [RUNS]
# CORPUS is a folder made by ../shared/bench/make_corpus.sh. Wine's own start
# (the median of "kelvra4image.exe --version") is reported apart.
set -e
top="$(cd "$(dirname "$0")/.." && pwd)"
lin="$(cd "$1" && pwd)" win="$(cd "$2" && pwd)" corpus="$(cd "$3" && pwd)" runs="${4:-5}"
out=$(mktemp -d)
WINEPREFIX="${WINEPREFIX:-$win/wineprefix}"
export WINEPREFIX
# One wineserver for the whole run (it would otherwise start anew whenever
# it had timed out between two runs); ended with the run.
wineserver -p
trap 'wineserver -k; rm -rf "$out"' EXIT
now() { date +%s.%N; }
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
time_one() { # command...
  t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
  echo "$t1 - $t0" | bc
}
"$top/scripts/wine-run.sh" "$win/kelvra4image.exe" --version >/dev/null 2>&1  # warm the prefix
# A tiny conversion gives each form's fixed cost per process (under Wine the
# process start and USER32's start, which GetSysColor needs).
tiny="$top/samples/sample.bmp"
ls=$(for i in $(seq "$runs"); do time_one "$lin/kelvra4image" "$tiny" "$out/t.bmp"; done | median)
ws=$(for i in $(seq "$runs"); do time_one "$top/scripts/wine-run.sh" "$win/kelvra4image.exe" "$tiny" "$out/t.bmp"; done | median)
printf 'fixed cost per process (a 9 KB BMP -> BMP): Linux %.3f s, Windows under Wine %.3f s\n\n' "$ls" "$ws"
printf '| job | Linux (s) | Windows DLL under Wine (s) | Windows / Linux | same, fixed costs taken off |\n|---|---|---|---|---|\n'
for job in "photo24mp.jpg png" "photo24mp.png jpg"; do
  set -- $job
  src="$corpus/$1" ext=$2
  : >"$out/l" ; : >"$out/w"
  for i in $(seq "$runs"); do
    time_one "$lin/kelvra4image" "$src" "$out/l.$ext" >>"$out/l"
    time_one "$top/scripts/wine-run.sh" "$win/kelvra4image.exe" "$src" "$out/w.$ext" >>"$out/w"
  done
  cmp -s "$out/l.$ext" "$out/w.$ext" && same="identical output" || same="outputs differ"
  l=$(median <"$out/l") w=$(median <"$out/w")
  printf '| 24 MP %s -> %s (%s) | %.3f | %.3f | %.2f | %.2f |\n' "${1##*.}" "$ext" "$same" "$l" "$w" \
    "$(echo "$w / $l" | bc -l)" "$(echo "($w - $ws) / ($l - $ls)" | bc -l)"
done
