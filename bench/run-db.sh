#!/bin/sh
# Database layer: paged lists against the SQLite C API, and 8 threads vs 1.
#   bench/run-db.sh BUILD_DIR [seconds per measurement]
set -eu
"$1/bench/bench_db" "${2:-1}"
