#!/bin/sh
# Writes a directory of stand-in programs to put first on PATH in tests and
# local runs:
#
#   make-bindir.sh BINDIR CLAMD_DIR [STATE_DIR [FRESHCLAM_CONF]]
#
# CLAMD_DIR is a directory of clamd-private.sh. STATE_DIR (default
# BINDIR/state) keeps the state of the stand-ins; FRESHCLAM_CONF (default
# BINDIR/freshclam.conf) is the test configuration of freshclam.
#
#   clamdscan  execs the real clamdscan with --config-file=CLAMD_DIR/clamd.conf
#              in front of the caller's arguments.
#   freshclam  execs the real freshclam with --config-file=FRESHCLAM_CONF in front
#              of the caller's arguments; without that file it refuses (exit 2),
#              so a test never reaches the official mirrors. Records each call in
#              STATE/freshclam.calls and its pid in STATE/freshclam.pids.
#   killall    records each call in STATE/killall.calls and signals only the
#              freshclam processes started through this directory, never others.
#   systemctl  answers for the unit clamav-daemon (see below).
#
# systemctl stand-in, state in STATE_DIR:
#   calls.log        one line per call: its arguments joined by spaces
#   active           present: the unit is active. Its first line, when not
#                    empty, is what `is-active` prints (so "failed" can be
#                    staged); exit 0 only for "active", otherwise 3.
#   enabled          present: the unit is enabled (is-enabled)
#   fail-VERB        present: VERB records the call, changes nothing and exits
#                    with the code written in the file (1 when empty)
#   manage-clamd     present: start/stop/restart really start and stop the
#                    private clamd of CLAMD_DIR, and is-active reports whether
#                    it runs; `owner` (a pid) is then handed to clamd-private.sh
#   owner            pid whose end also ends a clamd started by the stand-in
# Verbs: is-active, is-enabled, enable, disable, start, stop, restart, reload,
# daemon-reload. Another unit is inactive and not found; another verb exits 1.
set -eu

[ $# -ge 2 ] || {
    echo "usage: $0 BINDIR CLAMD_DIR [STATE_DIR [FRESHCLAM_CONF]]" >&2
    exit 64
}
abs() { case "$1" in /*) echo "$1" ;; *) echo "$(pwd)/$1" ;; esac; }
bindir=$(abs "$1")
clamddir=$(abs "$2")
state=$(abs "${3:-$bindir/state}")
freshconf=$(abs "${4:-$bindir/freshclam.conf}")
here=$(cd "$(dirname "$0")" && pwd)
private=$here/clamd-private.sh

# Quotes $1 for a shell script.
q() {
    case "$1" in
    *\'*) printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")" ;;
    *) printf "'%s'" "$1" ;;
    esac
}

# The real program: the first on PATH outside a directory made by this script.
real() {
    oldifs=$IFS
    IFS=:
    dirs=$PATH:/usr/sbin:/usr/bin:/sbin:/bin
    for d in $dirs; do
        [ -n "$d" ] && [ ! -e "$d/.qvclamav-bindir" ] && [ -x "$d/$1" ] && [ ! -d "$d/$1" ] || continue
        IFS=$oldifs
        echo "$d/$1"
        return 0
    done
    IFS=$oldifs
    echo "make-bindir: $1 not found; install the ClamAV packages (scripts/install-deps.sh)" >&2
    return 1
}

real_clamdscan=$(real clamdscan)
real_freshclam=$(real freshclam)
mkdir -p "$bindir" "$state"
: >"$bindir/.qvclamav-bindir"

cat >"$bindir/clamdscan" <<END
#!/bin/sh
# clamdscan for the private clamd (written by make-bindir.sh).
exec $(q "$real_clamdscan") --config-file=$(q "$clamddir/clamd.conf") "\$@"
END

cat >"$bindir/freshclam" <<END
#!/bin/sh
# freshclam with a test configuration (written by make-bindir.sh).
conf=$(q "$freshconf")
state=$(q "$state")
printf '%s\n' "\$*" >>"\$state/freshclam.calls"
if [ ! -f "\$conf" ]; then
    echo "freshclam (test wrapper): no test configuration \$conf" >&2
    exit 2
fi
echo \$\$ >>"\$state/freshclam.pids"
exec $(q "$real_freshclam") --config-file="\$conf" "\$@"
END

cat >"$bindir/killall" <<END
#!/bin/sh
# killall that reaches only the freshclam of this bin directory (written by make-bindir.sh).
state=$(q "$state")
printf '%s\n' "\$*" >>"\$state/killall.calls"
sig=TERM
found=1
for a; do
    case "\$a" in
    -[0-9]* | -[A-Z]*) sig=\${a#-} ;;
    -*) ;;
    *)
        [ -f "\$state/\$a.pids" ] || continue
        for p in \$(cat "\$state/\$a.pids"); do
            [ "\$(cat /proc/\$p/comm 2>/dev/null)" = "\$a" ] || continue
            kill -s "\$sig" "\$p" 2>/dev/null && found=0
        done
        ;;
    esac
done
[ "\$found" = 0 ] || echo "\$*: no process found" >&2
exit \$found
END

cat >"$bindir/systemctl" <<END
#!/bin/sh
# systemctl stand-in for the unit clamav-daemon (written by make-bindir.sh).
state=$(q "$state")
clamddir=$(q "$clamddir")
private=$(q "$private")
END
cat >>"$bindir/systemctl" <<'END'
mkdir -p "$state"
printf '%s\n' "$*" >>"$state/calls.log"
verb=
unit=
quiet=0
for a; do
    case "$a" in
    -q | --quiet) quiet=1 ;;
    -*) ;;
    *) if [ -z "$verb" ]; then verb=$a; elif [ -z "$unit" ]; then unit=$a; fi ;;
    esac
done
say() { [ "$quiet" = 1 ] || echo "$1"; }

if [ -n "$verb" ] && [ -f "$state/fail-$verb" ]; then
    code=$(tr -dc 0-9 <"$state/fail-$verb")
    exit "${code:-1}"
fi
case "$unit" in
clamav-daemon | clamav-daemon.service) ;;
*)
    case "$verb" in
    is-active) say inactive; exit 3 ;;
    is-enabled) echo "Failed to get unit file state for $unit: No such file or directory" >&2; exit 1 ;;
    daemon-reload) exit 0 ;;
    *) echo "Unit $unit not found." >&2; exit 5 ;;
    esac
    ;;
esac

manage=0
[ ! -f "$state/manage-clamd" ] || manage=1
owner=$(cat "$state/owner" 2>/dev/null || true)

clamd_start() {
    if [ "$manage" = 1 ] && ! sh "$private" start "$clamddir" $owner >/dev/null; then
        echo "Job for clamav-daemon.service failed." >&2
        rm -f "$state/active"
        exit 1
    fi
    echo active >"$state/active"
}
clamd_stop() {
    [ "$manage" = 0 ] || sh "$private" stop "$clamddir" >/dev/null
    rm -f "$state/active"
}

case "$verb" in
is-active)
    if [ "$manage" = 1 ]; then
        if sh "$private" status "$clamddir" >/dev/null; then s=active; else s=inactive; fi
    elif [ -f "$state/active" ]; then
        s=$(head -n 1 "$state/active")
        [ -n "$s" ] || s=active
    else
        s=inactive
    fi
    say "$s"
    [ "$s" = active ] || exit 3
    ;;
is-enabled)
    if [ -f "$state/enabled" ]; then say enabled; else say disabled; exit 1; fi
    ;;
enable) : >"$state/enabled" ;;
disable) rm -f "$state/enabled" ;;
start) clamd_start ;;
stop) clamd_stop ;;
restart) clamd_stop; clamd_start ;;
reload | daemon-reload) ;;
*)
    echo "Unknown command verb $verb." >&2
    exit 1
    ;;
esac
exit 0
END

chmod 755 "$bindir/clamdscan" "$bindir/freshclam" "$bindir/killall" "$bindir/systemctl"
