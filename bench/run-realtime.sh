#!/bin/sh
# Real-time protection, each figure beside its baseline in the same run on the
# same file system:
#   - `tar -xf` of FILES small files (1 KB to 64 KB, 50 with the EICAR test
#     string) into a watched folder mission against an unwatched folder,
#     REPS times each, alternating (median times, ratio), and how long the
#     service took to catch up after each watched unpack (not counted in it);
#     for reference the unwatched unpack with real-time protection on vs off;
#   - the same files written one after another by the benchmark itself
#     (STORMS times): for every infected file the time from its close to its
#     move into the quarantine (median, 99th percentile, largest), and the
#     rate the arrivals were scanned at against a full scan of the same files;
#   - OPENS opens and closes of a file known clean in a blocking folder
#     against the same in the unwatched folder (p50, p99, p99 added), and for
#     reference against a folder whose opens a minimal responder of the
#     benchmark's own holds and lets through at once (the kernel's round trip).
#   bench/run-realtime.sh BUILD_DIR [FILES (default 20000)]
# Environment: THREADS (scanners, default: cores), REPS (5), STORMS (3),
# OPENS (20000). Needs root and fanotify. Starts a private clamd (EICAR
# signature only) in a temporary directory and stops it, and the service, at
# the end, also when interrupted.
set -eu
build=$(cd "$1" && pwd)
files=${2:-20000}
threads=${THREADS:-$(nproc)}
reps=${REPS:-5}
storms=${STORMS:-3}
opens=${OPENS:-20000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/daemon.sh"
. "$here/table.sh"
echo "-- real-time protection: $files files, engine clamd, threads $threads"
echo "   machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for db in "$work"/clamd/db/*; do
    echo "   signatures: $(basename "$db"), $(wc -l <"$db") line(s): $(cut -d: -f1 "$db" | sort -u | tr '\n' ' ')(test only, private clamd)"
done
run_table '/^RESULT unpack-watched-vs-unwatched/ {
    row("real-time: tar -xf '"$files"' files into a watched folder vs unwatched, median of '"$reps"' (s)", $3, $4, $5)
}
/^RESULT catch-up-after-unpack-median/ {
    row("real-time: caught up after the watched tar ended (queued 0, 50 quarantined), median (s)", $3, "-", "-")
}
/^RESULT catch-up-after-unpack-largest/ {
    row("real-time: caught up after the watched tar ended, largest (s)", $3, "-", "-")
}
/^RESULT unpack-unwatched-on-vs-off/ {
    row("real-time: tar -xf into the unwatched folder, protection on vs off, median (s)", $3, $4, $5)
}
/^RESULT storm-watched-vs-unwatched/ {
    row("real-time: own writer, '"$files"' files into a watched folder vs unwatched, median (s)", $3, $4, $5)
}
/^RESULT close-to-quarantine-p50-ms/ { row("real-time: close to quarantine under the storm, median (ms)", $3, "-", "-") }
/^RESULT close-to-quarantine-p99-ms/ { row("real-time: close to quarantine under the storm, p99 (ms)", $3, "-", "-") }
/^RESULT arrival-rate-vs-full-scan/ {
    row("real-time: files scanned on arrival after the storm vs a full scan of the same files (files/s)", $3, $4, $5)
}
/^RESULT close-to-quarantine-largest-ms/ { row("real-time: close to quarantine under the storm, largest (ms)", $3, "-", "-") }
/^RESULT open-known-clean-p50-us/ {
    row("real-time: open+close of a known-clean file, blocking folder vs unwatched, p50 (us)", $3, $4, $5)
}
/^RESULT open-known-clean-p99-us/ {
    row("real-time: open+close of a known-clean file, blocking folder vs unwatched, p99 (us)", $3, $4, $5)
}
/^RESULT open-known-clean-p99-added-us/ { row("real-time: open+close of a known-clean file, p99 added by blocking (us)", $3, "-", "-") }
/^RESULT open-known-clean-vs-minimal-p50-us/ {
    row("real-time: open+close of a known-clean file, blocking folder vs a minimal responder, reference, p50 (us)", $3, $4, $5)
}
/^RESULT open-known-clean-vs-minimal-p99-us/ {
    row("real-time: open+close of a known-clean file, blocking folder vs a minimal responder, reference, p99 (us)", $3, $4, $5)
}
' "$build/bench/bench_realtime" "$build/qvclamav" "$work/bin" "$work" "$files" "$threads" \
    "$reps" "$storms" "$opens" || status=$?
echo "   load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "${status:-0}"
