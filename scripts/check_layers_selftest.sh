#!/bin/sh
# Shows that scripts/check_layers.sh catches the includes it is there for.
# It copies what the check reads (the script, src/ and include/) to a
# scratch folder, adds one file for each kind of fault, runs the check once
# and expects it to fail with the message of every fault and with no other
# message. Every fault is a file of its own, so each message is that
# fault's alone (any message fails the check), and the absence of others
# shows that the rest of the tree passes. The faults:
#   - an include upwards written with angle brackets (src/ is on the
#     include path, so it compiles);
#   - an include upwards from a .hpp header that no file includes;
#   - an include upwards through a macro;
#   - codecs/bmp and codecs/png including each other (a circle of folders
#     of one layer, though no file includes itself);
#   - an include upwards under #ifdef _WIN32, and one in a *_win32.cpp
#     source, which only the Windows pass sees;
#   - a file in a folder that is not a layer;
#   - a header the preprocessor cannot get through.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/check_layers_selftest.XXXXXX")
trap "cp \"\$work\"/output /tmp/selftest_output.txt; rm -rf \"\$work\"" EXIT
trap 'exit 1' HUP INT TERM
mkdir "$work/scripts"
cp "$top/scripts/check_layers.sh" "$work/scripts/"
cp -R "$top/src" "$top/include" "$work/"
cd "$work"

# A header of the io layer, which is above codecs and platform.
up=io/format_table.h
if [ ! -f "src/$up" ]; then
  for h in src/io/*.h; do up=${h#src/}; break; done
fi

add() { mkdir -p "$(dirname "$1")"; printf '%s\n' "$2" >"$1"; }
add src/codecs/bmp/fault_angle.cpp "#include <$up>"
add src/codecs/png/fault_upward.hpp "#pragma once
#include \"$up\""
add src/codecs/tga/fault_macro.cpp "#define FAULT_HEADER \"$up\"
#include FAULT_HEADER"
add src/codecs/bmp/fault_loop_base.h "#pragma once"
add src/codecs/png/fault_loop.h "#pragma once
#include \"codecs/bmp/fault_loop_base.h\""
add src/codecs/bmp/fault_loop.cpp "#include \"codecs/png/fault_loop.h\""
add src/codecs/pcx/fault_windows.h "#pragma once
#ifdef _WIN32
#include <$up>
#endif"
add src/platform/fault_win32.cpp "#include \"$up\""
add src/tools/fault.h "#pragma once"
add src/codecs/bmp/fault_broken.h "#if"

cat >expected <<EOF
check_layers: src/codecs/bmp/fault_angle.cpp (codecs) includes src/$up (io), a higher layer
check_layers: src/codecs/png/fault_upward.hpp (codecs) includes src/$up (io), a higher layer
check_layers: src/codecs/tga/fault_macro.cpp (codecs) includes src/$up (io), a higher layer
check_layers: folders of one layer include each other in a circle: codecs/bmp → codecs/png → codecs/bmp
check_layers: src/codecs/pcx/fault_windows.h (codecs) includes src/$up (io), a higher layer (seen for Windows
check_layers: src/platform/fault_win32.cpp (platform) includes src/$up (io), a higher layer (seen for Windows
check_layers: src/tools/fault.h is in a folder that is not a layer (tools)
check_layers: the preprocessor failed on src/codecs/bmp/fault_broken.h
EOF

status=0
sh scripts/check_layers.sh >output 2>&1 || status=$?
bad=0
if [ "$status" -ne 1 ]; then
  echo "check_layers_selftest: the check exited with $status on the faulty tree, not 1"
  bad=1
fi
while IFS= read -r line; do
  if ! grep -qF -- "$line" output; then
    echo "check_layers_selftest: missing: $line"
    bad=1
  fi
done <expected
if grep '^check_layers:' output | grep -vF -f expected >unexpected; then
  echo "check_layers_selftest: more than the faults was reported:"
  cat unexpected
  bad=1
fi
if [ $bad -ne 0 ]; then
  echo "check_layers_selftest: the check said:"
  cat output
  exit 1
fi
echo "check_layers_selftest: all $(wc -l <expected) faults were caught, and nothing else"
