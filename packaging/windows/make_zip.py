#!/usr/bin/env python3
"""Writes the Windows archive from a list of files, the same bytes for the
same files: entries in name order, every time stamp the one given
(SOURCE_DATE_EPOCH), fixed permissions, no extra fields. Text files given as
--text are stored with CR LF line ends, whatever the source has.

Usage: make_zip.py OUT.zip EPOCH [--text] NAME=PATH ...
"""
import sys
import time
import zipfile


def main(argv):
    out, epoch = argv[1], int(argv[2])
    # A zip entry holds a DOS date, 1980 at the earliest.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    entries = []
    text = False
    for arg in argv[3:]:
        if arg == "--text":
            text = True
            continue
        name, path = arg.split("=", 1)
        with open(path, "rb") as f:
            data = f.read()
        if text:
            data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        entries.append((name, data))
        text = False
    entries.sort()
    with zipfile.ZipFile(out, "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS: no Unix owner or mode is kept
            info.external_attr = 0x20  # the archive attribute, as Windows sets it
            archive.writestr(info, data, compresslevel=9)


if __name__ == "__main__":
    main(sys.argv)
