#!/bin/sh
# Installs the built .deb into a scratch root (dpkg -x, nothing on the machine changes), runs
# every installed program's --help (Setup's without a display), checks that they find the
# crash-report library and the language files where they are installed, and removes it all.
set -eu
BUILD=${1:-build}
deb=$(ls "$BUILD"/package/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "package-test: no .deb in $BUILD/package (make package)" >&2; exit 1; }
root=$(mktemp -d "${TMPDIR:-/tmp}/kelvor-pkg-XXXXXX")
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvor-pkg-run-XXXXXX")
trap 'rm -rf "$root" "$work"' EXIT
dpkg -x "$deb" "$root"
fail=0
for p in Forgent Formatpick Tidewell Setup kelvorconf; do
  out=$(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/$p" --help) || {
    echo "package-test: $p --help failed" >&2; fail=1; continue; }
  case "$out" in *"Exit status:"*) ;; *) echo "package-test: $p --help printed no exit codes" >&2; fail=1 ;; esac
  [ -f "$root/usr/share/man/man1/$p.1" ] || { echo "package-test: no manual page for $p" >&2; fail=1; }
done
[ -f "$root/usr/share/applications/kelvor-setup.desktop" ] || { echo "package-test: no desktop entry" >&2; fail=1; }
ls "$root"/usr/lib/kelvor/Setup.*.lng >/dev/null 2>&1 || { echo "package-test: no language files beside Setup" >&2; fail=1; }
ls "$root"/usr/lib/kelvor/Setup.*.hlp >/dev/null 2>&1 || { echo "package-test: no help texts beside Setup" >&2; fail=1; }
# The installed Tidewell, run through its bin/ link, loads libexceptq.so from beside itself.
(cd "$work" && env -u LD_LIBRARY_PATH "$root/usr/bin/Tidewell" --timeout 1 127.0.0.1 1 >/dev/null 2>&1) || true
grep -q "exceptq support is present" "$work/TIDEWELL.LOG" || {
  echo "package-test: the installed Tidewell did not find libexceptq.so" >&2; fail=1; }
[ $fail = 0 ] && echo "package-test: $(basename "$deb") installs and its programs run"
exit $fail
