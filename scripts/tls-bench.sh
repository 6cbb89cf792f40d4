#!/bin/sh
# TLS handshakes per second of our tlsserver against openssl s_server on the
# same certificate and suite, both quiet (no output per connection) and
# driven by `openssl s_time -new`: full TLS 1.2 and TLS 1.3 handshakes (s_time
# never reads a TLS 1.3 ticket, so TLS 1.3 resumption is measured by
# bench/tls13_handshake_bench instead), and
# the bulk-record figure of bench/tls_bulk_bench. Both servers of a figure run
# side by side and are timed alternately, <rounds> times each; a figure is the
# median of its rounds. Handshake rows (name, ours, openssl, unit, ratio =
# ours/openssl) go to <release-build-dir>/bench/extra-rows.tsv for
# scripts/bench.sh, replacing the rows of the same figures from an earlier
# run; the bulk figure reaches the summary through the benchmark program
# itself and is only shown here.
# Usage: scripts/tls-bench.sh [release-build-dir] [seconds] [rounds]
set -eu
build=${1:-build-release}
secs=${2:-3}
rounds=${3:-3}
server=$build/bin/tlsserver
bulk=$build/bench/tls_bulk_bench
rows=$build/bench/extra-rows.tsv
[ -x "$server" ] || { echo "tls-bench: $server not built" >&2; exit 1; }
command -v openssl >/dev/null || { echo "tls-bench: openssl not found" >&2; exit 1; }

work=$(mktemp -d)
pid=
pid2=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$pid2" ] && kill "$pid2" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/rsa-key.pem" -out "$work/rsa-cert.pem" -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ec-key.pem" \
  -out "$work/ec-cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
# s_server keeps reading its standard input: give it one that never ends.
mkfifo "$work/stdin"
exec 3<>"$work/stdin"

# Waits until a started server has printed its port into $1; echoes the port.
wait_port() {
  i=0
  while [ $i -lt 100 ]; do
    p=$(sed -n 's/^tlsserver: listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1" | head -n 1)
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.1; i=$((i + 1))
  done
  return 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until something accepts connections on port $1.
wait_listen() {
  i=0
  while [ $i -lt 100 ]; do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1).close()" 2>/dev/null && return 0
    sleep 0.1; i=$((i + 1))
  done
  return 1
}

# Handshakes per second of s_time against the server on port $1 with cipher
# $2 (a TLS 1.3 suite when $3 is tls1_3), new handshakes or resumptions ($4).
rate() {
  if [ "$3" = tls1_3 ]; then sel="-ciphersuites $2"; else sel="-cipher $2"; fi
  n=$(openssl s_time -connect "127.0.0.1:$1" -"$4" -time "$secs" -"$3" $sel 2>/dev/null |
      sed -n 's/^\([0-9]*\) connections in [0-9.]* real seconds.*/\1/p' | tail -n 1)
  awk -v n="${n:-0}" -v s="$secs" 'BEGIN { printf "%.1f", n / s }'
}

median() {  # numbers on standard input
  sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "0"; else if (NR % 2) print v[(NR + 1) / 2];
                                      else printf "%.1f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

mkdir -p "$build/bench"
fresh=$work/rows.tsv
: >"$fresh"
printf '%-44s %12s %12s %8s\n' figure ours openssl ratio
# Figure: name, our suite code, OpenSSL's suite name, certificate (rsa or ec), version,
# new|reuse, s_server extras ("+" for " ", since group lists are colon-separated).
for figure in "tls12-handshake-rsa-aes128-sha256 003C AES128-SHA256 rsa tls1_2 new" \
            "tls12-handshake-ecdhe-rsa-p256-aes128-sha C013 ECDHE-RSA-AES128-SHA rsa tls1_2 new -curves+P-256" \
            "tls12-handshake-dhe-rsa-2048-aes128-sha256 0067 DHE-RSA-AES128-SHA256 rsa tls1_2 new" \
            "tls12-handshake-ecdhe-rsa-x25519-aes128-gcm C02F ECDHE-RSA-AES128-GCM-SHA256 rsa tls1_2 new -curves+X25519:P-256" \
            "tls12-handshake-ecdhe-ecdsa-x25519-aes128-gcm C02B ECDHE-ECDSA-AES128-GCM-SHA256 ec tls1_2 new -curves+X25519:P-256" \
            "tls13-handshake-x25519-aes128-gcm-tool 1301 TLS_AES_128_GCM_SHA256 rsa tls1_3 new -no_ticket"; do
  set -- $figure
  cert=$work/$4-cert.pem
  key=$work/$4-key.pem
  version=$5
  mode=$6
  extra=$(echo "${7:-}" | tr '+' ' ')
  "$server" --port 0 --cert "$cert" --key "$key" --suites "$2" --quiet >"$work/ours.out" 2>&1 &
  pid=$!
  # Quiet, s_server no longer says its port: it gets a free one.
  tport=$(free_port)
  if [ "$version" = tls1_3 ]; then sel="-ciphersuites $3"; else sel="-cipher $3 -no_ticket"; fi
  openssl s_server -accept "127.0.0.1:$tport" -cert "$cert" -key "$key" -"$version" \
    $sel -quiet $extra <"$work/stdin" >"$work/theirs.out" 2>&1 &
  pid2=$!
  oport=$(wait_port "$work/ours.out") || { echo "tls-bench: tlsserver did not start" >&2; exit 1; }
  wait_listen "$tport" || { echo "tls-bench: s_server did not start" >&2; exit 1; }
  : >"$work/o"; : >"$work/t"
  i=0
  while [ $i -lt "$rounds" ]; do
    # Which side goes first alternates from round to round.
    if [ $((i % 2)) -eq 0 ]; then
      rate "$oport" "$3" "$version" "$mode" >>"$work/o"; echo >>"$work/o"
      rate "$tport" "$3" "$version" "$mode" >>"$work/t"; echo >>"$work/t"
    else
      rate "$tport" "$3" "$version" "$mode" >>"$work/t"; echo >>"$work/t"
      rate "$oport" "$3" "$version" "$mode" >>"$work/o"; echo >>"$work/o"
    fi
    i=$((i + 1))
  done
  kill "$pid" "$pid2"; wait "$pid" 2>/dev/null || true; wait "$pid2" 2>/dev/null || true; pid=; pid2=
  o=$(median <"$work/o")
  t=$(median <"$work/t")
  ratio=$(awk -v a="$o" -v b="$t" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "nan" }')
  printf '%-44s %12s %12s %8s\n' "$1" "$o" "$t" "$ratio"
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$o" "$t" "handshakes/s" "$ratio" >>"$fresh"
done

# Replace this script's rows, keep rows other tools put there.
if [ -f "$rows" ]; then
  cut -f1 "$fresh" | awk -F'\t' 'NR == FNR { mine[$1] = 1; next } !($1 in mine)' - "$rows" >"$work/kept.tsv"
else
  : >"$work/kept.tsv"
fi
cat "$work/kept.tsv" "$fresh" >"$rows"

if [ -x "$bulk" ]; then
  "$bulk" --benchmark_format=csv 2>/dev/null | awk -F, '
    /\/ours"?,/    { ours = $6 }
    /\/openssl"?,/ { theirs = $6 }
    END {
      if (ours > 0 && theirs > 0)
        printf "%-44s %12.1f %12.1f %8.3f   (MB/s)\n", "tls12-aes128-cbc-sha256-bulk", ours / 1e6, theirs / 1e6, ours / theirs
    }'
fi
