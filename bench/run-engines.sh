#!/bin/sh
# The two scan engines (one clamdscan per file, and the daemon's own protocol)
# through the service, each side by side in the same run with
# `clamdscan --multiscan --fdpass` on a copy of the same tree, on 2,000 and on
# 50,000 small files (20 infected): files per second, ratio, and the service's
# CPU time per file.
#   bench/run-engines.sh BUILD_DIR [THREADS (default: cores)] [FILES... (default 2000 50000)]
# Starts a private clamd (EICAR signature only) in a temporary directory and
# stops it at the end.
set -eu
build=$(cd "$1" && pwd)
threads=${2:-$(nproc)}
[ $# -ge 2 ] && shift 2 || shift $#
sizes=${*:-2000 50000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/daemon.sh"
. "$here/table.sh"
echo "-- engines: threads $threads, files $sizes (20 infected each), service pass vs clamdscan --multiscan --fdpass"
# shellcheck disable=SC2086
run_table '$1 ~ /^[0-9]+$/ && NF >= 7 {
    row("scan " $1 " files, engine " $2 ", threads '"$threads"': service vs clamdscan --multiscan (files/s)", $3, $4, $5)
    row("scan " $1 " files, engine " $2 ": service CPU per file, with its scanner processes (ms)", $7, "-", "-")
}' "$build/bench/bench_engines" "$build/qvclamav" "$work/bin" "$work" "$work/clamd/clamd.conf" \
    "$threads" $sizes
