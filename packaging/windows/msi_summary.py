#!/usr/bin/env python3
"""Makes an installer's summary information reproducible, in place:

    msi_summary.py MSI PACKAGE_CODE SOURCE_DATE_EPOCH

wixl writes the time of its run into the summary stream (created, last saved)
and a random package code (the revision number); neither tool has an option
to set them. Both are fixed-size values, so the stream is patched where it
lies and keeps its length (olefile writes streams of the same size only).
"""
import struct
import sys

import olefile

STREAM = "\x05SummaryInformation"
VT_LPSTR = 30
VT_FILETIME = 64
PID_REVNUMBER = 9  # the package code
PID_TIMES = (11, 12, 13)  # last printed, created, last saved
# FILETIME counts 100 ns steps from 1601-01-01 UTC.
EPOCH_AS_FILETIME = 116444736000000000


def patch(stream: bytearray, package_code: str, epoch: int) -> None:
    # A property set stream: a 28-byte header, then the format ID and offset
    # of the one section, which lists (property ID, offset) pairs.
    (section,) = struct.unpack_from("<I", stream, 44)
    _, count = struct.unpack_from("<II", stream, section)
    seen = set()
    for i in range(count):
        pid, offset = struct.unpack_from("<II", stream, section + 8 + 8 * i)
        at = section + offset
        (vt,) = struct.unpack_from("<H", stream, at)
        if pid in PID_TIMES and vt == VT_FILETIME:
            struct.pack_into("<Q", stream, at + 4, EPOCH_AS_FILETIME + epoch * 10_000_000)
            seen.add(pid)
        elif pid == PID_REVNUMBER and vt == VT_LPSTR:
            (size,) = struct.unpack_from("<I", stream, at + 4)
            code = package_code.encode("ascii") + b"\0"
            if len(code) != size:
                sys.exit(f"msi_summary: the package code takes {size - 1} characters, not {len(code) - 1}")
            stream[at + 8 : at + 8 + size] = code
            seen.add(pid)
    if PID_REVNUMBER not in seen or not {12, 13} <= seen:
        sys.exit(f"msi_summary: the summary stream lacks the package code or a time (found {sorted(seen)})")


def main() -> None:
    msi, package_code, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with olefile.OleFileIO(msi, write_mode=True) as ole:
        stream = bytearray(ole.openstream(STREAM).read())
        patch(stream, package_code, epoch)
        ole.write_stream(STREAM, bytes(stream))


if __name__ == "__main__":
    main()
