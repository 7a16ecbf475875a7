#!/bin/sh
# The libraries, the service and the client built with clang's thread-safety
# analysis as errors (QVCLAMAV_THREAD_SAFETY): a field touched without the lock
# that guards it fails the build. Build only, in build-thread-safety/.
#
#   scripts/test-thread-safety.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-thread-safety
echo "== clang thread-safety analysis"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
    -DQVCLAMAV_THREAD_SAFETY=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qvclamav avctl
