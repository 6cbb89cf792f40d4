#!/bin/sh
# Prepares a demo server directory (demo/) and runs the console programs in it.
set -eu
build=${1:-build}
build=$(cd "$build" && pwd)
bin=$build/bin
top=$(pwd)
demo=$top/demo
mkdir -p "$demo"
cd "$demo"

if [ ! -e Kelvor.TNI ] && [ ! -e Kelvor.INI ]; then
  cat > Kelvor.TNI <<'TNI'
[$SYS]
ServerName=mail.demo.example
DKIMSelector=demo
DKIMSigning=demo.example
UseTNI=#01
TNI
  echo "demo: created $demo/Kelvor.TNI"
fi

step() { printf '\n== %s\n' "$*"; }

step "Formatpick Y   (prefer the text form)"
"$bin/Formatpick" Y

if [ -x "$bin/Forgent" ]; then
  step "Forgent 2048   (RSA key pair and DKIM record)"
  "$bin/Forgent" 2048
  step "BINDData.txt"
  cat BINDData.txt
  ls -l keys
fi

if [ -x "$bin/Tidewell" ] && [ -x "$top/scripts/tidewell-demo.sh" ]; then
  step "Tidewell   (POP3 STLS test on loopback)"
  "$top/scripts/tidewell-demo.sh" "$bin" "$demo" || echo "demo: the Tidewell run failed (see above)"
fi

step "Kelvor.TNI now"
cat Kelvor.TNI

if [ -x "$bin/Setup" ]; then
  step "Setup"
  BUILD="$build" "$top/scripts/setup-demo.sh" "$demo" || true
fi
