#!/bin/sh
# Builds the project and runs every benchmark (bench_rpc, then each executable
# bench/run-*.sh with the build directory). Each prints its own figures and
# lines "TABLE|name|ours|baseline|ratio" (bench/table.sh), the baseline always
# measured in the same run; at the end they are gathered into one table, which
# is also written to BUILD_DIR/bench-table.txt, headed by the machine's cores
# and its load average at the start and at the end (the figures of a machine
# that others share are worth only as much as its load lets them).
# The pass benchmarks over a realistic tree (run-scaleout.sh, run-hosts.sh)
# give rows for the EICAR set and for the realistic one; BENCH_BIG=1 adds
# run-scaleout.sh's 100,000-file pass (half an hour or more with that set).
#   bench/run-all.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
. "$root/bench/table.sh"
log=$(mktemp "${TMPDIR:-/tmp}/qvbench-all.XXXXXX")
trap 'rm -f "$log" "$log.part"' EXIT INT TERM

machine() { echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"; }
started="$(machine)"

every_benchmark() {
    echo "== machine at the start: $started"
    echo "== transport round trip and idle cost"
    run_table '
/connection\(s\)/ {
    row("rpc round trip, " $1 " connection(s): service vs minimal framing server, own process (req/s)", $3, $6, $9)
    row("rpc round trip, " $1 " connection(s): service vs the same server in the client process, reference (req/s)", $3, $10, ($10 > 0 ? sprintf("%.2f", $3 / $10) : "-"))
}
/^idle:/ { row("rpc idle, 100 connections for 10 s (CPU seconds)", $7, "-", "-") }
' "$build/bench/bench_rpc" "$build/qvclamav" 3 || echo "!! bench_rpc failed"
    for extra in "$root"/bench/run-*.sh; do
        [ "$extra" = "$root/bench/run-all.sh" ] && continue
        [ -x "$extra" ] || continue
        name=$(basename "$extra" .sh)
        echo "== $name"
        { "$extra" "$build" || echo "!! $name failed (exit $?)"; } 2>&1 | tee "$log.part"
        # A script that prints no table lines still shows in the table.
        grep -q '^TABLE|' "$log.part" ||
            echo "TABLE|$name: no table lines (see its output above)|-|-|-"
    done
}
every_benchmark 2>&1 | tee "$log"
ended="$(machine)"
echo "== machine at the end: $ended"

{
echo "machine: at the start $started; at the end $ended"
echo "== table (ratio = ours / baseline, both measured in this run)"
grep '^TABLE|' "$log" | awk -F'|' '
{ name[NR] = $2; ours[NR] = $3; base[NR] = $4; ratio[NR] = $5; if (length($2) > w) w = length($2) }
END {
    printf "%-" w "s  %12s  %12s  %7s\n", "benchmark", "ours", "baseline", "ratio"
    for (i = 1; i <= NR; i++) printf "%-" w "s  %12s  %12s  %7s\n", name[i], ours[i], base[i], ratio[i]
}'
} | tee "$build/bench-table.txt"
