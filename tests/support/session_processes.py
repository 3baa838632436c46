#!/usr/bin/env python3
"""Ends the helper processes of one test session on a throw-away state root, by their PIDs.

A session writes "NAME PID" lines into ROOT/pids for each helper it starts (the keyring daemon,
fake providers). A PID alone does not name a process for long: once the helper has ended and
been reaped, the kernel may give its number to any other process, another test's among them.
So a PID is signalled only while it still names this session's process, one whose environment
or command line holds ROOT (every helper of a session runs with HOME and TMPDIR under ROOT),
and the signal goes through a pidfd opened before that check, so that it reaches the process
that was checked or, should that have ended meanwhile, none.

  session_processes.py sweep ROOT       every helper of ROOT/pids still running is named as one
                                        that outlived the session and killed; exit 1 if any was
  session_processes.py stop ROOT PID... SIGTERM, up to 5 s for each to end, then SIGKILL
"""

import os
import select
import signal
import sys


def _reads(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def open_if_ours(root, pid):
    """A pidfd of the process `pid` when it runs and belongs to the session of `root`, else None."""
    try:
        fd = os.pidfd_open(pid)
    except (OSError, ValueError, OverflowError):
        return None
    # The root as a folder ("ROOT/"), so that no other root it is the start of matches.
    marker = os.fsencode(root.rstrip("/") + "/")
    # Read after the pidfd was opened: should the number have passed to another process in
    # between, the pidfd names one that has ended, and a signal through it reaches nothing.
    if marker in _reads(f"/proc/{pid}/environ") or marker in _reads(f"/proc/{pid}/cmdline"):
        if not _ended(fd, 0):
            return fd
    os.close(fd)
    return None


def _ended(fd, timeout_s):
    ready, _, _ = select.select([fd], [], [], timeout_s)
    return bool(ready)


def _signal(fd, sig):
    try:
        signal.pidfd_send_signal(fd, sig)
    except ProcessLookupError:
        pass


def stop(root, pids, grace_s=5.0):
    for pid in pids:
        fd = open_if_ours(root, pid)
        if fd is None:
            continue
        try:
            _signal(fd, signal.SIGTERM)
            if not _ended(fd, grace_s):
                _signal(fd, signal.SIGKILL)
                _ended(fd, grace_s)
        finally:
            os.close(fd)


def sweep(root):
    status = 0
    try:
        with open(os.path.join(root, "pids")) as f:
            lines = f.read().splitlines()
    except OSError:
        return 0
    for line in lines:
        parts = line.split()
        if len(parts) != 2 or not parts[1].isdigit():
            continue
        name, pid = parts[0], int(parts[1])
        fd = open_if_ours(root, pid)
        if fd is None:
            continue
        try:
            print(f"FAIL: {name} (pid {pid}) outlived the session", file=sys.stderr)
            status = 1
            _signal(fd, signal.SIGKILL)
            _ended(fd, 5.0)
        finally:
            os.close(fd)
    return status


def main(argv):
    if len(argv) >= 3 and argv[1] == "sweep":
        return sweep(argv[2])
    if len(argv) >= 3 and argv[1] == "stop":
        stop(argv[2], [int(p) for p in argv[3:] if p.isdigit()])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
