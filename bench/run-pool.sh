#!/bin/sh
# Scale-out of the direct engine: every daemon limited to 2 scanning threads
# (MaxThreads 2, a small host), the service with one local daemon against the
# service with three (the local one and two on TCP at 127.0.0.1), passes
# alternating on the same tree in the same run: files per second, ratio, and
# the service's CPU time per file.
#   bench/run-pool.sh BUILD_DIR [THREADS (default: cores)] [FILES... (default 20000)]
# POOL_ENDPOINTS="tcp1" (or "unix tcp1", "tcp1 tcp2", ...) compares the one
# local daemon with another choice of the three instead: unix is the local
# one, tcp1 and tcp2 the two on TCP.
# Starts three private clamd (EICAR signature only) in a temporary directory
# and stops them at the end. On one machine the three daemons share its cores:
# the ratio shows what the service does with more daemons, not what more
# hosts would add.
set -eu
build=$(cd "$1" && pwd)
threads=${2:-$(nproc)}
[ $# -ge 2 ] && shift 2 || shift $#
sizes=${*:-20000}
here=$(cd "$(dirname "$0")" && pwd)
testenv=$here/../scripts/testenv
work=$(mktemp -d /tmp/qvpool.XXXXXX)
cleanup() {
    for pidfile in "$work"/*/service.pid; do
        [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    done
    for d in clamd clamd2 clamd3; do
        sh "$testenv/clamd-private.sh" stop "$work/$d" >/dev/null 2>&1 || true
    done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
# Two free TCP ports on 127.0.0.1.
ports=$(python3 -c 'import socket
s=[socket.socket() for _ in range(2)]
[x.bind(("127.0.0.1",0)) for x in s]
print(" ".join(str(x.getsockname()[1]) for x in s))')
set -- $ports
mkdir -p "$work/clamd" "$work/clamd2" "$work/clamd3"
# No clean-file cache: the passes alternate over the same bytes, and a daemon
# that remembers them would answer the later passes from memory.
printf 'DisableCache yes\nMaxThreads 2\n' >"$work/clamd/clamd.extra.conf"
printf 'DisableCache yes\nMaxThreads 2\nTCPSocket %s\nTCPAddr 127.0.0.1\n' "$1" >"$work/clamd2/clamd.extra.conf"
printf 'DisableCache yes\nMaxThreads 2\nTCPSocket %s\nTCPAddr 127.0.0.1\n' "$2" >"$work/clamd3/clamd.extra.conf"
for d in clamd clamd2 clamd3; do
    sh "$testenv/clamd-private.sh" start "$work/$d" $$ >/dev/null
done
# POOL_PIN=1 gives each daemon two cores of its own (2-3, 4-5, 6-7), so that
# each stands in for a small host in its processing power too, not only in its
# thread count; the service keeps every core.
if [ "${POOL_PIN:-0}" = 1 ] && [ "$(nproc)" -ge 8 ]; then
    cores=2
    for d in clamd clamd2 clamd3; do
        pid=$(sh "$testenv/clamd-private.sh" status "$work/$d")
        taskset -a -p -c "$cores-$((cores + 1))" "$pid" >/dev/null
        cores=$((cores + 2))
    done
    echo "   daemons pinned to cores 2-3, 4-5, 6-7"
fi
sh "$testenv/make-bindir.sh" "$work/bin" "$work/clamd" >/dev/null
sock=$(sh "$testenv/clamd-private.sh" socket "$work/clamd")
. "$here/table.sh"
echo "-- pool: threads $threads, files $sizes, MaxThreads 2 each: the local daemon alone vs a pool"
# shellcheck disable=SC2086
pool=
for e in ${POOL_ENDPOINTS:-unix tcp1 tcp2}; do
    case $e in
    unix) pool="$pool unix:$sock" ;;
    tcp1) pool="$pool tcp:127.0.0.1:$1" ;;
    tcp2) pool="$pool tcp:127.0.0.1:$2" ;;
    *) echo "unknown endpoint $e" >&2; exit 64 ;;
    esac
done
echo "   the pool: $pool"
BENCH_POOL="$pool" run_table '$1 ~ /^[0-9]+$/ && NF >= 7 {
    row("scan " $1 " files, pass " $2 ", MaxThreads 2: the pool vs one daemon (files/s)", $4, $3, $5)
    row("scan " $1 " files, pass " $2 ": service CPU per file, the pool vs one daemon (ms)", $7, $6, "-")
}' "$build/bench/bench_engines" "$build/qvclamav" "$work/bin" "$work" "$work/clamd/clamd.conf" \
    "$threads" $sizes
