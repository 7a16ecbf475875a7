#!/bin/sh
# Quarantine methods on 100,000 records against direct SQLite plus stat().
#   bench/run-quarantine.sh BUILD_DIR [seconds per measurement]
set -eu
. "$(dirname "$0")/table.sh"
run_table '{ ratio_row("quarantine: ", ", method vs direct SQLite (us per call)") }' \
    "$1/bench/bench_quarantine" "${2:-2}"
