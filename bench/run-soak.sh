#!/bin/sh
# A service that runs for months must not grow. This runs the service on a
# private clamd (EICAR signature only) with real-time protection on its folder
# mission, and for SECONDS repeats rounds of what its users do: a new folder of
# FILES files (two of them with the test string) written into the share and
# the last round's folder removed, a full scan of the share by avctl (every
# fourth a changed-only one), the quarantine listed and its records deleted or
# restored in turns, the logs, a log's files, the status, the events, the
# settings listed and a setting changed. After each round the service's VmRSS,
# open descriptors and threads are read from /proc (those two as the least of
# ten rounds, as batches of arrivals and scans come and go).
#
# The baseline is the service itself after its warm-up (the first quarter of
# the rounds, when its caches and the database's pages fill): the table gives
# the figures at the end against those after the warm-up, and the growth of
# VmRSS per 100 rounds over the rounds after it (least squares).
#   bench/run-soak.sh BUILD_DIR [SECONDS (default 300) [FILES (default 300)]]
set -eu
build=$(cd "$1" && pwd)
seconds=${2:-300}
files=${3:-300}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/table.sh"
work=$(mktemp -d /tmp/qvsoak.XXXXXX)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    "$root/scripts/local-clamd.sh" stop "$work" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/share" "$work/quarantine" "$work/sysroot"
env_line=$("$root/scripts/local-clamd.sh" start "$work" "$work/sysroot" 2>/dev/null)
[ -n "$env_line" ] && eval "$env_line"
cat >"$work/config.json" <<EOF
{"localagentid": "$work/av.sock", "database": "$work/records.db",
 "url": "http://127.0.0.1:9/index.json", "settingsfile": "$work/settings.json",
 "scanengine": "clamd"}
EOF
printf '{"isolation":"%s","daemon":1,"fresh":0,"threads":4,"realtime":1}\n' "$work/quarantine" \
    >"$work/settings.json"
QVCLAMAV_SYSROOT="$work/sysroot" "$build/qvclamav" --cfg "$work/config.json" >"$work/service.log" 2>&1 &
pid=$!
i=0
until [ -S "$work/av.sock" ]; do
    i=$((i + 1))
    [ $i -lt 600 ] || { cat "$work/service.log"; exit 1; }
    sleep 0.1
done
"$build/avctl" --cfg "$work/config.json" mission-add "$work/share" >/dev/null
echo "-- soak: $seconds s of rounds of $files files, engine clamd, threads 4, real-time on"
echo "   machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); signatures: the test set (EICAR only)"

run_table '
/^RESULT rss/ { row("soak: service VmRSS after " $3 " rounds vs after the warm-up of " $4 " (kB)", $5, $6, $7) }
/^RESULT growth/ { row("soak: VmRSS growth after the warm-up, per 100 rounds (kB)", $3, "-", "-") }
/^RESULT fds/ { row("soak: open descriptors at the end vs after the warm-up", $3, $4, $5) }
/^RESULT threads/ { row("soak: threads at the end vs after the warm-up", $3, $4, $5) }
/^RESULT db/ { row("soak: records file at the end vs after the warm-up (kB)", $3, $4, $5) }
' python3 - "$build/avctl" "$work" "$pid" "$seconds" "$files" <<'EOF' || status=$?
import json, os, shutil, subprocess, sys, time
avctl, work, pid, seconds, files = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
cfg = ["--cfg", os.path.join(work, "config.json")]
share = os.path.join(work, "share")
# The test string in two halves, so that this script is not taken for it.
eicar = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD" + b"-ANTIVIRUS-TEST-FILE!$H+H*"

def call(*args, check=True):
    p = subprocess.run([avctl, *cfg, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    if check and p.returncode != 0:
        sys.exit(f"avctl {' '.join(args)} failed ({p.returncode}): {p.stderr.decode()[-500:]}")
    return p.stdout

def numbers(node, key):
    if isinstance(node, dict):
        for k, v in node.items():
            if k == key and isinstance(v, int):
                yield v
            else:
                yield from numbers(v, key)
    elif isinstance(node, list):
        for v in node:
            yield from numbers(v, key)

def status(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1

def sample():
    return (status("VmRSS"), len(os.listdir(f"/proc/{pid}/fd")), status("Threads"),
            os.path.getsize(os.path.join(work, "records.db")) // 1024)

samples = []
end = time.time() + seconds
n = 0
while time.time() < end or n < 8:
    n += 1
    folder = os.path.join(share, f"round-{n}")
    os.makedirs(folder)
    for i in range(files):
        with open(os.path.join(folder, f"f{i}.txt"), "wb") as f:
            f.write(b"ordinary text %d of round %d\n" % (i, n) * (1 + i % 40))
    for i in range(2):
        with open(os.path.join(folder, f"sample{i}.com"), "wb") as f:
            f.write(eicar)
    old = os.path.join(share, f"round-{n - 1}")
    # Real-time protection may take a sample into the quarantine meanwhile.
    for _ in range(5):
        shutil.rmtree(old, ignore_errors=True)
        if not os.path.exists(old):
            break
        time.sleep(0.1)
    call("scan", *(["--changed"] if n % 4 == 0 else []), share, check=False)
    listing = json.loads(call("clamav_quarantined_alload", '{"page":1,"ofpage":1000}'))
    records = sorted(set(numbers(listing, "iftno")))
    if records:
        call("delete" if n % 2 else "restore", *map(str, records), check=False)
    logs = json.loads(call("--json", "logs"))
    logno = max(numbers(logs, "logno"), default=0)
    if logno:
        call("log", str(logno), check=False)
    call("status", check=False)
    call("events")
    call("settings")
    call("realtime")
    call("set", f"threads={3 + n % 2}")
    samples.append(sample())
    if n % 10 == 0:
        rss, fds, threads, db = samples[-1]
        print(f"round {n}: VmRSS {rss} kB, {fds} descriptors, {threads} threads, records {db} kB",
              flush=True)

warm = max(1, len(samples) // 4)
# Descriptors and threads come and go with each batch of arrivals and each
# scan: the least of the ten rounds up to each point is what the service holds
# between them.
settled = lambda upto, k: min(s[k] for s in samples[max(0, upto - 10):upto])
base = (samples[warm - 1][0], settled(warm, 1), settled(warm, 2), samples[warm - 1][3])
last = (samples[-1][0], settled(len(samples), 1), settled(len(samples), 2), samples[-1][3])
after = samples[warm - 1:]
xs = list(range(len(after)))
mx, my = sum(xs) / len(xs), sum(s[0] for s in after) / len(after)
den = sum((x - mx) ** 2 for x in xs) or 1
slope = sum((x - mx) * (s[0] - my) for x, s in zip(xs, after)) / den
ratio = lambda a, b: f"{a / b:.3f}" if b else "-"
print(f"{n} rounds; VmHWM {status('VmHWM')} kB")
print(f"RESULT rss {n} {warm} {last[0]} {base[0]} {ratio(last[0], base[0])}")
print(f"RESULT growth {slope * 100:.0f}")
print(f"RESULT fds {last[1]} {base[1]} {ratio(last[1], base[1])}")
print(f"RESULT threads {last[2]} {base[2]} {ratio(last[2], base[2])}")
print(f"RESULT db {last[3]} {base[3]} {ratio(last[3], base[3])}")
EOF
echo "   load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "${status:-0}"
