#!/bin/sh
# Builds the project and runs every benchmark, each printing our figure, the
# baseline measured in the same run, and the ratio.
#   bench/run-all.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
echo "== transport round trip and idle cost"
"$build/bench/bench_rpc" "$build/qvclamav" 3
for extra in "$root"/bench/run-*.sh; do
    [ "$extra" = "$root/bench/run-all.sh" ] && continue
    [ -x "$extra" ] || continue
    echo "== $(basename "$extra" .sh)"
    "$extra" "$build"
done
