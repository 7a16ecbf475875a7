#!/bin/sh
# Scanning through the service: throughput on 2,000 small files at threads 1, 4
# and the core count against `clamdscan --multiscan --fdpass` on the same daemon
# in the same run; then the walk of many empty files with a sleeping stand-in
# scanner (peak memory flat, every file counted).
#   bench/run-scan.sh BUILD_DIR [WALK_FILES (default 200000)] [WALK_THREADS (default 32)]
# Starts a private clamd (EICAR signature only) in a temporary directory and
# stops it at the end.
set -eu
build=$(cd "$1" && pwd)
files=${2:-200000}
walkThreads=${3:-32}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/daemon.sh"
. "$here/table.sh"
echo "-- throughput: 2,000 files (20 infected), service pass vs clamdscan --multiscan --fdpass"
run_table '$1 ~ /^[0-9]+$/ && NF >= 4 {
    row("scan 2,000 files, threads " $1 ": service vs clamdscan --multiscan (files/s)", $2, $3, $4)
}' "$build/bench/bench_scan" throughput "$build/qvclamav" "$work/bin" "$work" 1 4 "$(nproc)"
echo "-- walk: empty files, scanner stand-in that sleeps 2 ms, threads $walkThreads"
run_table '$1 ~ /^[0-9]+$/ && NF >= 6 { peak[$1] = $4 }
/^peak RSS ratio/ { row("scan walk: peak RSS, " $4 " files vs " $7 " files (kB)", peak[$4], peak[$7], $9) }
' "$build/bench/bench_scan" walk "$build/qvclamav" "$work" "$files" "$walkThreads"
