#!/bin/bash
# Runs Tidewell against a POP3 server with STLS on 127.0.0.1 port 110.
#   scripts/tidewell-demo.sh BIN_DIR SERVER_DIR
# SERVER_DIR holds Kelvor.TNI and keys/priv.key (from Forgent). A certificate
# for the demo domain is made from that key (cert.pem) and named in the
# profile ($SYS CertChain and PrivateKey), so Tidewell pins it. As root, the
# server (dovecot, or the project's tlsserver when dovecot is missing) and
# Tidewell run inside a private network namespace, so port 110 on this machine
# is left alone; the script ends by printing Tidewell's log.
set -euo pipefail

usage() {
  echo "usage: $0 BIN_DIR SERVER_DIR" >&2
  exit 2
}

say() { echo "tidewell-demo: $*"; }

# The file in dir whose name matches ignoring case (names are case-blind to
# the programs); empty when there is none.
find_ci() {
  local dir=$1 name=$2 f base
  for f in "$dir"/*; do
    [ -e "$f" ] || continue
    base=${f##*/}
    if [ "${base,,}" = "${name,,}" ]; then
      printf '%s\n' "$f"
      return 0
    fi
  done
  return 0
}

# Puts CertChain and PrivateKey into the [$SYS] section of a text profile,
# replacing earlier values; the file is replaced in one step.
name_certificate() {
  local tni=$1 tmp
  tmp=$(mktemp "${tni%/*}/.Kelvor.TNI.XXXXXX")
  awk '
    function emit() { print "CertChain=cert.pem\\0\\0"; print "PrivateKey=keys/priv.key"; done = 1 }
    function flush() { printf "%s", blanks; blanks = "" }
    /^[ \t]*\[.*\][ \t]*$/ {
      if (insys && !done) emit()
      flush()
      s = $0; sub(/^[ \t]*\[[ \t]*/, "", s); sub(/[ \t]*\][ \t]*$/, "", s)
      insys = (s == "$SYS")
      print; next
    }
    insys && /^[ \t]*$/ { blanks = blanks $0 "\n"; next }
    insys && /^[ \t]*(CertChain|PrivateKey)[ \t]*=/ { flush(); next }
    { flush(); print }
    END {
      if (insys && !done) emit()
      flush()
      if (!done) { print ""; print "[$SYS]"; emit() }
    }' "$tni" > "$tmp"
  chmod --reference="$tni" "$tmp" 2>/dev/null || true
  mv -f "$tmp" "$tni"
}

dovecot_conf() {
  local run=$1 dir=$2
  cat <<EOF
base_dir = $run/base
state_dir = $run/state
protocols = pop3
listen = 127.0.0.1
log_path = $run/dovecot.log
ssl = required
ssl_cert = <$dir/cert.pem
ssl_key = <$dir/keys/priv.key
ssl_dh = <$run/dh.pem
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = plain
passdb {
  driver = passwd-file
  args = $run/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$run/mail/%u
}
mail_location = maildir:$run/mail/%u
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = 110
  }
  inet_listener pop3s {
    port = 0
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
}
EOF
}

# Whether the server is ready. tlsserver --once serves a single connection,
# so it is asked through its output rather than with a connection.
ready() {
  if [ -f "$1/tlsserver.out" ]; then
    grep -q "listening on 127.0.0.1:110" "$1/tlsserver.out"
  else
    timeout 1 bash -c 'exec 3<>/dev/tcp/127.0.0.1/110' 2>/dev/null
  fi
}

# The part that runs inside the namespace.
inside() {
  local bin=$1 dir=$2 run server_pid
  run=$dir/tidewell-demo
  ip link set lo up
  rm -rf "$run"
  mkdir -p "$run"
  if command -v dovecot >/dev/null 2>&1; then
    say "starting dovecot on 127.0.0.1:110 (STLS, configuration in $run)"
    openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out "$run/dh.pem" 2>/dev/null
    echo 'demo:{PLAIN}not-used::::::' > "$run/passwd"
    dovecot_conf "$run" "$dir" > "$run/dovecot.conf"
    timeout -k 5 120 dovecot -F -c "$run/dovecot.conf" > "$run/dovecot.out" 2>&1 &
  else
    say "dovecot is not installed: starting the project's tlsserver --pop3 on 127.0.0.1:110"
    timeout -k 5 120 "$bin/tlsserver" --port 110 --server-dir "$dir" --pop3 --once \
      --state-dir "$run" > "$run/tlsserver.out" 2>&1 &
  fi
  server_pid=$!
  local i
  for i in $(seq 100); do
    ready "$run" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! ready "$run"; then
    say "the POP3 server did not start:"
    cat "$run"/*.out "$run"/dovecot.log 2>/dev/null || true
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    return 1
  fi
  say "running Tidewell in $dir"
  local rc=0
  (cd "$dir" && timeout -k 5 60 "$bin/Tidewell" < /dev/null) || rc=$?
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  [ "$rc" -eq 0 ] || say "Tidewell ended with status $rc"
  return "$rc"
}

if [ "${1:-}" = "--inside" ]; then
  shift
  inside "$@"
  exit $?
fi

[ $# -eq 2 ] || usage
bin=$(cd "$1" && pwd)
dir=$(cd "$2" && pwd)

tni=$(find_ci "$dir" Kelvor.TNI)
if [ -z "$tni" ]; then
  say "no Kelvor.TNI in $dir (run Formatpick Y first): nothing done" >&2
  exit 1
fi
if [ ! -f "$dir/keys/priv.key" ]; then
  say "no keys/priv.key in $dir (run Forgent first): nothing done" >&2
  exit 1
fi

# The demo domain is the server's name from the profile, else localhost.
domain=$(awk '
  /^[ \t]*\[.*\][ \t]*$/ { s = $0; sub(/^[ \t]*\[[ \t]*/, "", s); sub(/[ \t]*\][ \t]*$/, "", s); insys = (s == "$SYS"); next }
  insys && /^[ \t]*ServerName[ \t]*=/ { v = $0; sub(/^[^=]*=[ \t]*/, "", v); sub(/[ \t]*$/, "", v); print v; exit }' "$tni")
case $domain in
  ''|*[!A-Za-z0-9.-]*) domain=localhost ;;
esac

say "certificate for $domain from keys/priv.key -> $dir/cert.pem"
(cd "$dir" && openssl req -new -x509 -key keys/priv.key -out cert.pem -days 365 \
  -subj "/CN=$domain" -addext "subjectAltName=DNS:$domain,DNS:localhost")
name_certificate "$tni"
say "named in ${tni##*/}: \$SYS CertChain=cert.pem, PrivateKey=keys/priv.key"

if [ "$(id -u)" -ne 0 ]; then
  say "skipped the POP3 run: Tidewell needs port 110, which only root can use, inside a private network namespace (unshare -n)"
  exit 0
fi
if ! command -v unshare >/dev/null 2>&1 || ! unshare -n true 2>/dev/null; then
  say "skipped the POP3 run: no private network namespace can be made here (unshare -n failed)"
  exit 0
fi
if ! command -v ip >/dev/null 2>&1; then
  say "skipped the POP3 run: ip (iproute2) is needed to bring up the namespace's loopback"
  exit 0
fi
if [ ! -x "$bin/Tidewell" ]; then
  say "$bin/Tidewell is not built" >&2
  exit 1
fi
if ! command -v dovecot >/dev/null 2>&1 && [ ! -x "$bin/tlsserver" ]; then
  say "skipped the POP3 run: neither dovecot nor $bin/tlsserver is there to serve POP3"
  exit 0
fi

# Only this run's lines are shown: an older log is moved aside.
old=$(find_ci "$dir" Tidewell.LOG)
[ -z "$old" ] || mv -f "$old" "$old.old"

rc=0
unshare -n bash "$0" --inside "$bin" "$dir" || rc=$?

log=$(find_ci "$dir" Tidewell.LOG)
if [ -n "$log" ]; then
  echo
  echo "== ${log##*/}"
  cat "$log"
fi
exit "$rc"
