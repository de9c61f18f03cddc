#!/usr/bin/env python3
"""Bytes through the copy probe's standard streams arrive as they are.

    copy_test.py PROGRAM [ARGUMENT...]

Line ends of either kind, a Ctrl-Z (which ends a stream read as text on
Windows), a NUL and bytes beyond ASCII go into PROGRAM's standard input;
its standard output must be the same bytes.
"""
import subprocess
import sys

DATA = b"one\ntwo\r\nthree\x1a four\x00\xc3\xa9\xff\n" * 300


def main():
    result = subprocess.run(sys.argv[1:], input=DATA, stdout=subprocess.PIPE, timeout=120)
    if result.returncode != 0:
        print("the probe exited with %d" % result.returncode, file=sys.stderr)
        return 1
    if result.stdout != DATA:
        print("sent %d bytes, got %d back: %r..." % (len(DATA), len(result.stdout), result.stdout[:64]),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
