#!/bin/sh
# What a scan costs the NAS's users, and what yielding costs the scan. A busy
# writer (dd of zeros with oflag=direct into a folder beside the scanned share)
# is timed alone, beside a full scan at priority idle and beside one at
# priority normal, in rounds taken in turns in the same run; each scan starts
# on a cold share (its pages dropped with posix_fadvise, so the daemon reads
# from the disk) and has scanned a few files before the writer starts. Then
# the scan's own speed on the quiet machine, idle against normal. Beside each
# figure the share of the time stalled on I/O and on the processors
# (/proc/pressure, "some") and the files the scan got through.
#   bench/run-yield.sh BUILD_DIR [ROUNDS (default 3)] [FILES (default 6000)] [KB (default 256)] [WRITE_MB (default 4096)]
# The service runs the direct engine (clamd) with threads = cores. Starts a
# private clamd (EICAR signature only, BENCH_SIGNATURES for a realistic set,
# see daemon.sh) in a temporary directory and stops it at the end.
set -eu
build=$(cd "$1" && pwd)
rounds=${2:-3}
files=${3:-6000}
kb=${4:-256}
writeMb=${5:-4096}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/daemon.sh"
. "$here/table.sh"

svc=$work/svc
mkdir -p "$svc/sysroot/etc/clamav" "$svc/sysroot/proc" "$svc/quarantine" "$work/share" "$work/writer"
cp "$work/clamd/clamd.conf" "$svc/sysroot/etc/clamav/clamd.conf"
# The service's fixed paths lie below its system root; the pacer's figures
# are the machine's own.
ln -s /proc/pressure "$svc/sysroot/proc/pressure"
ln -s /proc/loadavg "$svc/sysroot/proc/loadavg"
cat >"$svc/config.json" <<EOF
{"localagentid": "$svc/av.sock", "database": "$svc/records.db",
 "url": "http://127.0.0.1:9/index.json", "settingsfile": "$svc/settings.json"}
EOF
cat >"$svc/settings.json" <<EOF
{"isolation": "$svc/quarantine", "threads": $(nproc), "fresh": 0, "daemon": false}
EOF
python3 - "$work/share" "$files" "$kb" <<'EOF'
import os, sys
root, files, kb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = os.urandom(kb * 1024)
for i in range(files):
    d = os.path.join(root, "d%03d" % (i // 200))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(block[i % 97:] + block[:i % 97])
EOF
PATH="$work/bin:$PATH" QVCLAMAV_SYSROOT="$svc/sysroot" "$build/qvclamav" --cfg "$svc/config.json" \
    >"$svc/service.log" 2>&1 &
echo $! >"$svc/service.pid"
i=0
until [ -S "$svc/av.sock" ]; do
    i=$((i + 1))
    [ $i -lt 600 ] || { cat "$svc/service.log"; exit 1; }
    sleep 0.1
done
"$build/avctl" --socket "$svc/av.sock" set engine=clamd >/dev/null

echo "-- yield: cores $(nproc), load before $(cut -d' ' -f1-3 /proc/loadavg), signatures ${BENCH_SIGNATURES:-EICAR only}"
echo "   share $files files of $kb KB, writer dd bs=1M count=$writeMb oflag=direct, rounds $rounds"
run_table '
/^writer / { w[$2] = w[$2] " " $3 }
/^alone / { s[$2] = s[$2] " " $3 }
/^beside / { b[$2] = b[$2] " " $3 }
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
END {
    a = median(w["none"]); i = median(w["idle"]); n = median(w["normal"])
    row("yield: writer beside an idle scan vs alone, median (MB/s)", i, a, sprintf("%.2f", i / a))
    row("yield: writer beside a normal scan vs alone, median (MB/s)", n, a, sprintf("%.2f", n / a))
    i = median(b["idle"]); n = median(b["normal"])
    row("yield: scan beside the writer, idle vs normal, median (files/s)", i, n, n > 0 ? sprintf("%.2f", i / n) : "-")
    i = median(s["idle"]); n = median(s["normal"])
    row("yield: scan alone on the quiet machine, idle vs normal, median (files/s)", i, n, sprintf("%.2f", i / n))
}' python3 - "$build/avctl" "$svc/av.sock" "$work/share" "$work/writer" "$rounds" "$writeMb" <<'EOF'
import json, os, subprocess, sys, time
avctl, sock, share, writer, rounds, write_mb = sys.argv[1:7]
rounds, write_mb = int(rounds), int(write_mb)

def call(method, params=None):
    out = subprocess.run([avctl, "--socket", sock, "--json", method, json.dumps(params or {})],
                         capture_output=True, text=True).stdout
    try:
        return json.loads(out)
    except ValueError:
        return {}

def running():
    return call("clamav_scan_running").get("results", {})

def stalls():
    def some(path):
        with open(path) as f:
            for line in f:
                if line.startswith("some"):
                    return int(line.split("total=")[1])
    return time.monotonic(), some("/proc/pressure/io"), some("/proc/pressure/cpu")

def shares(before, after):
    span = (after[0] - before[0]) * 1e6
    return 100 * (after[1] - before[1]) / span, 100 * (after[2] - before[2]) / span

def drop_pages():
    for top, _, names in os.walk(share):
        for name in names:
            fd = os.open(os.path.join(top, name), os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)

def set_priority(p):
    subprocess.run([avctl, "--socket", sock, "set", "priority=" + p], check=True,
                   capture_output=True)

def start_scan():
    drop_pages()
    reply = call("clamav_scan_start", {"type": "path", "path": share})
    assert reply.get("err") == 0, reply
    while running().get("running") != 1:
        time.sleep(0.05)

def scanned():
    return running().get("scans", 0)

def stop_scan():
    call("clamav_scan_stop")
    while running().get("running") != 0:
        time.sleep(0.1)

def write():
    target = os.path.join(writer, "out")
    began = stalls()
    t = time.monotonic()
    subprocess.run(["dd", "if=/dev/zero", "of=" + target, "bs=1M", "count=%d" % write_mb,
                    "oflag=direct"], check=True, capture_output=True)
    took = time.monotonic() - t
    os.remove(target)
    return write_mb / took, took, shares(began, stalls())

count = sum(len(names) for _, _, names in os.walk(share))
for r in range(rounds):
    order = ["none", "idle", "normal"]
    order = order[r % 3:] + order[:r % 3]
    for kind in order:
        if kind != "none":
            set_priority(kind)
            start_scan()
            while scanned() < 50:
                time.sleep(0.02)
        first = scanned() if kind != "none" else 0
        mbs, took, (io, cpu) = write()
        done = scanned() - first if kind != "none" else 0
        paced = running().get("paced", "-") if kind != "none" else "-"
        if kind != "none":
            still = running().get("running") == 1
            stop_scan()
        print("writer %s %.1f MB/s (%.2f s); io stalled %.0f%%, cpu %.0f%%; scan %s files"
              % (kind, mbs, took, io, cpu, done if kind != "none" else "-"), flush=True)
        if kind != "none":
            print("beside %s %.1f files/s; last pace %s ms; scan still running at the end: %s"
                  % (kind, done / took, paced, still), flush=True)
    for kind in (["idle", "normal"] if r % 2 == 0 else ["normal", "idle"]):
        set_priority(kind)
        began = stalls()
        t = time.monotonic()
        start_scan()
        looks = paced = 0
        while True:
            now = running()
            if now.get("running") != 1:
                break
            looks += 1
            paced += now.get("paced", 0) > 0
            time.sleep(0.1)
        took = time.monotonic() - t
        io, cpu = shares(began, stalls())
        print("alone %s %.1f files/s (%.2f s); io stalled %.0f%%, cpu %.0f%%; paced in %d of %d looks"
              % (kind, count / took, took, io, cpu, paced, looks), flush=True)
print("load after: " + open("/proc/loadavg").read().strip())
EOF
