#!/bin/sh
# Builds the service and runs it in the foreground on a working local
# configuration kept in run/ (socket, database, settings, quarantine). When no
# system clamd answers, a private clamd with our own EICAR test signature is
# started for the run and stopped when the service ends (Ctrl-C).
#
#   scripts/run-local.sh            (as root on a fresh Debian 12 machine)
#
# Then, in another shell:
#   build/avctl --cfg run/config.json help_interfaces
#   build/avctl --cfg run/config.json scan run/samples
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

run=${RUN_DIR:-$root/run}
mkdir -p "$run/quarantine" "$run/db" "$run/samples" "$run/sysroot"
# Every fixed path of the service (/vorn/..., /etc/clamav/...) is looked up
# below this directory for the local run.
export QVCLAMAV_SYSROOT="$run/sysroot"

if [ ! -f "$run/config.json" ]; then
    cat >"$run/config.json" <<JSON
{
    "appname": "qvclamav",
    "localagentid": "$run/qvclamav.sock",
    "debugging": false,
    "debuglevel": 50,
    "database": "$run/db/records.db",
    "url": "http://127.0.0.1:8931/index.json",
    "settingsfile": "$run/settings.json"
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

env_line=$("$root/scripts/local-clamd.sh" start "$run" "$run/sysroot")
[ -n "$env_line" ] && eval "$env_line"
stop_clamd() { "$root/scripts/local-clamd.sh" stop "$run" >/dev/null 2>&1 || true; }
trap stop_clamd EXIT INT TERM

echo "qvclamav: configuration $run/config.json; stop with Ctrl-C"
"$root/build/qvclamav" --cfg "$run/config.json" || status=$?
exit ${status:-0}
