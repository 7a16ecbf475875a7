#!/usr/bin/env python3
"""Write a deterministic tree of files shaped like a user's home or a share.

    bench/make-tree.py DIR --files N [--seed N] [--jobs J]

A tree of thousands of identical 512-byte texts measures the hand-over of a
file to the daemon and little else; the files of a real share differ in type
and size, and the daemon's work follows both (a picture is read through, an
archive unpacked, a document matched against the text roots). This writes N
files in that mix, in folders of up to 100 two levels deep:

    kind        share  size (log-normal, median; clipped)    content
    text          30%  4 KB;  200 B - 400 KB                 words, some HTML/CSV
    office         8%  40 KB; 6 KB - 3 MB                    zip: OOXML parts (XML text, a media file)
    picture       27%  50 KB; 3 KB - 6 MB                    JPEG or PNG header, random bytes
    archive        5%  60 KB; 2 KB - 6 MB                    zip or tar.gz of 3-8 texts and pictures
    script        18%  3 KB;  150 B - 120 KB                 shell, Python, JavaScript text
    binary        12%  60 KB; 8 KB - 4 MB                    ELF header, random bytes

Pictures and the picture members of archives are incompressible (random
bytes). About 1% of the files are MB-sized; the mean file is some 60 KB (20,000 files:
about 1.2 GB). EICAR test files: 10 per tree (any N >= 1,000), 7 plain
(`eicar-N.com`) and 3 inside a zip archive, so a pass that reports every
infected file reports 10.

Each file is drawn from random.Random("SEED/INDEX"), so the tree does not
depend on --jobs and the same seed and N give byte-identical files; a tree of
N files is the first N files of a larger one. Writes DIR.manifest beside the tree
(kind, size and path a line) and prints the counts and sizes by kind; DIR
must not exist or be empty.
"""
import argparse
import io
import multiprocessing
import os
import random
import sys
import tarfile
import time
import zipfile

KINDS = [("text", 30), ("office", 8), ("picture", 27), ("archive", 5),
         ("script", 18), ("binary", 12)]
# (median bytes, sigma of the log, lowest, highest)
SIZES = {"text": (4000, 1.3, 200, 400000),
         "office": (40000, 1.0, 6000, 3000000),
         "picture": (50000, 1.3, 3000, 6000000),
         "archive": (60000, 1.4, 2000, 6000000),
         "script": (3000, 1.1, 150, 120000),
         "binary": (60000, 1.2, 8000, 4000000)}
INFECTED = 10
INFECTED_IN_ZIP = 3
FIXED_TIME = (2024, 5, 17, 9, 30, 0)  # zip member times, so bytes repeat

WORDS = ("the of and to in is that for it as with was on be by at this from "
         "report budget meeting project customer invoice quarter review draft "
         "schedule network server update release notes summary account order "
         "delivery contract policy service support team office plan data file "
         "system user access security backup storage version change request").split()


def eicar():
    # Built from pieces so that this file does not hold the test string.
    return ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-" +
            "ANTIVIRUS-TEST-" + "FILE!$H+H*").encode()


def size_of(rng, kind):
    median, sigma, lo, hi = SIZES[kind]
    return int(min(hi, max(lo, rng.lognormvariate(0, sigma) * median)))


def words(rng, n):
    out = []
    line = 0
    total = 0
    while total < n:
        w = rng.choice(WORDS)
        if line > 70:
            out.append("\n")
            line = 0
        out.append(w + " ")
        line += len(w) + 1
        total += len(w) + 1
    return "".join(out)[:n].encode()


def text(rng, n):
    r = rng.random()
    if r < 0.15:
        head = b"<!DOCTYPE html>\n<html><head><title>notes</title></head><body><p>\n"
        return head + words(rng, max(0, n - len(head) - 16)) + b"\n</p></body></html>\n"
    if r < 0.3:
        rows = []
        total = 0
        while total < n:
            row = "%d,%s,%d.%02d,%s\n" % (rng.randint(1, 99999), rng.choice(WORDS),
                                          rng.randint(0, 9999), rng.randint(0, 99),
                                          rng.choice(WORDS))
            rows.append(row)
            total += len(row)
        return "".join(rows).encode()[:n]
    return words(rng, n)


def picture(rng, n):
    if rng.random() < 0.6:
        head = (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x48\x00\x48\x00\x00"
                b"\xff\xdb\x00\x43\x00" + bytes(rng.randrange(1, 60) for _ in range(64)) +
                b"\xff\xc0\x00\x11\x08\x04\x00\x06\x00\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"
                b"\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00")
        return head + rng.randbytes(max(0, n - len(head) - 2)) + b"\xff\xd9"
    head = (b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x04\x00\x00\x00\x03\x00"
            b"\x08\x06\x00\x00\x00\x5c\x72\xa8\x66")
    body = rng.randbytes(max(0, n - len(head) - 24))
    return (head + len(body).to_bytes(4, "big") + b"IDAT" + body + b"\x00\x00\x00\x00" +
            b"\x00\x00\x00\x00IEND\xaeB`\x82")


def script(rng, n):
    r = rng.random()
    if r < 0.4:
        head, line = b"#!/bin/sh\nset -eu\n", 'echo "%s" >> "$log"\n'
    elif r < 0.75:
        head, line = b"#!/usr/bin/env python3\nimport os\n", "print(%r)\n"
    else:
        head, line = b"'use strict';\n", "console.log(%r);\n"
    out = [head]
    total = len(head)
    while total < n:
        s = (line % words(rng, rng.randint(10, 60)).decode().strip()).encode()
        out.append(s)
        total += len(s)
    return b"".join(out)[:n]


def binary(rng, n):
    # An ELF64 header without program or section headers: the daemon types it
    # as ELF and matches the ELF root against it.
    head = (b"\x7fELF\x02\x01\x01\x00" + bytes(8) + b"\x02\x00\x3e\x00\x01\x00\x00\x00" +
            (0x401000).to_bytes(8, "little") + bytes(8) + bytes(8) +
            b"\x00\x00\x00\x00\x40\x00\x38\x00\x00\x00\x40\x00\x00\x00\x00\x00")
    return head + rng.randbytes(max(0, n - len(head)))


def zipped(members, compress=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compress) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.compress_type = compress
            z.writestr(info, data)
    return buf.getvalue()


def office(rng, n):
    # Most of a document's bytes are its media (already compressed), the rest XML.
    xml = b'<?xml version="1.0"?><w:document><w:body><w:p><w:t>' + \
        words(rng, max(500, n // 3)) + b"</w:t></w:p></w:body></w:document>"
    members = [("[Content_Types].xml", b'<?xml version="1.0"?><Types/>'),
               ("_rels/.rels", b'<?xml version="1.0"?><Relationships/>'),
               ("word/document.xml", xml),
               ("docProps/core.xml", b'<?xml version="1.0"?><cp:coreProperties/>')]
    if n > 8000:
        members.append(("word/media/image1.png", picture(rng, n // 2)))
    return zipped(members)


def archive(rng, n, extra=None):
    k = rng.randint(3, 8)
    members = []
    for j in range(k):
        part = max(100, n // k)
        if rng.random() < 0.5:
            members.append(("doc%d/notes-%d.txt" % (j, j), text(rng, part * 3)))
        else:
            members.append(("doc%d/photo-%d.jpg" % (j, j), picture(rng, part)))
    if extra:
        members.append(extra)
    if extra or rng.random() < 0.55:
        return "zip", zipped(members)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=6) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1715938200
            t.addfile(info, io.BytesIO(data))
    # gzip writes the time into its header; the fixed mtime above is only the
    # members'. Zero the header's four time bytes so the bytes repeat.
    data = bytearray(buf.getvalue())
    data[4:8] = b"\x00\x00\x00\x00"
    return "tar.gz", bytes(data)


def infected_slots(n):
    # Spread over the tree; the last INFECTED_IN_ZIP are archives.
    if n < 1000:
        return {}
    step = n // INFECTED
    return {step * i + step // 2: ("zip" if i >= INFECTED - INFECTED_IN_ZIP else "plain")
            for i in range(INFECTED)}


def path_of(i):
    return "p%02d/f%03d" % (i // 10000, (i // 100) % 100)


def make(args):
    out, seed, i, slot = args
    rng = random.Random("%d/%d" % (seed, i))
    folder = os.path.join(out, path_of(i))
    if slot == "plain":
        kind, name, data = "eicar", "eicar-%d.com" % i, eicar()
    elif slot == "zip":
        ext, data = archive(rng, size_of(rng, "archive"),
                            ("docs/readme-eicar.com", eicar()))
        kind, name = "eicar", "bundle-%d.%s" % (i, ext)
    else:
        total = sum(w for _, w in KINDS)
        x = rng.random() * total
        for kind, w in KINDS:
            x -= w
            if x < 0:
                break
        n = size_of(rng, kind)
        if kind == "text":
            data, name = text(rng, n), "note-%d.%s" % (i, rng.choice(["txt", "html", "csv", "md"]))
        elif kind == "office":
            data, name = office(rng, n), "report-%d.%s" % (i, rng.choice(["docx", "xlsx", "odt"]))
        elif kind == "picture":
            data = picture(rng, n)
            name = "img-%d.%s" % (i, "jpg" if data[:2] == b"\xff\xd8" else "png")
        elif kind == "archive":
            ext, data = archive(rng, n)
            name = "backup-%d.%s" % (i, ext)
        elif kind == "script":
            data, name = script(rng, n), "tool-%d.%s" % (i, rng.choice(["sh", "py", "js"]))
        else:
            data, name = binary(rng, n), "prog-%d" % i
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    return kind, len(data), os.path.join(path_of(i), name)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("dir")
    ap.add_argument("--files", type=int, required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    a = ap.parse_args()
    if os.path.isdir(a.dir) and os.listdir(a.dir):
        raise SystemExit("make-tree: %s is not empty" % a.dir)
    os.makedirs(a.dir, exist_ok=True)
    t = time.monotonic()
    slots = infected_slots(a.files)
    jobs = [(a.dir, a.seed, i, slots.get(i)) for i in range(a.files)]
    with multiprocessing.Pool(a.jobs) as pool:
        made = pool.map(make, jobs, chunksize=64)
    with open(a.dir.rstrip("/") + ".manifest", "w") as f:
        f.writelines("%s %d %s\n" % m for m in made)
    by = {}
    for kind, size, _ in made:
        c = by.setdefault(kind, [0, 0])
        c[0] += 1
        c[1] += size
    sizes = sorted(s for _, s, _ in made)
    total = sum(sizes)
    print("tree: %d files, %.1f MB in %.1f s; median %.1f KB, p90 %.0f KB, p99 %.0f KB, "
          "largest %.1f MB, %d of 1 MB or more" % (
              len(made), total / 1e6, time.monotonic() - t, sizes[len(sizes) // 2] / 1e3,
              sizes[len(sizes) * 9 // 10] / 1e3, sizes[len(sizes) * 99 // 100] / 1e3,
              sizes[-1] / 1e6, sum(1 for s in sizes if s >= 1000000)))
    print("by kind: " + ", ".join("%s %d (%.0f MB)" % (k, c[0], c[1] / 1e6)
                                  for k, c in sorted(by.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
