#!/usr/bin/python3
"""A failing card for the tests and the clone benchmark: a FUSE folder holding one file, "card", whose bytes
come from a backing image, except that reads touching the bad ranges fail with EIO and reads
touching the slow ranges take longer. The file "stats" holds the number of reads, the reads
that failed, and the bytes delivered. Files are opened with direct_io, so nothing is cached
between the reader and this process.

  failing_card.py BACKING MOUNTPOINT --bad START:LEN[,START:LEN...] [--slow START:LEN:MS,...]

Runs in the foreground until unmounted (fusermount3 -u MOUNTPOINT, or umount)."""
import argparse
import errno
import os
import stat
import threading
import time

import fusepy as fuse


def ranges(text, with_delay=False):
    out = []
    for item in filter(None, (text or "").split(",")):
        parts = [int(p, 0) for p in item.split(":")]
        out.append(tuple(parts) if with_delay else (parts[0], parts[1]))
    return out


class FailingCard(fuse.Operations):
    def __init__(self, backing, bad, slow):
        self.fd = os.open(backing, os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size
        self.bad = bad
        self.slow = slow
        self.mutex = threading.Lock()
        self.reads = 0
        self.failed = 0
        self.bytes = 0

    def stats_text(self):
        return f"reads {self.reads}\nfailed {self.failed}\nbytes {self.bytes}\n".encode()

    def getattr(self, path, fh=None):
        now = time.time()
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_ctime=now, st_mtime=now, st_atime=now)
        if path == "/card":
            return dict(st_mode=stat.S_IFREG | 0o444, st_nlink=1, st_size=self.size, st_ctime=now,
                        st_mtime=now, st_atime=now)
        if path == "/stats":
            return dict(st_mode=stat.S_IFREG | 0o444, st_nlink=1, st_size=4096, st_ctime=now,
                        st_mtime=now, st_atime=now)
        raise fuse.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "card", "stats"]

    def open(self, path, flags):
        if path not in ("/card", "/stats"):
            raise fuse.FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        if path == "/stats":
            with self.mutex:
                return self.stats_text()[offset:offset + size]
        end = offset + size
        delay = max([ms for s, l, ms in self.slow if s < end and offset < s + l] or [0])
        if delay:
            time.sleep(delay / 1000.0)
        with self.mutex:
            self.reads += 1
            if any(s < end and offset < s + l for s, l in self.bad):
                self.failed += 1
                raise fuse.FuseOSError(errno.EIO)
        data = os.pread(self.fd, size, offset)
        with self.mutex:
            self.bytes += len(data)
        return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("backing")
    ap.add_argument("mountpoint")
    ap.add_argument("--bad", default="")
    ap.add_argument("--slow", default="")
    a = ap.parse_args()
    ops = FailingCard(a.backing, ranges(a.bad), ranges(a.slow, True))
    fuse.FUSE(ops, a.mountpoint, foreground=True, direct_io=True, nothreads=True, ro=True,
              max_read=1 << 20)


if __name__ == "__main__":
    main()
