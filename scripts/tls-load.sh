#!/bin/sh
# Load on tlsserver: N concurrent clients (bin/tlsload, on OpenSSL's libssl)
# for S seconds, each in a loop of full and resumed TLS 1.2 handshakes and
# echoed records checked byte for byte. The same load then meets tlsload's own
# reference server on OpenSSL (TLS_LOAD_REFERENCE=0 skips it). The run is cut
# in two halves with the server idle between them, so the memory and
# descriptor figures compare like with like: a server that is flat after its
# warm-up half stays flat in the second.
#
# Reports per server: handshakes/s, full/resumed counts, failures, and the
# server's RSS (kB) and open descriptors at start, after the first half and at
# the end. Rows for the bench summary (name, ours, openssl, unit, ratio) go to
# <build-dir>/bench/extra-rows.tsv, replacing this script's rows of an
# earlier run. Exit status 1 when a client failed or a server died.
#
# Usage: scripts/tls-load.sh [N=200] [S=60] [build-dir=build-release]
set -eu
clients=${1:-200}
secs=${2:-60}
build=${3:-${RELEASE:-build-release}}
server=$build/bin/tlsserver
load=$build/bin/tlsload
rows=$build/bench/extra-rows.tsv
for p in "$server" "$load"; do
  [ -x "$p" ] || { echo "tls-load: $p not built" >&2; exit 1; }
done
command -v openssl >/dev/null || { echo "tls-load: openssl not found" >&2; exit 1; }
case $clients in '' | *[!0-9]*) echo "tls-load: N must be a number" >&2; exit 2 ;; esac
case $secs in '' | *[!0-9]*) echo "tls-load: S must be a number" >&2; exit 2 ;; esac
[ "$secs" -ge 2 ] || secs=2
half=$((secs / 2))

# Each client thread and each server connection holds a descriptor or two.
want=$((clients * 4 + 256))
[ "$(ulimit -n)" -ge "$want" ] 2>/dev/null || ulimit -n "$want" 2>/dev/null || true

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  if [ -n "${TLS_LOAD_KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT INT TERM

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
mkdir -p "$work/state"

wait_port() {  # the port a started server printed into $1
  i=0
  while [ $i -lt 100 ]; do
    p=$(sed -n 's/^\(tlsserver\|tlsload\): listening on 127\.0\.0\.1:\([0-9]*\).*/\2/p' "$1" | head -n 1)
    [ -n "$p" ] && { echo "$p"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1; i=$((i + 1))
  done
  return 1
}

rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

# Waits (bounded) until the server holds no more connection descriptors than
# at start: its connection threads have ended and closed their sockets.
settle() {
  i=0
  while [ $i -lt 50 ] && [ "$(fds "$pid")" -gt "$1" ]; do sleep 0.2; i=$((i + 1)); done
  sleep 0.5
}

# run NAME: drives the server already started as $pid; leaves its figures in
# $work/NAME.fig as "key value" lines.
run() {
  name=$1
  port=$(wait_port "$work/$name.out") || { echo "tls-load: $name did not start" >&2; cat "$work/$name.out" >&2; return 1; }
  sleep 0.3
  r0=$(rss "$pid"); f0=$(fds "$pid")
  status=0
  "$load" --connect "$port" --clients "$clients" --seconds "$half" >"$work/$name.1" 2>&1 || status=1
  settle "$f0"
  r1=$(rss "$pid"); f1=$(fds "$pid")
  "$load" --connect "$port" --clients "$clients" --seconds "$((secs - half))" >"$work/$name.2" 2>&1 || status=1
  settle "$f0"
  r2=$(rss "$pid"); f2=$(fds "$pid")
  alive=1
  kill -0 "$pid" 2>/dev/null || { alive=0; status=1; }
  awk -v r0="$r0" -v r1="$r1" -v r2="$r2" -v f0="$f0" -v f1="$f1" -v f2="$f2" -v alive="$alive" '
    /^(handshakes|full|resumed|resumptions-refused|records|failures) / { sum[$1] += $2 }
    /^seconds / { secs += $2 }
    /^failure / { sub(/^failure /, ""); reasons = reasons "  failure " $0 "\n" }
    END {
      printf "handshakes %d\nfull %d\nresumed %d\nrefused %d\nrecords %d\nfailures %d\n",
             sum["handshakes"], sum["full"], sum["resumed"], sum["resumptions-refused"], sum["records"], sum["failures"]
      printf "rate %.1f\n", (secs > 0 ? sum["handshakes"] / secs : 0)
      printf "rss0 %d\nrss1 %d\nrss2 %d\nfd0 %d\nfd1 %d\nfd2 %d\nalive %d\n", r0, r1, r2, f0, f1, f2, alive
      printf "%s", reasons > "/dev/stderr"
    }' "$work/$name.1" "$work/$name.2" >"$work/$name.fig"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  return $status
}

fig() { sed -n "s/^$2 //p" "$work/$1.fig" 2>/dev/null; }

show() {
  printf '%-10s %9s %9s %9s %8s %7s %10s  %-22s %s\n' "$1" "$(fig "$1" rate)" "$(fig "$1" full)" \
    "$(fig "$1" resumed)" "$(fig "$1" refused)" "$(fig "$1" failures)" "$(fig "$1" records)" \
    "$(fig "$1" rss0) / $(fig "$1" rss1) / $(fig "$1" rss2)" "$(fig "$1" fd0) / $(fig "$1" fd1) / $(fig "$1" fd2)"
}

echo "tls-load: $clients clients for $secs s (two halves of $half s), full and resumed handshakes, echo"
failed=0
"$server" --port 0 --cert "$work/cert.pem" --key "$work/key.pem" --state-dir "$work/state" --quiet \
  --max-connections "$((clients + 16))" >"$work/ours.out" 2>&1 &
pid=$!
run ours || failed=1
names=ours
if [ "${TLS_LOAD_REFERENCE:-1}" != 0 ]; then
  "$load" --serve --cert "$work/cert.pem" --key "$work/key.pem" >"$work/openssl.out" 2>&1 &
  pid=$!
  run openssl || failed=1
  names="ours openssl"
fi

printf '\n%-10s %9s %9s %9s %8s %7s %10s  %-22s %s\n' server "hs/s" full resumed refused failed records \
  "RSS kB start/mid/end" "fds start/mid/end"
for n in $names; do show "$n"; done
if [ "$(fig ours alive)" != 1 ]; then echo "tls-load: tlsserver died" >&2; tail -n 20 "$work/ours.out" >&2; fi

# Rows for the bench summary. Growth is from the middle to the end: the first
# half is the warm-up (thread stacks, allocator arenas, the session cache).
mkdir -p "$build/bench"
o() { fig ours "$1"; }
t() { if [ -f "$work/openssl.fig" ]; then fig openssl "$1"; else echo -; fi; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && a != "-" && b != "-") printf "%.3f", a / b; else print "-" }'; }
grow() {  # $1: side function, $2 $3: keys
  a=$($1 "$2"); b=$($1 "$3")
  if [ "$a" = - ]; then echo -; else echo $((b - a)); fi
}
fresh=$work/rows.tsv
{
  printf 'tls12-load-%s-handshakes\t%s\t%s\thandshakes/s\t%s\n' "$clients" "$(o rate)" "$(t rate)" "$(ratio "$(o rate)" "$(t rate)")"
  printf 'tls12-load-%s-failures\t%s\t%s\tfailures\t-\n' "$clients" "$(o failures)" "$(t failures)"
  printf 'tls12-load-%s-rss-growth\t%s\t%s\tkB\t-\n' "$clients" "$(grow o rss1 rss2)" "$(grow t rss1 rss2)"
  printf 'tls12-load-%s-fd-growth\t%s\t%s\tdescriptors\t-\n' "$clients" "$(grow o fd0 fd2)" "$(grow t fd0 fd2)"
} >"$fresh"
if [ -f "$rows" ]; then
  # Every earlier tls12-load row goes, whatever N it was run with.
  awk -F'\t' '$1 !~ /^tls12-load-/' "$rows" >"$work/kept.tsv"
else
  : >"$work/kept.tsv"
fi
cat "$work/kept.tsv" "$fresh" >"$rows"
exit $failed
