#!/usr/bin/env python3
"""Writes a Korvelin.log as the run writes it, of STATEMENTS statements,
to standard output: the loaded line, the connection string block, the
listing and the running phase, one statement in FAIL failing (0: none), and
the finished line. Each statement is an INSERT of about 190 bytes, so that
5.4 million statements make a log of about 1.77 GB (the size users met).
One statement in SLOW (0: none) takes 1 to 7 seconds by its stamps, the
others none. With --summary FILE, the summary that `korvelin-job run`
writes beside the archived log is written to FILE too (its statements'
times: the fingerprints of their first lines, FNV-1a).
Usage: bench/job_log.py STATEMENTS [FAIL] [SLOW] [--summary FILE]"""
import sys

args = sys.argv[1:]
summary = None
if "--summary" in args:
    at = args.index("--summary")
    summary = args[at + 1]
    del args[at:at + 2]
n = int(args[0])
fail = int(args[1]) if len(args) > 1 else 0
slow = int(args[2]) if len(args) > 2 else 0
MASK = (1 << 64) - 1


def fnv(data, h=14695981039346656037):
    for b in data:
        h = ((h ^ b) * 1099511628211) & MASK
    return h


def stamp(t):
    t %= 86400
    h = t // 3600
    return "%02d:%02d:%02d %s" % (h % 12 or 12, t // 60 % 60, t % 60, "AM" if h < 12 else "PM")
out = sys.stdout.buffer
pad = "x" * 90


def text(i):
    return "INSERT INTO measurements (id, taken, value, note) VALUES (%d, '2026-12-16 02:30:05', %d.5, '%s');" % (i, i % 977, pad)


out.write(b"Korvelin Loaded... [12/16/26] [2:30:05 am]\r\n"
          b"\r\nReading Connection String:\r\n===========================\r\n"
          b"\r\n---------------\r\nDriver=SQLite3;Database=/srv/korvelin/nightly/data.db\r\n"
          b"------------\r\n")
out.write(("\r\nReading %d SQL command(s):\r\n==============================\r\n" % n).encode())
block = 20000
for start in range(1, n + 1, block):
    out.write("".join("\r\nCommand #%d:\r\n------------\r\n%s\r\n------------\r\n" % (i, text(i))
                      for i in range(start, min(n, start + block - 1) + 1)).encode())
out.write(b"\r\nRunning SQL command(s):\r\n==============================\r\n")
clock = 2 * 3600 + 30 * 60 + 5
listing = 14695981039346656037
timed = []
for start in range(1, n + 1, block):
    parts = []
    for i in range(start, min(n, start + block - 1) + 1):
        parts.append("\r\n--- Start #%d (%s)\r\n" % (i, stamp(clock)))
        if fail and i % fail == 0:
            parts.append("\r\nFatal Error: UNIQUE constraint failed: measurements.id\r\n")
        took = (i // slow) % 7 + 1 if slow and i % slow == 0 else 0
        clock += took
        parts.append("\r\n--- Finish #%d (%s)\r\n------------------\r\n" % (i, stamp(clock)))
        if summary:
            h = fnv(text(i).encode())
            listing = fnv(h.to_bytes(8, "little"), listing)
            if took:
                timed.append("statement=%d %d %016x\n" % (i, took, h))
    out.write("".join(parts).encode())
end = clock % 86400
out.write(("\r\nKorvelin Finished... [12/16/26] [%d:%02d:%02d %s]\r\n" %
           (end // 3600 % 12 or 12, end // 60 % 60, end % 60, "am" if end < 43200 else "pm")).encode())
if summary:
    with open(summary, "w") as f:
        f.write("start=0\nseconds=%d.000\nstate=complete\nlisted=%d\nran=%d\nfailed=%d\nexit_code=%d\n"
                "listing=%016x\n" % (clock - 9005, n, n, n // fail if fail else 0, 1 if fail else 0,
                                      listing))
        f.write("".join(timed))
