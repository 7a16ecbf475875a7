#!/bin/sh
# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer, the
# fuzz targets for a bounded time, and the threaded parts (transport, scan task,
# update run, daemon pool) under ThreadSanitizer. Built with clang in build-asan/ and
# build-tsan/.
#
#   scripts/test-sanitizers.sh [FUZZ_SECONDS]     (default 40 per target)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_seconds=${1:-40}
jobs=$(nproc)
"$root/scripts/install-deps.sh"

echo "== address and undefined-behaviour sanitizers"
asan=$root/build-asan
CC=clang CXX=clang++ cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQVCLAMAV_SANITIZE=ON -DQVCLAMAV_FUZZ=ON >/dev/null
cmake --build "$asan" -j"$jobs"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1
(cd "$asan" && ctest --output-on-failure -j"$jobs" --timeout 600)

echo "== fuzzing, $fuzz_seconds s per target"
for target in datagram catalogue; do
    corpus=$asan/fuzz-corpus/$target
    mkdir -p "$corpus"
    cp -n "$root/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
    # The shipped catalogue is the best seed of the catalogue reader.
    [ "$target" = catalogue ] && cp "$root/resources/engine.sql" "$corpus/engine.sql"
    # A crash, a leak or an input that runs over 10 s ends the run with an error.
    "$asan/fuzz_$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$asan/fuzz-$target-" "$corpus" 2>&1 | tail -3
done

echo "== thread sanitizer: transport, scan task, update run"
tsan=$root/build-tsan
CC=clang CXX=clang++ cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQVCLAMAV_TSAN=ON >/dev/null
tsan_tests="test_localserver test_scantask test_changedscan test_fresh test_daemonpool test_scanqueue test_arrivalqueue test_realtimeguard test_realtime test_notify test_metrics test_reload test_priority"
cmake --build "$tsan" -j"$jobs" --target qvclamav avctl $tsan_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"
(cd "$tsan" && ctest --output-on-failure -j"$jobs" --timeout 600 \
    -R '(LocalServer|ScanTask|ChangedScan|Fresh|DaemonPool|PoolRun|ScanQueue|ArrivalQueue|RealtimeGuard|Realtime(Block)?Test|Notify|DaemonWatch|FileExporter|MetricsService|DaemonReloadDecides|PacedRun|PacerFigures)')
