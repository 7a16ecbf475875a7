#!/bin/sh
# Database layer: paged lists against the SQLite C API, and 8 threads vs 1.
#   bench/run-db.sh BUILD_DIR [seconds per measurement]
set -eu
. "$(dirname "$0")/table.sh"
run_table '
/^workload/ { concurrent = 1; next }
!concurrent && /^(quarantined|log)_alload / { ratio_row("db paged list: ", ", layer vs C API (us per call)") }
concurrent && $NF ~ /x$/ {
    name = $1
    for (i = 2; i <= NF - 3; i++) name = name " " $i
    row("db " name ", 8 threads vs 1 (calls/s)", $(NF - 1), $(NF - 2), $NF)
}' "$1/bench/bench_db" "${2:-1}"
