#!/bin/sh
# Download of a 200 MiB file: curl command line vs curlHttpDownloading vs the
# service's update run, and the service's peak resident memory.
#   bench/run-download.sh BUILD_DIR [MIB [ROUNDS]]
set -eu
. "$(dirname "$0")/table.sh"
run_table '
/^download of/ { mib = $3 }
/curl command line \(baseline\)/ { curl = $5 }
/curlHttpDownloading \+ progress/ { row("download " mib " MiB: curlHttpDownloading vs curl (MB/s)", $4, curl, $7) }
/service update run, download/ { row("download " mib " MiB: service update run vs curl (MB/s)", $5, curl, $8) }
/service resident memory/ { row("download " mib " MiB: service RSS, peak vs idle (MB)", $8, $5, sprintf("%.2f", $8 / $5)) }
' "$1/bench/bench_download" "$1/qvclamav" "${2:-200}" "${3:-3}"
