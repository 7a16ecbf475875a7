# Sourced by the scan benchmarks: a temporary directory $work with a private
# clamd (EICAR signature only, see BENCH_SIGNATURES; no clean-file cache) in $work/clamd and its wrappers in $work/bin,
# all stopped and removed when the script ends, together with any service a
# killed benchmark program left behind (each writes its pid to */service.pid).
# Needs $here (the bench directory).
testenv=$here/../scripts/testenv
work=$(mktemp -d /tmp/qvbench.XXXXXX)
cleanup() {
    for pidfile in "$work"/*/service.pid; do
        [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    done
    sh "$testenv/clamd-private.sh" stop "$work/clamd" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
# BENCH_SIGNATURES=DIR (written by make-signatures.py) loads that synthetic set
# beside the EICAR signature, for figures with a database of realistic size.
if [ -n "${BENCH_SIGNATURES:-}" ]; then
    mkdir -p "$work/clamd/db"
    for f in "$BENCH_SIGNATURES"/bench.*; do
        ln "$f" "$work/clamd/db/" 2>/dev/null || cp "$f" "$work/clamd/db/"
    done
fi
# No clean-file cache: a benchmark compares passes over the same bytes, and a
# daemon that remembers them answers the later pass from memory (a second
# scan of a file costs it some 20 times less).
mkdir -p "$work/clamd"
echo "DisableCache yes" >>"$work/clamd/clamd.extra.conf"
sh "$testenv/clamd-private.sh" start "$work/clamd" $$ >/dev/null
sh "$testenv/make-bindir.sh" "$work/bin" "$work/clamd" >/dev/null
