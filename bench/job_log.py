#!/usr/bin/env python3
"""Writes a Korvelin.log as the run writes it, of STATEMENTS statements,
to standard output: the loaded line, the connection string block, the
listing and the running phase, one statement in FAIL failing (0: none), and
the finished line. Each statement is an INSERT of about 190 bytes, so that
5.4 million statements make a log of about 1.77 GB (the size users met).
Usage: bench/job_log.py STATEMENTS [FAIL]"""
import sys

n = int(sys.argv[1])
fail = int(sys.argv[2]) if len(sys.argv) > 2 else 0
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
for start in range(1, n + 1, block):
    parts = []
    for i in range(start, min(n, start + block - 1) + 1):
        parts.append("\r\n--- Start #%d (02:30:05 AM)\r\n" % i)
        if fail and i % fail == 0:
            parts.append("\r\nFatal Error: UNIQUE constraint failed: measurements.id\r\n")
        parts.append("\r\n--- Finish #%d (02:30:05 AM)\r\n------------------\r\n" % i)
    out.write("".join(parts).encode())
out.write(b"\r\nKorvelin Finished... [12/16/26] [3:41:17 am]\r\n")
