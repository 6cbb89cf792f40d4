#!/bin/sh
# Runs every libFuzzer target of a fuzz build for a few seconds each.
#   scripts/fuzz.sh BUILDDIR [SECONDS] [TARGET...]
# Each target reads its committed seeds (fuzz/corpus/<target>, never written)
# and its grown corpus, kept outside the repository in
# ${KELVOR_FUZZ_CORPUS:-$HOME/.cache/kelvor-fuzz}/<target>; new finds go to the
# grown corpus, so repeated runs build on each other. A grown corpus above
# KELVOR_FUZZ_MERGE_ABOVE inputs (default 3000) is merged down to the inputs
# that add coverage after the run. Crashes are written as BUILDDIR/fuzz_<target>-crash-*.
set -eu
dir=$1; secs=${2:-20}
[ $# -ge 2 ] && shift 2 || shift $#
store=${KELVOR_FUZZ_CORPUS:-${HOME:-/tmp}/.cache/kelvor-fuzz}
mergeAbove=${KELVOR_FUZZ_MERGE_ABOVE:-3000}
status=0
summary=""
for f in "$dir"/fuzz/fuzz_*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  name=$(basename "$f"); short=${name#fuzz_}
  if [ $# -gt 0 ]; then
    want=no
    for t in "$@"; do [ "$t" = "$short" ] || [ "$t" = "$name" ] && want=yes; done
    [ $want = yes ] || continue
  fi
  grown=$store/$short
  mkdir -p "$grown"
  seeds=fuzz/corpus/$short
  dirs="$grown"
  [ -d "$seeds" ] && dirs="$dirs $seeds"
  echo "== $name (${secs}s)"
  # shellcheck disable=SC2086
  if ! "$f" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$dir/$name-" $dirs >"$dir/$name.log" 2>&1; then
    tail -n 40 "$dir/$name.log"; status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$name.log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/$name.log" | tail -n 1)
  count=$(find "$grown" -type f | wc -l)
  if [ "$count" -gt "$mergeAbove" ]; then
    merged=$(mktemp -d "$store/.merge-$short.XXXXXX")
    if "$f" -merge=1 -rss_limit_mb=2048 -timeout=30 "$merged" "$grown" >"$dir/$name.merge.log" 2>&1; then
      rm -rf "$grown" && mv "$merged" "$grown"
      count=$(find "$grown" -type f | wc -l)
    else
      rm -rf "$merged"
    fi
  fi
  summary="$summary$(printf '%-24s %12s execs %8s/s %7s grown inputs' "$name" "${execs:-?}" "${rate:-?}" "$count")
"
done
printf '%s' "$summary"
exit $status
