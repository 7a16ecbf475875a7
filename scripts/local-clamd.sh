#!/bin/sh
# Brings up a ClamAV daemon for a local run of the service on a machine where
# none runs (no systemd, no system clamd):
#
#   scripts/local-clamd.sh start RUNDIR [SYSROOT]
#   scripts/local-clamd.sh stop RUNDIR
#
# `start` does nothing when the system's clamd already answers on the socket of
# /etc/clamav/clamd.conf. Otherwise it starts a private clamd in RUNDIR/clamd
# (signatures: only our EICAR test signature) and writes RUNDIR/bin with a
# clamdscan and freshclam that use it and a systemctl stand-in whose
# start/stop really start and stop that daemon (see scripts/testenv/README.md).
# With SYSROOT, SYSROOT/etc/clamav/clamd.conf is linked to the private
# configuration, for a service run with QVCLAMAV_SYSROOT=SYSROOT.
# Prints the line to evaluate in the shell that starts the service:
#   export PATH='RUNDIR/bin':"$PATH"
set -eu

here=$(cd "$(dirname "$0")" && pwd)
testenv=$here/testenv
[ $# -ge 2 ] || {
    echo "usage: $0 start RUNDIR [SYSROOT] | stop RUNDIR" >&2
    exit 64
}
mkdir -p "$2"
rundir=$(cd "$2" && pwd)

# The real clamdscan: the first on PATH outside a stand-in directory.
real_clamdscan() {
    oldifs=$IFS
    IFS=:
    dirs=$PATH:/usr/bin:/bin
    for d in $dirs; do
        [ -n "$d" ] && [ ! -e "$d/.qvclamav-bindir" ] && [ -x "$d/clamdscan" ] || continue
        IFS=$oldifs
        echo "$d/clamdscan"
        return 0
    done
    IFS=$oldifs
    return 1
}

case "$1" in
start)
    if cs=$(real_clamdscan) && "$cs" --ping 1 >/dev/null 2>&1; then
        echo "local-clamd: the system's clamd answers; nothing to start" >&2
        exit 0
    fi
    sh "$testenv/clamd-private.sh" start "$rundir/clamd"
    sh "$testenv/make-bindir.sh" "$rundir/bin" "$rundir/clamd" "$rundir/systemctl"
    : >"$rundir/systemctl/manage-clamd"
    echo active >"$rundir/systemctl/active"
    if [ $# -ge 3 ]; then
        mkdir -p "$3/etc/clamav"
        ln -sf "$rundir/clamd/clamd.conf" "$3/etc/clamav/clamd.conf"
    fi
    echo "local-clamd: clamd runs with socket $(sh "$testenv/clamd-private.sh" socket "$rundir/clamd")" >&2
    printf "export PATH='%s/bin':\"\$PATH\"\n" "$rundir"
    ;;
stop)
    sh "$testenv/clamd-private.sh" stop "$rundir/clamd"
    ;;
*)
    echo "usage: $0 start RUNDIR [SYSROOT] | stop RUNDIR" >&2
    exit 64
    ;;
esac
