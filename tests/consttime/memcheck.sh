#!/bin/sh
# memcheck.sh MODE PROGRAM CASE: runs one case of the constant-time check under memcheck;
# any report (a branch or an index that depends on a secret) fails it. Exit 77: skipped.
mode=$1 prog=$2 case=$3
if [ "$mode" = sanitized ]; then
    echo "SKIPPED: sanitizer build; valgrind cannot run it (the plain build runs this check)"
    exit 77
fi
if ! command -v valgrind >/dev/null 2>&1; then
    echo "SKIPPED: valgrind is not installed (scripts/install-deps.sh installs it)"
    exit 77
fi
exec valgrind --tool=memcheck --error-exitcode=1 --expensive-definedness-checks=yes \
    --suppressions="$(dirname "$0")/verdicts.supp" \
    --track-origins=yes --leak-check=no --num-callers=30 "$prog" "$case"
