#!/bin/sh
# Download of a 200 MiB file: curl command line vs curlHttpDownloading vs the
# service's update run, and the service's peak resident memory.
#   bench/run-download.sh BUILD_DIR [MIB [ROUNDS]]
set -eu
"$1/bench/bench_download" "$1/qvclamav" "${2:-200}" "${3:-3}"
