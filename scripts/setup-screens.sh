#!/bin/sh
# setup-screens.sh DIR OUTDIR: opens Setup on a copy of the server directory
# DIR under a virtual X display and writes one PNG per notebook page into
# OUTDIR, for review. DIR itself is never changed (Setup writes its defaults
# at close, so it works on a copy).
# SETUP may name the Setup program (default: build/bin/Setup).
set -eu
if [ $# -ne 2 ]; then
    echo "usage: $0 SERVER-DIR OUTDIR" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
setup=${SETUP:-$here/build/bin/Setup}
[ -x "$setup" ] || { echo "no Setup program at $setup (build it, or set SETUP)" >&2; exit 1; }
[ -d "$1" ] || { echo "not a directory: $1" >&2; exit 1; }
mkdir -p "$2"
out=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
cp -a "$1"/. "$work"/
cd "$work"
export KELVOR_SCREENSHOTS="$out"
# Local editing, straight into the notebook.
if command -v xvfb-run >/dev/null 2>&1; then
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" "$setup" -L
else
    echo "xvfb-run not found (install xvfb); drawing offscreen instead" >&2
    QT_QPA_PLATFORM=offscreen "$setup" -L
fi
ls "$out"/*.png
