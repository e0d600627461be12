#!/bin/sh
# Checks kelvra4image.dll against its .def: exactly the .def's exports,
# undecorated, at the .def's ordinals (ConvertFilesWithImageIE at 1), and
# imports of system DLLs only.
#   sh scripts/check-windows-exports.sh DLL DEF
set -e
dll="$1" def="$2"
dump=$(i686-w64-mingw32-objdump -p "$dll")
base=$(echo "$dump" | sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p')
[ -n "$base" ] || { echo "no export table in $dll" >&2; exit 1; }
# "[   0] Name" rows give each name's ordinal less the base.
have=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' |
  while read -r i name; do echo "$((i + base)) $name"; done | sort -n)
want=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)@[0-9]* @\([0-9]*\).*/\2 \1/p' "$def" | sort -n)
if [ "$have" != "$want" ]; then
  echo "exports of $dll differ from $def" >&2
  echo "have:" >&2; echo "$have" >&2
  echo "want:" >&2; echo "$want" >&2
  exit 1
fi
echo "$have" | grep -qx "1 ConvertFilesWithImageIE" || { echo "ordinal 1 is not ConvertFilesWithImageIE" >&2; exit 1; }
echo "$have" | grep -qx "2 Kelvra4ImageLastError" || { echo "ordinal 2 is not Kelvra4ImageLastError" >&2; exit 1; }
imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -uf)
[ -n "$imports" ] || { echo "no imports found in $dll" >&2; exit 1; }
for d in $imports; do
  case "$(echo "$d" | tr 'A-Z' 'a-z')" in
    kernel32.dll|user32.dll|gdi32.dll|msvcrt.dll|advapi32.dll|shell32.dll|ole32.dll|oleaut32.dll|avifil32.dll|msvfw32.dll|winmm.dll|ws2_32.dll|bcrypt.dll) ;;
    *) echo "$dll imports $d, which is not a system DLL" >&2; exit 1 ;;
  esac
done
echo "exports:"; echo "$have"
echo "imports:" $imports
