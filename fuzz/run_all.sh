#!/usr/bin/env bash
# Runs every reader fuzzer (or the ones named) for a fixed time each and
# prints the executions per reader, for fuzz/README.md.
# Usage: fuzz/run_all.sh BUILD_FUZZ_DIR [SECONDS_EACH (3600)] [READER...]
#   e.g. fuzz/run_all.sh build-fuzz 300 bmp pcx
# Work folders (new inputs, findings, logs) go to ${K4I_FUZZ_WORK:-/tmp/k4i-fuzz}.
# Findings are libFuzzer artifacts (crash-*, leak-*, timeout-*, oom-*) in
# WORK/<reader>/; minimise them and keep them under tests/data/crashers/.
set -uo pipefail
build=${1:?usage: run_all.sh BUILD_FUZZ_DIR [SECONDS_EACH] [READER...]}
secs=${2:-3600}
shift $(( $# >= 2 ? 2 : 1 ))
here=$(cd "$(dirname "$0")" && pwd)
shared=$here/../../shared/corpus
work=${K4I_FUZZ_WORK:-/tmp/k4i-fuzz}

readers=("$@")
if [ ${#readers[@]} -eq 0 ]; then
  for f in "$build"/fuzz/*_reader_fuzzer; do
    n=$(basename "$f"); readers+=("${n%_reader_fuzzer}")
  done
fi

# The shared corpus folders that seed each reader.
seeds_for() {
  case $1 in
    pxm) echo "$shared/pnm" ;;
    ico) echo "$shared/ico $shared/cur" ;;
    *) echo "$shared/$1" ;;
  esac
}

printf '| reader | seconds | executions | findings |\n|---|---|---|---|\n'
for r in "${readers[@]}"; do
  bin=$build/fuzz/${r}_reader_fuzzer
  [ -x "$bin" ] || { echo "no fuzzer $bin" >&2; continue; }
  dir=$work/$r
  mkdir -p "$dir/corpus"
  extra=()
  for s in $(seeds_for "$r"); do [ -d "$s" ] && extra+=("$s"); done
  "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "${extra[@]}" >"$dir/log.txt" 2>&1
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log.txt" | grep -o '[0-9]*$' | tail -1)
  found=$(find "$dir" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' \
    -o -maxdepth 1 -name 'oom-*' | wc -l)
  printf '| %s | %s | %s | %s |\n' "$r" "$secs" "${execs:-?}" "$found"
done
