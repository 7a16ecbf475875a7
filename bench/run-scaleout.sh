#!/bin/sh
# A full pass over a realistic tree (bench/make-tree.py) beyond one daemon:
# `clamdscan --multiscan --fdpass` on one daemon (MaxThreads 12) against the
# service's direct engine with 1, 2, 3 and 4 local daemons in its pool (each
# MaxThreads 12, its own configuration, socket and pid, all loading one
# signature directory), passes in turns on the same tree and daemons, each
# round twice, for each signature set: files per second, ratio, the daemons'
# and the service's CPU in cores, a daemon's threads, the daemons' memory.
#   bench/run-scaleout.sh BUILD_DIR [FILES... (default 10000; some 7 minutes for both
#   sets on 15 cores, 20000 about 19)]
# BENCH_BIG=1 adds a pass over 100,000 files (tree made once, some 6 GB and
#   several minutes a round with the realistic set).
# BENCH_SETS="eicar realistic" (default both): the EICAR signature alone, or
#   it beside bench/make-signatures.py's set (scale 1, seed 1; BENCH_SIGNATURES=DIR
#   takes a set written before).
# BENCH_POOLS="1 2 3 4": the pool sizes. BENCH_REPEAT=N rounds (default 2).
# The daemons run with `DisableCache yes`: a daemon remembers every clean
# file's digest, and the second pass over a tree would cost it a lookup, not a
# scan. Everything lives in a temporary directory, removed at the end.
set -eu
build=$(cd "$1" && pwd)
shift
sizes=${*:-10000}
[ "${BENCH_BIG:-0}" != 1 ] || sizes="$sizes 100000"
here=$(cd "$(dirname "$0")" && pwd)
testenv=$here/../scripts/testenv
work=$(mktemp -d /tmp/qvscale.XXXXXX)
daemons="clamd1 clamd2 clamd3 clamd4"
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
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
. "$here/table.sh"

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "-- scaleout: $(nproc) cores, load $(load), files $sizes, pools ${BENCH_POOLS:-1 2 3 4}"

for files in $sizes; do
    python3 "$here/make-tree.py" "$work/tree$files" --files "$files"
done

for set in ${BENCH_SETS:-eicar realistic}; do
    db=$work/db-$set
    mkdir -p "$db"
    case $set in
    eicar) ;;
    realistic)
        sigs=${BENCH_SIGNATURES:-$work/sigs}
        [ -n "${BENCH_SIGNATURES:-}" ] || python3 "$here/make-signatures.py" "$sigs" >/dev/null
        for f in "$sigs"/bench.*; do ln "$f" "$db/" 2>/dev/null || cp "$f" "$db/"; done
        ;;
    *) echo "unknown set $set" >&2; exit 64 ;;
    esac
    # One signature directory for all: each daemon's db is a link to it (the
    # EICAR file each start writes there is the same bytes).
    started=$(date +%s.%N)
    for d in $daemons; do
        mkdir -p "$work/$d"
        ln -sfn "$db" "$work/$d/db"
        printf 'DisableCache yes\n' >"$work/$d/clamd.extra.conf"
        sh "$testenv/clamd-private.sh" start "$work/$d" $$ >/dev/null
    done
    echo "   set $set: 4 daemons loaded in $(echo "$(date +%s.%N) - $started" | bc) s"
    sh "$testenv/make-bindir.sh" "$work/bin" "$work/clamd1" >/dev/null
    map=
    pools=
    for n in ${BENCH_POOLS:-1 2 3 4}; do
        pool=
        i=0
        for d in $daemons; do
            i=$((i + 1))
            [ "$i" -le "$n" ] || break
            pool="$pool${pool:+,}unix:$(sh "$testenv/clamd-private.sh" socket "$work/$d")"
        done
        pools="$pools $pool"
    done
    for d in $daemons; do
        map="$map unix:$(sh "$testenv/clamd-private.sh" socket "$work/$d")=$(sh "$testenv/clamd-private.sh" status "$work/$d")"
    done
    for files in $sizes; do
        # shellcheck disable=SC2086
        BENCH_DAEMONS="$map" run_table '$1 == "multiscan" || $1 == "service" {
            what = ($1 == "multiscan") ? "clamdscan --multiscan, one daemon" : "service, " $3 " daemon(s)"
            row("pass '"$files"' files, set '"$set"', " what ", round " $2 " (files/s; cores '"$(nproc)"', load " $11 ", others " $12 " cores; daemons " $7 " + service " $8 " cores, " $9 " threads, RSS " $10 " MB)",
                $4, $5, $1 == "multiscan" ? "-" : $6)
        }' "$build/bench/bench_scaleout" "$build/qvclamav" "$work/bin" "$work/$set-$files" \
            "$work/clamd1/clamd.conf" "$work/tree$files" $pools
    done
    stop_daemons
    rm -rf "$work/bin" "$db"
done
echo "   load at the end $(load)"
