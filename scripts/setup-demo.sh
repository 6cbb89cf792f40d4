#!/bin/sh
# Opens Setup on a server directory when there is a display to show it on.
#   scripts/setup-demo.sh SERVER_DIR [SETUP_LETTERS...]
# The directory is created when missing; Setup runs in it, so Kelvor.INI (or
# .TNI) and Setup.INI there are the profiles it edits. Letters are passed on
# (for example L to open the local notebook at once). BUILD names the build
# directory (default: build beside this script's folder). While Setup is open, a
# statistics block is published as a running server would (statsblock).
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 SERVER_DIR [SETUP_LETTERS...]" >&2
  exit 2
fi
dir=$1
shift
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "setup-demo: no display (DISPLAY and WAYLAND_DISPLAY are unset): skipped Setup for $dir"
  exit 0
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
case $build in /*) ;; *) build=$here/$build ;; esac
setup=$build/bin/Setup
if [ ! -x "$setup" ]; then
  echo "setup-demo: $setup is not built (cmake --build $build --target Setup)" >&2
  exit 1
fi
mkdir -p "$dir"
cd "$dir"
# A statistics block as a running server publishes it, so that the statistics page shows live
# figures; removed again when Setup closes.
stats=
if [ -x "$build/bin/statsblock" ]; then
  "$build/bin/statsblock" 0.5 8 2 0.25 0.1 30 1 2 3600 &
  stats=$!
fi
status=0
"$setup" "$@" || status=$?
[ -n "$stats" ] && kill "$stats" 2>/dev/null && wait "$stats" 2>/dev/null
exit $status
