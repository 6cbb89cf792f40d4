#!/bin/sh
# setup-screens.sh DIR OUTDIR: draws Setup's windows for a copy of the server
# directory DIR under a virtual X display, one PNG per window into OUTDIR, for
# review: every notebook page, help and about, the one-line dialogue, the user
# and alias editors, the domains page and a domain's notebook (after a switch
# to multi-domain mode, made in the copy), and the message boxes on the way.
# DIR is never written: the work happens in a copy, and a profile whose mail
# root is an absolute path outside DIR is refused (one inside DIR is pointed
# at the copy).
# SCREENS may name the drawing program (default: build/bin/setupscreens).
set -eu
if [ $# -ne 2 ]; then
    echo "usage: $0 SERVER-DIR OUTDIR" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
screens=${SCREENS:-$here/build/bin/setupscreens}
[ -x "$screens" ] || { echo "no drawing program at $screens (cmake --build build --target setupscreens)" >&2; exit 1; }
[ -d "$1" ] || { echo "not a directory: $1" >&2; exit 1; }
orig=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
case "$out/" in "$orig"/*) echo "OUTDIR lies inside DIR; choose another" >&2; exit 1 ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
cp -a "$orig"/. "$work"/
cd "$work"
if command -v xvfb-run >/dev/null 2>&1; then
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" "$screens" "$orig" "$out"
else
    echo "xvfb-run not found (install xvfb); drawing offscreen instead" >&2
    QT_QPA_PLATFORM=offscreen "$screens" "$orig" "$out"
fi
ls "$out"/*.png
