#!/bin/sh
# A private clamd for tests and local runs, kept entirely inside one directory.
#
#   clamd-private.sh start DIR [OWNER_PID]   write DIR/clamd.conf and DIR/db/eicar.ndb,
#                                            start clamd, wait until it answers PING
#   clamd-private.sh stop DIR                end it by its pid file and wait
#   clamd-private.sh status DIR              exit 0 and print the pid when it runs, else 3
#   clamd-private.sh socket DIR              print the socket path of DIR's daemon
#
# Layout of DIR: clamd.conf, clamd.pid, clamd.log, clamd.sock, db/eicar.ndb.
# Extra configuration lines can be put in DIR/clamd.extra.conf before `start`;
# extra signature files (.ndb, .hdb, ...) can be put in DIR/db.
#
# Unix socket paths must stay below 108 bytes. When DIR/clamd.sock would be
# longer, the socket goes into a short directory /tmp/qvclamd.XXXXXX instead,
# whose path is kept in DIR/sockdir and which `stop` removes again. Ask
# `socket DIR` (or read LocalSocket in DIR/clamd.conf) for the real path.
#
# With OWNER_PID, a small watcher process ends the daemon when that process is
# gone (a test binary that crashed or was killed), so no daemon outlives its
# tests. Its pid is in DIR/watcher.pid; `stop` ends it too.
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

# True when PID names a live (not zombie) process whose name is $2.
alive() {
    [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 1
    st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) || return 1
    [ -n "$st" ] && [ "$st" != Z ] || return 1
    [ -z "${2:-}" ] || [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]
}

daemon_pid() {
    [ -f "$pidfile" ] || return 1
    p=$(tr -dc 0-9 <"$pidfile")
    alive "$p" clamd || return 1
    echo "$p"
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
    rm -rf "$(cat "$dir/sockdir" 2>/dev/null || echo /nonexistent)"
    rm -f "$dir/sockdir"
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
        echo "MaxThreads 12"
        echo "# The size limit of Debian's system configuration."
        echo "MaxFileSize 25M"
        [ ! -f "$dir/clamd.extra.conf" ] || cat "$dir/clamd.extra.conf"
    } >"$conf"
}

start_watcher() {
    owner=$1
    if [ -f "$dir/watcher.pid" ] && alive "$(cat "$dir/watcher.pid")"; then
        return 0
    fi
    self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
    (
        sp=
        trap '[ -z "$sp" ] || { kill "$sp" 2>/dev/null; wait "$sp" 2>/dev/null; }; exit 0' TERM
        while kill -0 "$owner" 2>/dev/null && [ -f "$pidfile" ]; do
            sleep 1 &
            sp=$!
            wait "$sp" || true
            sp=
        done
        if [ -f "$pidfile" ]; then
            rm -f "$dir/watcher.pid"
            sh "$self" stop "$dir" || true
        fi
    ) </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watcher.pid"
}

stop_watcher() {
    [ -f "$dir/watcher.pid" ] || return 0
    w=$(tr -dc 0-9 <"$dir/watcher.pid")
    rm -f "$dir/watcher.pid"
    [ -z "$w" ] || [ "$w" = "$$" ] || kill "$w" 2>/dev/null || true
}

case "$cmd" in
start)
    mkdir -p "$dir"
    if p=$(daemon_pid); then
        echo "clamd already running in $dir (pid $p)"
    else
        clamd=$(find_tool clamd)
        write_config
        rm -f "$pidfile"
        if ! "$clamd" --config-file="$conf"; then
            echo "clamd-private: clamd failed to start; see $dir/clamd.log" >&2
            tail -n 5 "$dir/clamd.log" >&2 2>/dev/null || true
            exit 1
        fi
    fi
    clamdscan=$(find_tool clamdscan)
    if ! "$clamdscan" --config-file="$conf" --ping 20:1 >/dev/null; then
        echo "clamd-private: clamd in $dir does not answer PING" >&2
        exit 1
    fi
    [ $# -lt 3 ] || start_watcher "$3"
    ;;
stop)
    stop_watcher
    if p=$(daemon_pid); then
        kill -TERM "$p" 2>/dev/null || true
        n=0
        while alive "$p" clamd; do
            n=$((n + 1))
            if [ "$n" -eq 300 ]; then # 15 s: it normally takes 1-2 s
                kill -KILL "$p" 2>/dev/null || true
            fi
            sleep 0.05
        done
    fi
    sock=$(socket_path || true)
    [ -z "$sock" ] || rm -f "$sock"
    rm -f "$pidfile"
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
