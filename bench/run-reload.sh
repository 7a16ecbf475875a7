#!/bin/sh
# Scanning through a signature update that reloads a pool of two daemons one at
# a time, against scanning without an update, passes alternating in the same
# run; and the daemons' peak memory while they reload one at a time against
# both at once (see bench/bench_reload.cpp).
#   bench/run-reload.sh BUILD_DIR [THREADS (default: cores)] [FILES (default 40000)]
# The signature set is bench/make-signatures.py at scale 0.3 without its
# logical signatures (300,000 body signatures and hashes, 26 MB), in two
# seeds, so every update changes every file. Two private clamd (default
# configuration, ConcurrentDatabaseReload yes) load one directory; a local HTTP
# server (python3 -m http.server) is the mirror.
set -eu
build=$(cd "$1" && pwd)
threads=${2:-$(nproc)}
files=${3:-40000}
here=$(cd "$(dirname "$0")" && pwd)
testenv=$here/../scripts/testenv
work=$(mktemp -d /tmp/qvreload.XXXXXX)
cleanup() {
    [ -f "$work/svc/service.pid" ] && kill "$(cat "$work/svc/service.pid")" 2>/dev/null || true
    [ -f "$work/http.pid" ] && kill "$(cat "$work/http.pid")" 2>/dev/null || true
    for d in clamd1 clamd2; do sh "$testenv/clamd-private.sh" stop "$work/$d" >/dev/null 2>&1 || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
for seed in 1 2; do
    python3 "$here/make-signatures.py" "$work/set$seed" --scale 0.3 --seed $seed >/dev/null
    rm -f "$work/set$seed/bench.ldb"
done
mkdir -p "$work/clamd1/db" "$work/clamd2" "$work/mirror"
cp "$work"/set1/* "$work/clamd1/db/"
ln -s "$work/clamd1/db" "$work/clamd2/db"
for d in clamd1 clamd2; do sh "$testenv/clamd-private.sh" start "$work/$d" $$ >/dev/null; done
sh "$testenv/make-bindir.sh" "$work/bin" "$work/clamd1" >/dev/null
printf '#!/bin/sh\nexit 0\n' >"$work/bin/freshclam"
chmod 755 "$work/bin/freshclam"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work/mirror" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
echo $! >"$work/http.pid"
sleep 0.5
echo "   $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $threads scan threads; 2 daemons, one directory"
. "$here/table.sh"
run_table '
/^no update/ { base = $4 }
/^during update/ && base > 0 { row("scan during an update reloading 2 daemons vs without, 300k signatures (files/s)", $4, base, sprintf("%.2f", $4 / base)); if ($6 > peak) peak = $6 }
/^reload at once/ && peak > 0 { row("daemons peak RSS, reloading one at a time vs both at once (MiB)", peak, $7, sprintf("%.2f", peak / $7)) }
' "$build/bench/bench_reload" "$build/qvclamav" "$work/bin" "$work" "$work/mirror" \
    "http://127.0.0.1:$port" "$work/set1" "$work/set2" "$work/clamd1/clamd.conf" \
    "$work/clamd2/clamd.conf" "$threads" "$files"
