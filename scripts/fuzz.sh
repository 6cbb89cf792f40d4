#!/bin/sh
# Runs every libFuzzer target of a fuzz build for a few seconds each, starting
# from its seed corpus under fuzz/corpus/<target> when there is one.
set -eu
dir=$1; secs=${2:-20}
status=0
for f in "$dir"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  work=$(mktemp -d)
  seeds=fuzz/corpus/${name#fuzz_}
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  echo "== $name (${secs}s)"
  if ! "$f" -max_total_time="$secs" -rss_limit_mb=2048 -artifact_prefix="$dir/$name-" "$work" >"$dir/$name.log" 2>&1; then
    tail -n 40 "$dir/$name.log"; status=1
  fi
  rm -rf "$work"
done
exit $status
