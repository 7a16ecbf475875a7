#!/bin/sh
# Scale-out as hosts: three daemons on TCP against one, each daemon confined
# to cores of its own (taskset; 2 each by default, 3-4, 5-6, 7-8) and the
# service to its own (0-2), on a realistic tree (bench/make-tree.py), passes in
# turns in the same run, each round twice, for each signature set: files per
# second, ratio three/one, the daemons' and the service's CPU in cores.
#   bench/run-hosts.sh BUILD_DIR [FILES (default 5000)]
# HOSTS_CORES=N cores per daemon (default 2), HOSTS_THREADS=N its MaxThreads
#   (default 2 x cores: a thread waits while the service streams it a file).
# BENCH_SETS="eicar realistic" (default both), BENCH_SIGNATURES=DIR and
#   BENCH_REPEAT=N as in bench/run-scaleout.sh.
# A network delay between service and daemons is added when the kernel has
# netem (`tc qdisc add dev lo root netem delay 1ms`) and HOSTS_DELAY=1ms (the
# default) is not empty; it is removed at the end. Needs 9 cores.
set -eu
build=$(cd "$1" && pwd)
files=${2:-5000}
here=$(cd "$(dirname "$0")" && pwd)
testenv=$here/../scripts/testenv
per=${HOSTS_CORES:-2}
threads=${HOSTS_THREADS:-$((2 * per))}
delay=${HOSTS_DELAY-1ms}
if [ "$(nproc)" -lt $((3 + 3 * per)) ]; then
    echo "run-hosts: needs $((3 + 3 * per)) cores, has $(nproc)" >&2
    exit 0
fi
work=$(mktemp -d /tmp/qvhosts.XXXXXX)
daemons="clamd1 clamd2 clamd3"
netem=0
stop_daemons() {
    for d in $daemons; do
        sh "$testenv/clamd-private.sh" stop "$work/$d" >/dev/null 2>&1 || true
    done
}
cleanup() {
    for pidfile in "$work"/*/service.pid; do
        [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    done
    stop_daemons
    [ "$netem" = 0 ] || tc qdisc del dev lo root 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
. "$here/table.sh"
load() { cut -d' ' -f1-3 /proc/loadavg; }

link="no added delay"
if [ -n "$delay" ]; then
    if tc qdisc add dev lo root netem delay "$delay" 2>"$work/tc.err"; then
        netem=1
        link="netem delay $delay on lo"
    else
        link="no added delay (tc netem refused: $(head -n 1 "$work/tc.err"))"
    fi
fi
echo "-- hosts: $(nproc) cores, load $(load), files $files, daemons $per cores and MaxThreads $threads each, service on cores 0-2; $link"
python3 "$here/make-tree.py" "$work/tree" --files "$files"
ports=$(python3 -c 'import socket
s=[socket.socket() for _ in range(3)]
[x.bind(("127.0.0.1",0)) for x in s]
print(" ".join(str(x.getsockname()[1]) for x in s))')

for set in ${BENCH_SETS:-eicar realistic}; do
    db=$work/db-$set
    mkdir -p "$db"
    case $set in
    eicar) ;;
    realistic)
        sigs=${BENCH_SIGNATURES:-$work/sigs}
        [ -n "${BENCH_SIGNATURES:-}" ] || [ -d "$sigs" ] ||
            python3 "$here/make-signatures.py" "$sigs" >/dev/null
        for f in "$sigs"/bench.*; do ln "$f" "$db/" 2>/dev/null || cp "$f" "$db/"; done
        ;;
    *) echo "unknown set $set" >&2; exit 64 ;;
    esac
    map=
    all=
    first=
    cores=3
    set -- $ports
    for d in $daemons; do
        mkdir -p "$work/$d"
        ln -sfn "$db" "$work/$d/db"
        printf 'DisableCache yes\nMaxThreads %s\nTCPSocket %s\nTCPAddr 127.0.0.1\n' \
            "$threads" "$1" >"$work/$d/clamd.extra.conf"
        sh "$testenv/clamd-private.sh" start "$work/$d" $$ >/dev/null
        pid=$(sh "$testenv/clamd-private.sh" status "$work/$d")
        taskset -a -p -c "$cores-$((cores + per - 1))" "$pid" >/dev/null
        e="tcp:127.0.0.1:$1"
        map="$map $e=$pid"
        all="$all${all:+,}$e"
        [ -n "$first" ] || first=$e
        cores=$((cores + per))
        shift
    done
    sh "$testenv/make-bindir.sh" "$work/bin" "$work/clamd1" >/dev/null
    # The service (and this benchmark's client) on cores 0-2 of their own.
    BENCH_BASELINE=first BENCH_THREADS_PER_DAEMON=$threads BENCH_DAEMONS="$map" run_table '$1 == "service" {
        row("hosts: '"$files"' files, set '"$set"', " $3 " TCP daemon(s) of '"$per"' cores vs one, round " $2 " (files/s; cores '"$(nproc)"', load " $11 ", others " $12 " cores, '"${link%% (*}"'; daemons " $7 " + service " $8 " cores, RSS " $10 " MB)",
            $4, $5, $3 == 1 ? "-" : $6)
    }' taskset -c 0-2 "$build/bench/bench_scaleout" "$build/qvclamav" "$work/bin" "$work/$set" \
        "$work/clamd1/clamd.conf" "$work/tree" "$first" "$all"
    stop_daemons
    rm -rf "$work/bin" "$db"
done
echo "   load at the end $(load)"
