#!/bin/sh
# Opens Setup on a server directory when there is a display to show it on.
#   scripts/setup-demo.sh SERVER_DIR [SETUP_LETTERS...]
# The directory is created when missing; Setup runs in it, so Kelvor.INI (or
# .TNI) and Setup.INI there are the profiles it edits. Letters are passed on
# (for example L to open the local notebook at once). BUILD names the build
# directory (default: build beside this script's folder).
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
exec "$setup" "$@"
