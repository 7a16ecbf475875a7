#!/bin/sh
# Builds the service and avctl (nothing else) and runs the service in the
# foreground on a working local configuration kept in run/ (socket, database,
# settings, quarantine). When no system clamd answers, a private clamd with
# our own EICAR test signature is started for the run. Ctrl-C (SIGINT) or
# SIGTERM is passed on to the service; when it has ended, the private clamd
# is stopped and the socket file removed.
#
#   scripts/run-local.sh            (as root on a fresh Debian 12 machine)
#
# It prints one line starting "qvclamav: ready" with an avctl command to try
# in another shell once the service listens.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j"$(nproc)" --target qvclamav avctl

run=${RUN_DIR:-$root/run}
mkdir -p "$run/quarantine" "$run/db" "$run/samples" "$run/sysroot"
run=$(cd "$run" && pwd)
# Every fixed path of the service (/vorn/..., /etc/clamav/...) is looked up
# below this directory for the local run.
export QVCLAMAV_SYSROOT="$run/sysroot"
# The machine's own busy figures, which idle scans pace themselves by, are read
# through the same tree: it shows the real ones.
mkdir -p "$run/sysroot/proc"
for figure in pressure loadavg; do
    if [ -e "/proc/$figure" ]; then ln -sfn "/proc/$figure" "$run/sysroot/proc/$figure"; fi
done
socket=$run/qvclamav.sock

if [ ! -f "$run/config.json" ]; then
    cat >"$run/config.json" <<JSON
{
    "appname": "qvclamav",
    "localagentid": "$socket",
    "debugging": false,
    "debuglevel": 50,
    "database": "$run/db/records.db",
    "url": "http://127.0.0.1:8931/index.json",
    "settingsfile": "$run/settings.json",
    "scanengine": "clamd"
}
JSON
fi
if [ ! -f "$run/settings.json" ]; then
    printf '{"isolation":"%s","daemon":1,"fresh":0,"threads":2}\n' "$run/quarantine" \
        >"$run/settings.json"
fi
# A sample to scan: the standard antivirus test file, written in two halves so
# that this script itself is not taken for it.
if [ ! -f "$run/samples/eicar.com" ]; then
    printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD' \
        '-ANTIVIRUS-TEST-FILE!$H+H*' >"$run/samples/eicar.com"
    echo "a clean file" >"$run/samples/clean.txt"
fi

pid=
fifo=$run/.service-output
cleanup() {
    trap - INT TERM
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    "$root/scripts/local-clamd.sh" stop "$run" >/dev/null 2>&1 || true
    rm -f "$socket" "$fifo"
}
trap cleanup EXIT
# Until the service runs, a signal just ends the script (through cleanup).
trap 'exit 130' INT
trap 'exit 143' TERM

env_line=$("$root/scripts/local-clamd.sh" start "$run" "$run/sysroot")
[ -n "$env_line" ] && eval "$env_line"

rm -f "$fifo"
mkfifo "$fifo"
"$build/qvclamav" --cfg "$run/config.json" >"$fifo" 2>&1 &
pid=$!
# The service's output, passed through; the line it prints once it listens
# is followed by ours.
(
    trap '' INT
    while IFS= read -r line; do
        printf '%s\n' "$line"
        case $line in
        *"LocalSocketId: "*)
            echo "qvclamav: ready on $socket; try: $build/avctl --cfg $run/config.json settings (Ctrl-C stops)"
            ;;
        esac
    done
) <"$fifo" &
reader=$!
trap 'kill -INT "$pid" 2>/dev/null || true' INT
trap 'kill -TERM "$pid" 2>/dev/null || true' TERM

# `wait` returns early when a trapped signal arrives; wait again until the
# service has really ended.
status=0
while kill -0 "$pid" 2>/dev/null; do
    if wait "$pid"; then status=0; else status=$?; fi
done
pid=
wait "$reader" 2>/dev/null || true
exit "$status"
