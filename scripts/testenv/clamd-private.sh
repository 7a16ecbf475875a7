#!/bin/sh
# A private clamd for tests and local runs, kept entirely inside one directory.
#
#   clamd-private.sh start DIR [OWNER_PID]   write DIR/clamd.conf and DIR/db/eicar.ndb,
#                                            start clamd, wait until it answers PING
#   clamd-private.sh stop DIR                end it and wait until its process is gone
#   clamd-private.sh status DIR              print the pid and exit 0 when it runs, else exit 3
#   clamd-private.sh socket DIR              print the socket path of DIR's daemon
#
# Layout of DIR: clamd.conf, clamd.pid, clamd.log, clamd.sock, db/eicar.ndb,
# supervisor.pid, clamd.out (clamd's own stdout and stderr) and clamd.ended
# (written when the daemon has ended). Extra configuration lines can be put in DIR/clamd.extra.conf
# before `start`; extra signature files (.ndb, .hdb, ...) can be put in DIR/db.
#
# Unix socket paths must stay below 108 bytes. When DIR/clamd.sock would be
# longer, the socket goes into a short directory /tmp/qvclamd.XXXXXX instead,
# whose path is kept in DIR/sockdir and which `stop` removes again. Ask
# `socket DIR` (or read LocalSocket in DIR/clamd.conf) for the real path.
#
# clamd runs in the foreground under a small supervisor shell (its parent),
# which reaps it the moment it ends: no dead "clamd" entry lingers in the
# process table, where a lookup by name would still find it. To stop, the
# supervisor gets SIGTERM; it passes it on, reaps clamd and exits. With
# OWNER_PID the supervisor also ends the daemon within a second once that
# process is gone (a test binary that crashed or was killed).
#
# Without a User line clamd keeps the identity of the caller (root stays root).
set -eu

usage() {
    echo "usage: $0 start DIR [OWNER_PID] | stop DIR | status DIR | socket DIR" >&2
    exit 64
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
case "$dir" in /*) ;; *) dir=$(pwd)/$dir ;; esac
conf=$dir/clamd.conf
pidfile=$dir/clamd.pid
suppidfile=$dir/supervisor.pid

# True when PID $1 is a live (not zombie) process, named $2 when given.
alive() {
    [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 1
    st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) || return 1
    [ -n "$st" ] && [ "$st" != Z ] || return 1
    [ -z "${2:-}" ] || [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]
}

# True while PID $1 has any process entry (a zombie too) named $2.
present() {
    [ -n "$1" ] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]
}

# True when PID $1's command line names this daemon's directory: a pid file
# may be old and its number given to another test's process since.
names_dir() {
    tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$dir"
}

read_pid() {
    [ -f "$1" ] && tr -dc 0-9 <"$1"
}

daemon_pid() {
    p=$(read_pid "$pidfile") || return 1
    alive "$p" clamd && names_dir "$p" || return 1
    echo "$p"
}

supervisor_pid() {
    s=$(read_pid "$suppidfile") || return 1
    alive "$s" && grep -q supervise "/proc/$s/cmdline" 2>/dev/null && names_dir "$s" || return 1
    echo "$s"
}

socket_path() {
    [ -f "$conf" ] && sed -n 's/^LocalSocket[[:space:]][[:space:]]*//p' "$conf" | head -n 1
}

find_tool() {
    command -v "$1" 2>/dev/null && return 0
    for d in /usr/sbin /usr/bin /sbin /bin /usr/local/sbin /usr/local/bin; do
        [ -x "$d/$1" ] && { echo "$d/$1"; return 0; }
    done
    echo "clamd-private: $1 not found; install the ClamAV packages (scripts/install-deps.sh)" >&2
    return 1
}

# Hex of the 68-byte EICAR test string, built from pieces so that no file of
# ours holds the string itself.
eicar_hex() {
    printf '%s%s%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$' 'EICAR-STANDARD-' 'ANTIVIRUS-TEST-' 'FILE!$H+H*' |
        od -An -v -tx1 | tr -d ' \n'
}

write_config() {
    mkdir -p "$dir/db"
    printf 'Test.EICAR.Custom:0:*:%s\n' "$(eicar_hex)" >"$dir/db/eicar.ndb"
    sock=$dir/clamd.sock
    if [ -f "$dir/sockdir" ]; then
        rm -rf "$(cat "$dir/sockdir")"
        rm -f "$dir/sockdir"
    fi
    if [ "$(printf '%s' "$sock" | wc -c)" -ge 108 ]; then
        short=$(mktemp -d /tmp/qvclamd.XXXXXX)
        echo "$short" >"$dir/sockdir"
        sock=$short/clamd.sock
    fi
    {
        echo "# Private clamd written by clamd-private.sh; rewritten at every start."
        echo "LocalSocket $sock"
        echo "LocalSocketMode 666"
        echo "FixStaleSocket yes"
        echo "DatabaseDirectory $dir/db"
        echo "PidFile $pidfile"
        echo "LogFile $dir/clamd.log"
        echo "LogTime yes"
        echo "Foreground no"
        echo "SelfCheck 0"
        # clamd takes the first MaxThreads line, so one in the extra lines replaces this.
        grep -qs '^MaxThreads' "$dir/clamd.extra.conf" || echo "MaxThreads 12"
        # The size limit of Debian's system configuration, unless the extra lines set one:
        # clamd takes the first line of an option.
        grep -qs '^MaxFileSize' "$dir/clamd.extra.conf" || echo "MaxFileSize 25M"
        [ ! -f "$dir/clamd.extra.conf" ] || cat "$dir/clamd.extra.conf"
    } >"$conf"
}

# Body of the supervisor (internal verb `supervise DIR CLAMD [OWNER_PID]`).
supervise() {
    clamd=$1
    owner=${2:-}
    echo $$ >"$suppidfile"
    "$clamd" --foreground --config-file="$conf" </dev/null >"$dir/clamd.out" 2>&1 &
    cp=$!
    sp=
    finish() {
        kill -TERM "$cp" 2>/dev/null || true
        # A daemon a test holds still (SIGSTOP) takes the signal only once it goes on.
        kill -CONT "$cp" 2>/dev/null || true
        [ -z "$sp" ] || kill "$sp" 2>/dev/null || true
        wait 2>/dev/null || true
        rm -f "$suppidfile"
        : >"$dir/clamd.ended"
        exit 0
    }
    trap finish TERM INT HUP
    while alive "$cp"; do
        if [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null; then
            finish
        fi
        sleep 1 &
        sp=$!
        wait "$sp" || true
        sp=
    done
    finish
}

case "$cmd" in
start)
    mkdir -p "$dir"
    if p=$(daemon_pid); then
        echo "clamd already running in $dir (pid $p)" >&2
    else
        clamd=$(find_tool clamd)
        write_config
        rm -f "$pidfile" "$suppidfile" "$dir/clamd.ended"
        self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
        if command -v setsid >/dev/null 2>&1; then
            setsid sh "$self" supervise "$dir" "$clamd" ${3:-} </dev/null >/dev/null 2>&1 &
        else
            sh "$self" supervise "$dir" "$clamd" ${3:-} </dev/null >/dev/null 2>&1 &
        fi
        # Wait for the socket (clamd loads the tiny database in some 50 ms).
        sock=$(socket_path)
        n=0
        until [ -S "$sock" ] && [ -s "$pidfile" ]; do
            n=$((n + 1))
            if [ "$n" -gt 1500 ] || [ -f "$dir/clamd.ended" ]; then
                echo "clamd-private: clamd did not start; see $dir/clamd.out and $dir/clamd.log" >&2
                tail -n 5 "$dir/clamd.out" >&2 2>/dev/null || true
                sh "$0" stop "$dir" >/dev/null 2>&1 || true
                exit 1
            fi
            sleep 0.02
        done
    fi
    clamdscan=$(find_tool clamdscan)
    if ! "$clamdscan" --config-file="$conf" --ping 20:1 >/dev/null; then
        echo "clamd-private: clamd in $dir does not answer PING" >&2
        exit 1
    fi
    ;;
supervise)
    [ $# -ge 3 ] || usage
    supervise "$3" "${4:-}"
    ;;
stop)
    p=$(read_pid "$pidfile" || true)
    if s=$(supervisor_pid); then
        kill -TERM "$s" 2>/dev/null || true
    elif alive "$p" clamd && names_dir "$p"; then
        kill -TERM "$p" 2>/dev/null || true
    fi
    # Done when clamd's entry is gone (its supervisor reaped it) and the
    # supervisor has ended; clamd normally takes 0.1-2 s.
    n=0
    while present "$p" clamd || supervisor_pid >/dev/null; do
        n=$((n + 1))
        [ "$n" -ne 300 ] || ! names_dir "$p" || kill -KILL "$p" 2>/dev/null || true
        [ "$n" -lt 600 ] || break
        sleep 0.05
    done
    sock=$(socket_path || true)
    [ -z "$sock" ] || rm -f "$sock"
    rm -f "$pidfile" "$suppidfile"
    if [ -f "$dir/sockdir" ]; then
        rm -rf "$(cat "$dir/sockdir")"
        rm -f "$dir/sockdir"
    fi
    ;;
status)
    if p=$(daemon_pid); then
        echo "$p"
    else
        exit 3
    fi
    ;;
socket)
    socket_path || exit 1
    ;;
*)
    usage
    ;;
esac
