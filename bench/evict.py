#!/usr/bin/env python3
"""Evicts the page-cache pages of the given files and of every file below the given
directories (fsync, then POSIX_FADV_DONTNEED per file), so that the next run reads them from
the disk. Only these files' pages go; the system's caches are left alone."""
import os
import stat
import sys


def evict(path):
    # A FIFO would block the open until a writer came, and a device is no fixture's to touch:
    # only regular files have pages to give back.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        return
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return
        try:
            os.fsync(fd)
        except OSError:
            pass
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


for top in sys.argv[1:]:
    if os.path.isdir(top):
        for root, _dirs, files in os.walk(top):
            for name in files:
                evict(os.path.join(root, name))
    else:
        evict(top)
