#!/bin/sh
# Full TLS 1.2 handshakes per second of our tlsserver against openssl s_server
# on the same certificate and suite, both driven by `openssl s_time -new`, and
# the bulk-record figure of bench/tls_bulk_bench. Handshake rows (name, ours,
# openssl, unit, ratio = ours/openssl) are appended to
# <release-build-dir>/bench/extra-rows.tsv for scripts/bench.sh; the bulk
# figure reaches the summary through the benchmark program itself and is
# only shown here.
# Usage: scripts/tls-bench.sh [release-build-dir] [seconds]
set -eu
build=${1:-build-release}
secs=${2:-5}
server=$build/bin/tlsserver
bulk=$build/bench/tls_bulk_bench
rows=$build/bench/extra-rows.tsv
[ -x "$server" ] || { echo "tls-bench: $server not built" >&2; exit 1; }
command -v openssl >/dev/null || { echo "tls-bench: openssl not found" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
# s_server keeps reading its standard input: give it one that never ends.
mkfifo "$work/stdin"
exec 3<>"$work/stdin"

# Waits until a started server has printed its port into $1; echoes the port.
wait_port() {
  i=0
  while [ $i -lt 100 ]; do
    p=$(sed -n -e 's/^tlsserver: listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' \
               -e 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1" | head -n 1)
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.1; i=$((i + 1))
  done
  return 1
}

# Handshakes per second of s_time against the server on port $1 with cipher $2.
rate() {
  n=$(openssl s_time -connect "127.0.0.1:$1" -new -time "$secs" -tls1_2 -cipher "$2" 2>/dev/null |
      sed -n 's/^\([0-9]*\) connections in [0-9.]* real seconds.*/\1/p' | tail -n 1)
  awk -v n="${n:-0}" -v s="$secs" 'BEGIN { printf "%.1f", n / s }'
}

ours() {  # suite code, cipher name
  "$server" --port 0 --cert "$work/cert.pem" --key "$work/key.pem" --suites "$1" >"$work/ours.out" 2>&1 &
  pid=$!
  port=$(wait_port "$work/ours.out")
  r=$(rate "$port" "$2")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  echo "$r"
}

theirs() {  # cipher name, extra s_server options
  openssl s_server -accept 127.0.0.1:0 -cert "$work/cert.pem" -key "$work/key.pem" -tls1_2 -cipher "$1" \
    -no_ticket $2 <"$work/stdin" >"$work/theirs.out" 2>&1 &
  pid=$!
  port=$(wait_port "$work/theirs.out")
  r=$(rate "$port" "$1")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  echo "$r"
}

mkdir -p "$build/bench"
printf '%-44s %12s %12s %8s\n' figure ours openssl ratio
for figure in "tls12-handshake-rsa-aes128-sha256 003C AES128-SHA256" \
            "tls12-handshake-ecdhe-rsa-p256-aes128-sha C013 ECDHE-RSA-AES128-SHA -curves:P-256" \
            "tls12-handshake-dhe-rsa-2048-aes128-sha256 0067 DHE-RSA-AES128-SHA256"; do
  set -- $figure
  extra=$(echo "${4:-}" | tr ':' ' ')
  o=$(ours "$2" "$3")
  t=$(theirs "$3" "$extra")
  ratio=$(awk -v a="$o" -v b="$t" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "nan" }')
  printf '%-44s %12s %12s %8s\n' "$1" "$o" "$t" "$ratio"
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$o" "$t" "handshakes/s" "$ratio" >>"$rows"
done

if [ -x "$bulk" ]; then
  "$bulk" --benchmark_format=csv 2>/dev/null | awk -F, '
    /\/ours"?,/    { ours = $6 }
    /\/openssl"?,/ { theirs = $6 }
    END {
      if (ours > 0 && theirs > 0)
        printf "%-44s %12.1f %12.1f %8.3f   (MB/s)\n", "tls12-aes128-cbc-sha256-bulk", ours / 1e6, theirs / 1e6, ours / theirs
    }'
fi
