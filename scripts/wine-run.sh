#!/bin/sh
# Runs a 32-bit Windows program under Wine in the build's own prefix
# (WINEPREFIX, made once by scripts/test-windows.sh), without Wine's debug
# chatter. Z: maps the Linux root, so Linux paths work as arguments.
: "${WINEPREFIX:=${K4I_WINEPREFIX:-$HOME/.wine-k4i}}"
WINEARCH=win32
WINEDEBUG="${WINEDEBUG:--all}"
export WINEPREFIX WINEARCH WINEDEBUG
exec wine "$@"
