#!/bin/sh
# Changed-only rescans: an unchanged tree of FILES small files against
# `clamdscan --multiscan --fdpass` of the same tree on the same daemon in the
# same run, and against a walk that only reads every file's status; with 1% of
# the files rewritten, against that walk plus a scan of the rewritten files
# alone; the unchanged rescan also with three exclusion patterns that match
# nothing. Then verdicts checked again (reverifydays 7): a changed-only run a
# day after a full scan, 1% rewritten, against a seventh of that full scan plus
# a scan of the rewritten files alone (REVERIFY_FILES files, default FILES).
# Then the record of clean files at ENTRIES entries: database growth and the
# service's memory growth when a changed-only scan loads them.
#   bench/run-changed.sh BUILD_DIR [FILES (default 100000)] [THREADS (default: cores)] [ENTRIES (default 1000000)]
# BENCH_ROUNDS (default 5): rounds of the unchanged rescan and the walk alone,
# taken in turns, of which each figure is the median.
# Starts a private clamd (EICAR signature only) in a temporary directory and
# stops it at the end.
set -eu
build=$(cd "$1" && pwd)
files=${2:-100000}
threads=${3:-$(nproc)}
entries=${4:-1000000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/daemon.sh"
. "$here/table.sh"
echo "-- signatures: the test set (EICAR only); cores $(nproc); load:$(uptime | sed 's/.*load average//')"
echo "-- changed-only rescan of $files files, engine clamd, threads $threads"
run_table '/^RESULT unchanged-vs-multiscan/ {
    row("changed-only rescan of an unchanged '"$files"'-file tree vs clamdscan --multiscan --fdpass (s)", $3, $4, $5)
}
/^RESULT unchanged-vs-find/ {
    row("changed-only rescan of an unchanged tree vs find -printf %C@ (s, median of '"${BENCH_ROUNDS:-5}"')", $3, $4, $5)
}
/^RESULT unchanged-patterns-vs-find/ {
    row("changed-only rescan of an unchanged tree, 3 exclusion patterns matching nothing, vs find -printf %C@ (s, median of '"${BENCH_ROUNDS:-5}"')", $3, $4, $5)
}
/^RESULT onepercent-vs-walk-plus-scan/ {
    row("changed-only rescan with 1% rewritten vs unchanged rescan + scan of that 1% alone (s)", $3, $4, $5)
}' "$build/bench/bench_changed" rescan "$build/qvclamav" "$work/bin" "$work" "$files" "$threads"
reverify_files=${REVERIFY_FILES:-$files}
echo "-- verdicts checked again, reverifydays 7, $reverify_files files, engine clamd, threads $threads"
run_table '/^RESULT reverify-day-vs-seventh-plus-changed/ {
    row("changed-only run a day after a full scan, 1% rewritten, reverifydays 7 vs full scan / 7 + scan of the rewritten files alone (s)", $3, $4, $5)
}
/^RESULT reverify-day-vs-full/ {
    row("the same run vs the full scan of the tree (s)", $3, $4, $5)
}' "$build/bench/bench_changed" reverify "$work" "$reverify_files" "$threads"
echo "-- load after:$(uptime | sed 's/.*load average//')"
echo "-- record of clean files at $entries entries"
run_table '/^RESULT record-disk-bytes-per-entry/ { row("record of clean files on disk (bytes an entry)", $3, "-", "-") }
/^RESULT record-rss-bytes-per-entry/ { row("record of clean files loaded by a changed-only scan, service RSS growth (bytes an entry)", $3, "-", "-") }
' "$build/bench/bench_changed" record "$build/qvclamav" "$work/bin" "$work" "$entries"
