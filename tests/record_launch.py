"""A program for desktop entries and handlers in the app tests to start. It writes, as
one JSON object, to the file its first argument names: its pid, session, parent,
arguments and the descriptors it has open with what each one points to.

Usage: record_launch.py OUT [ARG...]
"""

import json
import os
import sys


def open_descriptors():
    found = {}
    # Listing the folder opens one more descriptor, closed again before readlink.
    for name in os.listdir("/proc/self/fd"):
        try:
            found[name] = os.readlink("/proc/self/fd/" + name)
        except OSError:
            pass
    return found


def main():
    out = sys.argv[1]
    record = {"pid": os.getpid(), "sid": os.getsid(0), "ppid": os.getppid(), "args": sys.argv[2:],
              "fds": open_descriptors()}
    # Whole or not at all: the test reads the file as soon as it exists.
    with open(out + ".part", "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False)
    os.rename(out + ".part", out)


if __name__ == "__main__":
    main()
