#!/bin/sh
# Replies held for peers that do not read, and the client's time for a large
# reply. A log gets 10,000 entries of ~3.9 KB paths; then, for each count of
# peers, that many connections each ask clamav_log_files for its largest window
# three times and never read, while the service's VmRSS is sampled for
# SECONDS (then VmHWM is read and the peers go). Last, avctl reads the largest
# window once and its time is printed.
#   bench/run-replies.sh BUILD_DIR [SECONDS [PEERS...]]   (default: 40 s, 12 and 500 peers)
# AVCTL=PATH runs another avctl for the last step. Uses python3 and sqlite3
# (both in scripts/install-deps.sh).
set -eu
build=$(cd "$1" && pwd)
seconds=${2:-40}
shift
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- 12 500
work=$(mktemp -d /tmp/qvreplies.XXXXXX)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
cat >"$work/config.json" <<EOF
{"localagentid": "$work/av.sock", "database": "$work/records.db",
 "url": "http://127.0.0.1:9/index.json", "settingsfile": "$work/settings.json"}
EOF
ulimit -n 4096 2>/dev/null || true
QVCLAMAV_SYSROOT="$work/sysroot" "$build/qvclamav" --cfg "$work/config.json" >"$work/service.log" 2>&1 &
pid=$!
i=0
until [ -S "$work/av.sock" ]; do
    i=$((i + 1))
    [ $i -lt 600 ] || { cat "$work/service.log"; exit 1; }
    sleep 0.1
done
sqlite3 "$work/records.db" <<'EOF'
.timeout 60000
INSERT INTO t_log (log_no, log_step, log_path) VALUES (1, 9, '/data/');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO t_logfile (log_no, lgf_path, lgf_outcome, lgf_reason, lgf_virus)
SELECT 1, '/data/' || i || '/' || hex(zeroblob(1950)), 'error', 'read error', '' FROM n;
EOF

for peers in "$@"; do
    python3 - "$work/av.sock" "$pid" "$peers" "$seconds" <<'EOF'
import json, socket, struct, sys, time
path, pid, peers, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])

def status(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1

body = json.dumps({"cmd": "clamav_log_files",
                   "params": {"logno": 1, "page": 1, "ofpage": 99999999}}).encode()
datagram = b"\0ov\x01\x01" + struct.pack("<II", len(body), 0) + b"\xff\xff\xff" + body
before = status("VmRSS")
with open(f"/proc/{pid}/clear_refs", "w") as f:
    f.write("5")
clients = []
for _ in range(peers):
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(path)
    c.sendall(datagram * 3)
    clients.append(c)
peak = 0
end = time.time() + seconds
while time.time() < end:
    peak = max(peak, status("VmRSS"))
    time.sleep(0.05)
print(f"{peers} peers, not reading: VmRSS {before} kB before, {peak} kB at most "
      f"(sampled), VmHWM {status('VmHWM')} kB, threads {status('Threads')}")
print(f"TABLE|replies: service peak with {peers} peers asking the largest window, not "
      f"reading (VmHWM kB)|{status('VmHWM')}|-|-")
for c in clients:
    c.close()
EOF
done

start=$(date +%s.%N)
"${AVCTL:-$build/avctl}" --cfg "$work/config.json" clamav_log_files \
    '{"logno":1,"page":1,"ofpage":99999999}' >"$work/reply.json"
end=$(date +%s.%N)
took=$(awk "BEGIN { print $end - $start }")
echo "avctl read the largest window ($(wc -c <"$work/reply.json") bytes) in $took s"
echo "TABLE|replies: avctl reading the largest window of clamav_log_files (s)|$took|-|-"
