#!/usr/bin/env python3
"""Write a synthetic ClamAV signature set of realistic shape and size.

    bench/make-signatures.py DIR [--seed N] [--scale F] [--kinds K,...] [--check]

Benchmarks with only the EICAR signature measure a daemon that loads in
milliseconds and holds 20 MB; a real set takes tens of seconds and about a
gigabyte, which changes start-up, reload and scan costs. This writes a set of
the same order (scale 1.0: over a million entries) in ClamAV's text formats:
body signatures (bench.ndb), logical signatures (bench.ldb, a few with PCRE
subsignatures), MD5 hashes with sizes (bench.hdb) and SHA256 hashes with
sizes (bench.hsb).

Everything is drawn from random.Random(seed), so the same seed and scale give
byte-identical files. Every pattern is random bytes with fixed runs of at
least 6 bytes, and every logical expression needs at least one subsignature
to match, so no ordinary file matches by accident.

--kinds ndb,ldb,... writes only those files (the others are left alone), to
measure what one kind costs a scan; each kind draws from its own generator,
so a kind written alone is the same as in the whole set.

With --check a private clamd (with the EICAR signature beside the set) loads
the files it wrote; the script prints the entries per kind, the load
time, the resident memory and the daemon's CPU time per ordinary file (its
clean-file cache off, so every file is really matched), and checks that an
EICAR file is found and ordinary files are not.
"""
import argparse
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# Counts at scale 1.0, close to the proportions of a real set (hashes are
# the bulk, body signatures next, logical signatures a few percent).
BASE = {"ndb": 330000, "ldb": 25000, "hdb": 480000, "hsb": 190000}
PCRE_SHARE = 0.01  # of the logical signatures

# Target types with the offsets that make sense for them (EP only for
# executables, whose entry point the engine knows).
EXECUTABLE = {1, 6, 9}
# Where the signatures sit decides what a scan costs more than how many there
# are: every file is matched against target 0 and the root of its own type.
# Measured with each kind alone (clean-file cache off), 330,000 body
# signatures with 30% in target 0 cost 53 ms of daemon CPU for a 127 KB
# picture and 43 ms for a 125 KB executable; all in target 1 (none a picture
# meets) 2.9 ms. As in the official database, most body signatures are for
# executables and few for every file: with 2% in target 0 and three quarters
# plain (Boyer-Moore) patterns the picture costs 8 ms, the executable 13.
NDB_TARGETS = [(0, 2), (1, 60), (2, 5), (3, 8), (4, 2), (5, 1), (6, 6),
               (7, 3), (9, 3), (10, 5), (11, 2)]
NDB_PLAIN_SHARE = 0.75
# Logical signatures weigh most on small files: after each scan the daemon
# evaluates the expression of every logical signature of the roots the file
# was matched against, matched or not (about 1.7 us a signature and a file
# here). With 30% of 25,000 in target 0 a small text cost the daemon 23-35 ms
# of CPU, against the few ms of the official database, whose logical
# signatures are mostly for executables, documents and web pages. These
# weights put 3% in target 0 and 5% in ASCII text.
LDB_TARGETS = [(0, 3), (1, 52), (2, 8), (3, 10), (4, 3), (5, 2), (6, 4),
               (7, 5), (9, 2), (10, 9), (11, 2)]


def weighted(rng, pairs):
    total = sum(w for _, w in pairs)
    x = rng.random() * total
    for v, w in pairs:
        x -= w
        if x < 0:
            return v
    return pairs[-1][0]


def sig_length(rng):
    # Most real body signatures are short; a tail reaches ~120 bytes.
    n = int(rng.lognormvariate(3.4, 0.5))
    return min(120, max(16, n))


def hexbytes(rng, n):
    return rng.getrandbits(8 * n).to_bytes(n, "big").hex()


def body(rng, plain_share=0.6):
    """A hex body pattern of 16-120 bytes, sometimes with wildcards."""
    total = sig_length(rng)
    if rng.random() < plain_share or total < 20:
        return hexbytes(rng, total)
    # Split into fixed runs of at least 6 bytes joined by wildcards; a run
    # may hold one alternative or a ?? inside it.
    parts = []
    left = total
    while left > 0:
        run = min(left, max(6, rng.randint(6, 24)))
        if left - run < 6:
            run = left
        left -= run
        piece = hexbytes(rng, run)
        r = rng.random()
        if run >= 10 and r < 0.25:
            cut = 2 * rng.randint(3, run - 4)
            piece = piece[:cut] + "??" + piece[cut + 2:]
        elif run >= 10 and r < 0.4:
            cut = 2 * rng.randint(3, run - 4)
            alts = "|".join(hexbytes(rng, 1) for _ in range(rng.randint(2, 4)))
            piece = piece[:cut] + "(" + alts + ")" + piece[cut + 2:]
        parts.append(piece)
    out = parts[0]
    for p in parts[1:]:
        w = rng.random()
        if w < 0.4:
            lo = rng.randint(0, 16)
            out += "{%d-%d}" % (lo, lo + rng.randint(1, 48))
        elif w < 0.6:
            out += "{%d}" % rng.randint(1, 32)
        elif w < 0.8:
            out += "*"
        else:
            out += "??" * rng.randint(1, 4)
        out += p
    return out


def offset(rng, target):
    r = rng.random()
    if target in EXECUTABLE and r < 0.3:
        return "EP+%d" % rng.randint(0, 4096)
    if r < 0.55:
        return "*"
    if r < 0.75:
        return "0"
    if r < 0.85:
        return "%d" % rng.randint(1, 8192)
    if r < 0.93:
        return "%d,%d" % (rng.randint(0, 4096), rng.randint(16, 2048))
    return "EOF-%d" % rng.randint(128, 8192)


def expression(rng, n):
    """A logical expression over subsignatures 0..n-1 that uses each of them
    and is false when none matches (no `<` and no `=0`)."""
    terms = []
    for i in range(n):
        t = str(i)
        r = rng.random()
        if r < 0.08:
            t += ">%d" % rng.randint(1, 4)
        elif r < 0.12:
            t += "=%d" % rng.randint(1, 3)
        terms.append(t)
    while len(terms) > 1:
        k = rng.randint(2, min(3, len(terms)))
        i = rng.randrange(len(terms) - k + 1)
        op = "&" if rng.random() < 0.7 else "|"
        group = "(" + op.join(terms[i:i + k]) + ")"
        if rng.random() < 0.05 and op == "|":
            group += ">%d,%d" % (rng.randint(0, 1), k)
        terms[i:i + k] = [group]
    e = terms[0]
    if e.startswith("(") and e.endswith(")") and e.count("(") == 1:
        e = e[1:-1]
    return e


def logical(rng, i, pcre):
    target = weighted(rng, LDB_TARGETS)
    n = rng.randint(2, 6)
    subs = []
    for _ in range(n - (1 if pcre else 0)):
        s = body(rng, 0.7)
        if rng.random() < 0.15:
            s = offset(rng, target) + ":" + s
        subs.append(s)
    if pcre:
        # A PCRE subsignature runs only where its trigger (subsig 0) matched.
        word = "".join(rng.choice("bcdfghjklmnpqrstvwxz") for _ in range(10))
        subs.append("0/%s[0-9a-f]{%d}%s/i" % (
            word, rng.randint(4, 12),
            "".join(rng.choice("bcdfghjklmnpqrstvwxz") for _ in range(6))))
    engine = "Engine:81-255," if pcre else "Engine:51-255,"
    return "Bench.Synthetic.Logical-%06d;%sTarget:%d;%s;%s" % (
        i, engine, target, expression(rng, n), ";".join(subs))


def hash_size(rng):
    return max(64, int(rng.lognormvariate(11.5, 1.6)))


def generate(out, seed, scale, kinds):
    os.makedirs(out, exist_ok=True)
    counts = {k: max(1, int(round(v * scale))) for k, v in BASE.items()}
    # One generator per file, so changing one count leaves the others alone.
    rngs = {k: random.Random("%d/%s" % (seed, k)) for k in BASE}

    def write(kind, lines):
        if kind not in kinds:
            return
        path = os.path.join(out, "bench." + kind)
        with open(path + ".tmp", "w") as f:
            f.writelines(lines)
        os.replace(path + ".tmp", path)

    r = rngs["ndb"]

    def ndb():
        for i in range(counts["ndb"]):
            t = weighted(r, NDB_TARGETS)
            yield "Bench.Synthetic.Body-%06d:%d:%s:%s\n" % (
                i, t, offset(r, t), body(r, NDB_PLAIN_SHARE))
    write("ndb", ndb())

    rl = rngs["ldb"]
    npcre = max(1, int(counts["ldb"] * PCRE_SHARE))
    step = counts["ldb"] // npcre
    write("ldb", (logical(rl, i, i % step == step - 1) + "\n"
                  for i in range(counts["ldb"])))

    rh = rngs["hdb"]
    write("hdb", ("%s:%d:Bench.Synthetic.MD5-%06d\n" % (
        hexbytes(rh, 16), hash_size(rh), i) for i in range(counts["hdb"])))
    rs = rngs["hsb"]
    write("hsb", ("%s:%d:Bench.Synthetic.SHA256-%06d\n" % (
        hexbytes(rs, 32), hash_size(rs), i) for i in range(counts["hsb"])))
    return {k: v for k, v in counts.items() if k in kinds}


def eicar():
    # Built from pieces so that this file does not hold the test string.
    return ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-" +
            "ANTIVIRUS-TEST-" + "FILE!$H+H*").encode()


def rss_kb(pid):
    vals = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                vals[k] = int(v.split()[0])
    return vals


def cpu_ticks(pid):
    # utime + stime, fields 14 and 15 of /proc/PID/stat.
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def ping(sock):
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(2)
        s.connect(sock)
        s.sendall(b"zPING\0")
        ok = s.recv(16).startswith(b"PONG")
        s.close()
        return ok
    except OSError:
        return False


def ordinary_files(limit=300):
    # Text and compressed documents, then executables, which other target
    # types and the EP offsets apply to.
    found = []
    for top, share in (("/usr/share/doc", 0.5), ("/usr/share/common-licenses", 0.6),
                       ("/usr/bin", 1.0)):
        for root, _, names in os.walk(top):
            for n in sorted(names):
                p = os.path.join(root, n)
                if os.path.isfile(p) and not os.path.islink(p):
                    found.append(p)
                if len(found) >= limit * share:
                    break
            if len(found) >= limit * share:
                break
    return found[:limit]


def check(out, counts):
    clamd = shutil.which("clamd") or "/usr/sbin/clamd"
    clamdscan = shutil.which("clamdscan") or "/usr/bin/clamdscan"
    # Short directory: Unix socket paths must stay under 108 bytes.
    tmp = tempfile.mkdtemp(prefix="qvsigs.", dir="/tmp")
    proc = None
    try:
        db = os.path.join(tmp, "db")
        os.mkdir(db)
        for n in sorted(os.listdir(out)):
            if n.startswith("bench.") and n[len("bench."):] in counts:
                src, dst = os.path.join(out, n), os.path.join(db, n)
                try:
                    os.link(src, dst)
                except OSError:
                    shutil.copyfile(src, dst)
        with open(os.path.join(db, "eicar.ndb"), "w") as f:
            f.write("Test.EICAR.Custom:0:*:%s\n" % eicar().hex())
        sock = os.path.join(tmp, "clamd.sock")
        conf = os.path.join(tmp, "clamd.conf")
        with open(conf, "w") as f:
            f.write("LocalSocket %s\nLocalSocketMode 666\nFixStaleSocket yes\n"
                    "DatabaseDirectory %s\nPidFile %s/clamd.pid\n"
                    "LogFile %s/clamd.log\nLogTime yes\nForeground yes\n"
                    "SelfCheck 0\nMaxThreads 12\nMaxFileSize 25M\n"
                    # A clean file's digest is remembered and not matched
                    # again; the figure is what a file never seen costs.
                    "DisableCache yes\n"
                    % (sock, db, tmp, tmp))
        t0 = time.monotonic()
        proc = subprocess.Popen([clamd, "--foreground", "--config-file=" + conf],
                                stdin=subprocess.DEVNULL,
                                stdout=open(os.path.join(tmp, "clamd.out"), "w"),
                                stderr=subprocess.STDOUT)
        while not ping(sock):
            if proc.poll() is not None:
                sys.stderr.write(open(os.path.join(tmp, "clamd.out")).read())
                sys.stderr.write(open(os.path.join(tmp, "clamd.log")).read()
                                 if os.path.exists(os.path.join(tmp, "clamd.log")) else "")
                raise SystemExit("make-signatures: clamd did not load the set")
            if time.monotonic() - t0 > 600:
                raise SystemExit("make-signatures: clamd not ready after 600 s")
            time.sleep(0.05)
        load = time.monotonic() - t0
        mem = rss_kb(proc.pid)
        r = subprocess.run([clamdscan, "--config-file=" + conf, "--ping", "5:1"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("make-signatures: clamdscan --ping failed")
        loaded = ""
        for line in open(os.path.join(tmp, "clamd.log")):
            if "Loaded" in line and "signatures" in line:
                loaded = line.split("->", 1)[-1].strip()

        sample = os.path.join(tmp, "eicar.com")
        with open(sample, "wb") as f:
            f.write(eicar())
        r = subprocess.run([clamdscan, "--config-file=" + conf, "--fdpass",
                            "--no-summary", sample], capture_output=True, text=True)
        found = r.returncode == 1 and "Test.EICAR.Custom.UNOFFICIAL FOUND" in r.stdout
        # One body signature of the set itself must match too, or the
        # daemon could be ignoring the set while the figures look fine.
        probe = None
        with open(os.path.join(out, "bench.ndb") if "ndb" in counts else os.devnull) as f:
            for line in f:
                name, tt, off, hexsig = line.rstrip("\n").split(":", 3)
                if tt == "0" and off == "*" and all(c in "0123456789abcdef" for c in hexsig):
                    probe = (name, bytes.fromhex(hexsig))
                    break
        own = None
        if probe:
            with open(sample + ".bin", "wb") as f:
                f.write(b"synthetic probe\n" * 8 + probe[1] + b"\n")
            r3 = subprocess.run([clamdscan, "--config-file=" + conf, "--fdpass",
                                 "--no-summary", sample + ".bin"],
                                capture_output=True, text=True)
            own = r3.returncode == 1 and probe[0] + ".UNOFFICIAL FOUND" in r3.stdout
        files = ordinary_files()
        # Documents and executables apart: their costs differ several times
        # (executables meet more roots and are larger).
        groups = [("documents", [p for p in files if not p.startswith("/usr/bin/")]),
                  ("executables", [p for p in files if p.startswith("/usr/bin/")])]
        scan, hits, clean, costs = 0.0, [], True, []
        for label, group in groups:
            lst = os.path.join(tmp, label + ".txt")
            with open(lst, "w") as f:
                f.write("".join(p + "\n" for p in group))
            cpu0 = cpu_ticks(proc.pid)
            t1 = time.monotonic()
            r2 = subprocess.run([clamdscan, "--config-file=" + conf, "--fdpass",
                                 "--no-summary", "--file-list=" + lst],
                                capture_output=True, text=True)
            scan += time.monotonic() - t1
            cpu_ms = (cpu_ticks(proc.pid) - cpu0) * 1000.0 / os.sysconf("SC_CLK_TCK")
            costs.append("%s %.1f" % (label, cpu_ms / max(1, len(group))))
            found_here = [l for l in r2.stdout.splitlines() if l.endswith(" FOUND")]
            hits += found_here
            clean = clean and r2.returncode == 0 and not found_here
        mem_after = rss_kb(proc.pid)

        total = sum(v for k, v in counts.items() if k != "pcre")
        print("entries: ndb %d, ldb %d (pcre %d), hdb %d, hsb %d; total %d"
              % (counts.get("ndb", 0), counts.get("ldb", 0), counts.get("pcre", 0),
                 counts.get("hdb", 0), counts.get("hsb", 0), total))
        print("clamd: %s" % (loaded or "(no Loaded line in the log)"))
        print("load time: %.2f s (start until PONG)" % load)
        print("resident memory: %.0f MB after load, %.0f MB after scans (peak %.0f MB)"
              % (mem["VmRSS"] / 1024, mem_after["VmRSS"] / 1024,
                 mem_after["VmHWM"] / 1024))
        print("eicar: %s" % ("found" if found else "NOT FOUND: " + r.stdout.strip()))
        print("own body signature: %s" % (
            "no probe" if own is None else "%s found" % probe[0] if own else "NOT FOUND"))
        print("ordinary files: %d scanned in %.2f s, %s" % (
            len(files), scan, "none found" if clean else
            "%d found: %s" % (len(hits), hits[:5])))
        print("daemon CPU a file (ms, cache off): %s" % ", ".join(costs))
        return 0 if found and clean and own is not False else 1
    finally:
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("dir")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--kinds", default=",".join(BASE),
                    help="comma-separated kinds to write (default: all)")
    ap.add_argument("--check", action="store_true",
                    help="load the set in a private clamd and print a summary")
    a = ap.parse_args()
    t = time.monotonic()
    kinds = set(a.kinds.split(","))
    if not kinds <= set(BASE):
        ap.error("--kinds takes some of " + ",".join(BASE))
    counts = generate(a.dir, a.seed, a.scale, kinds)
    npcre = 0
    if "ldb" in counts:
        npcre = max(1, int(counts["ldb"] * PCRE_SHARE))
        step = counts["ldb"] // npcre
        npcre = counts["ldb"] // step if step else 0
    counts_out = dict(counts)
    print("wrote %d entries to %s in %.1f s" % (sum(counts.values()), a.dir,
                                                time.monotonic() - t))
    if a.check:
        counts_out["pcre"] = npcre
        return check(a.dir, counts_out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
