#!/bin/sh
# What notifications cost a scan: full scans of a tree of FILES small clean
# files, notifications off (no `notify`) against `notify` with a syslog
# receiver and a webhook, both read by a python3 receiver in the same run, in
# rounds taken in turns (BENCH_ROUNDS, default 5; medians); then the same for
# a tree of MIXED files of which half are EICAR copies, where the outbox has
# work (one event a finding, told as one burst).
#   bench/run-notify.sh BUILD_DIR [FILES (default 20000)] [THREADS (default: cores)] [MIXED (default 2000)]
# Starts a private clamd (EICAR signature only) in a temporary directory and
# stops it at the end. Needs python3 and sqlite3.
set -eu
build=$(cd "$1" && pwd)
files=${2:-20000}
threads=${3:-$(nproc)}
mixed=${4:-2000}
for tool in python3 sqlite3; do
    command -v "$tool" >/dev/null || { echo "run-notify.sh needs $tool" >&2; exit 2; }
done
here=$(cd "$(dirname "$0")" && pwd)
. "$here/daemon.sh"
. "$here/table.sh"
rounds=${BENCH_ROUNDS:-5}
echo "-- signatures: the test set (EICAR only); cores $(nproc); load:$(uptime | sed 's/.*load average//')"
echo "-- full scans, engine clamd, threads $threads: notifications off vs syslog + webhook"
run_table '/^RESULT clean / {
    row("full scan of '"$files"' clean files: notify syslog + webhook vs off (s, median of '"$rounds"')", $3, $4, $5)
}
/^RESULT clean-events / { row("  events written by that scan: notify on vs off", $3, $4, "-") }
/^RESULT mixed / {
    row("full scan of '"$mixed"' files, half EICAR: notify syslog + webhook vs off (s, median of '"$rounds"')", $3, $4, $5)
}
/^RESULT mixed-events / { row("  events written by that scan: notify on vs off", $3, $4, "-") }
/^RESULT mixed-messages / {
    row("  messages told for it: syslog, webhook (events the webhook burst counted)", $3 ", " $4 " (" $5 ")", "-", "-")
}
/^RESULT mixed-outbox-commits / {
    row("  its outbox writes, notify off: events x one commit measured beside it vs the scan (s)", $3, $4, $5)
}
' "$build/bench/bench_notify" "$build/qvclamav" "$work/bin" "$work" "$files" "$mixed" "$threads"
echo "-- load after:$(uptime | sed 's/.*load average//')"
