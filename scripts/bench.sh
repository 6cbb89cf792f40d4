#!/bin/sh
# Runs every benchmark executable of <release-build-dir>/bench/ and writes the
# summary table that pairs each "<figure>/ours" with "<figure>/openssl".
#
# Usage: scripts/bench.sh <release-build-dir> <summary.tsv>
#
# Each executable runs with BENCH_REPETITIONS (default 5) repetitions whose
# order is shuffled across all figures of the executable, so ours and
# OpenSSL's runs are interleaved in time and share the machine's load drift;
# the summary uses the medians. The handshake figures of scripts/tls-bench.sh
# run afterwards when the build has tlsserver (BENCH_TLS=0 skips them), then
# scripts/tls-load.sh with BENCH_TLS_LOAD_CLIENTS (200) clients for
# BENCH_TLS_LOAD_SECONDS (30) seconds.
# Figures measured by other means (for example TLS handshakes timed by an
# outside tool) join the table through <release-build-dir>/bench/extra-rows.tsv:
# tab-separated rows "name ours openssl unit ratio" in the summary's own
# format (a header line is allowed and skipped). Ratios above 1 mean we are
# faster. Any file given in BENCH_EXTRA_ROWS (colon-separated) is merged too.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 <release-build-dir> <summary.tsv>" >&2
    exit 2
fi
build=$1
summary=$2
benchdir=$build/bench
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -d "$benchdir" ]; then
    echo "no benchmark directory $benchdir" >&2
    exit 1
fi

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT INT TERM

reps=${BENCH_REPETITIONS:-5}
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors" >&2
status=0
found=0
for exe in "$benchdir"/*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue
    found=1
    name=$(basename "$exe")
    echo "== $name" >&2
    # Figures for processors without the 512-bit vector forms ("-avx2") run
    # apart, with OpenSSL held to its code for those processors as well
    # (AVX512F hidden from it), so that both sides do the same kind of work.
    filter=.
    if "$exe" --benchmark_list_tests=true | grep -q -- '-avx2/'; then
        filter=-avx2/
        echo "== $name (-avx2)" >&2
        if ! OPENSSL_ia32cap=":~0x10000" "$exe" --benchmark_filter=avx2/ --benchmark_format=json \
            --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
            --benchmark_report_aggregates_only=true >"$results/$name-avx2.json"; then
            echo "$name (-avx2) failed" >&2
            status=1
        fi
    fi
    if ! "$exe" --benchmark_filter="$filter" --benchmark_format=json --benchmark_repetitions="$reps" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true >"$results/$name.json"; then
        echo "$name failed" >&2
        status=1
    fi
done
if [ "$found" -eq 0 ]; then
    echo "no benchmark executables in $benchdir" >&2
    exit 1
fi

if [ "${BENCH_TLS:-1}" != 0 ] && [ -x "$build/bin/tlsserver" ]; then
    echo "== tls-bench" >&2
    "$here/tls-bench.sh" "$build" >&2 || { echo "tls-bench failed" >&2; status=1; }
fi
# Concurrent load on tlsserver (BENCH_TLS_LOAD=0 skips it); its rows replace
# those of an earlier run in extra-rows.tsv.
if [ "${BENCH_TLS:-1}" != 0 ] && [ "${BENCH_TLS_LOAD:-1}" != 0 ] && [ -x "$build/bin/tlsload" ]; then
    echo "== tls-load" >&2
    "$here/tls-load.sh" "${BENCH_TLS_LOAD_CLIENTS:-200}" "${BENCH_TLS_LOAD_SECONDS:-30}" "$build" >&2 ||
        { echo "tls-load failed" >&2; status=1; }
fi

set -- "$results"/*.json
extras=""
if [ -f "$benchdir/extra-rows.tsv" ]; then
    extras="$benchdir/extra-rows.tsv"
fi
if [ -n "${BENCH_EXTRA_ROWS:-}" ]; then
    extras="${extras:+$extras:}$BENCH_EXTRA_ROWS"
fi
python3 "$here/bench_summary.py" --output "$summary" ${extras:+--extra "$extras"} "$@" || status=1
exit $status
