#!/bin/sh
# Fails when a source under src/ includes a header of a higher layer.
# The layers, lowest first; a folder may include its own layer and those below.
set -e
cd "$(dirname "$0")/.."
LAYERS="platform image codec_api color codecs io entry"

rank() {
  i=0
  for l in $LAYERS; do
    if [ "$l" = "$1" ]; then echo $i; return; fi
    i=$((i + 1))
  done
  echo -1
}

status=0
for f in $(find src -name '*.h' -o -name '*.cpp' | sort); do
  own=$(echo "$f" | cut -d/ -f2)
  own_rank=$(rank "$own")
  if [ "$own_rank" -lt 0 ]; then
    echo "check_layers: $f is in a folder that is not a layer ($own)"
    status=1
    continue
  fi
  for inc in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f"); do
    case "$inc" in */*) ;; *) continue ;; esac
    dep=$(echo "$inc" | cut -d/ -f1)
    dep_rank=$(rank "$dep")
    if [ "$dep_rank" -lt 0 ]; then
      echo "check_layers: $f includes $inc from a folder that is not a layer"
      status=1
    elif [ "$dep_rank" -gt "$own_rank" ]; then
      echo "check_layers: $f ($own) includes $inc ($dep), a higher layer"
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "check_layers: every include runs downwards ($LAYERS)"
exit $status
