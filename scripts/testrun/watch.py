"""Waking the run as soon as a test writes output or a report file appears."""
import ctypes
import os
import select
import struct


class Watch:
    """Wakes the run as soon as a running job writes output or a file appears in its reports
    folder (inotify), so that a report is named after the test that ran when it appeared. Without
    inotify, or past its limits, the run's look each tick serves alone."""

    MOVED_TO, CREATE, OVERFLOW = 0x80, 0x100, 0x4000
    EVENT = struct.Struct("iIII")

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        self.folders = {}
        self.pipes = {}
        self.poll = select.poll()
        if self.fd >= 0:
            self.poll.register(self.fd, select.POLLIN)

    def add_folder(self, attempt, path):
        if self.fd < 0:
            return
        wd = self.libc.inotify_add_watch(self.fd, os.fsencode(path),
                                         ctypes.c_uint32(self.CREATE | self.MOVED_TO))
        if wd >= 0:
            self.folders[wd] = attempt

    def add_pipe(self, attempt, fd):
        self.pipes[fd] = attempt
        self.poll.register(fd, select.POLLIN)

    def drop_pipe(self, fd):
        if self.pipes.pop(fd, None) is not None:
            self.poll.unregister(fd)

    def drop(self, attempt):
        for wd in [wd for wd, a in self.folders.items() if a is attempt]:
            self.libc.inotify_rm_watch(self.fd, wd)
            del self.folders[wd]
        for fd in [fd for fd, a in self.pipes.items() if a is attempt]:
            self.drop_pipe(fd)

    def wait(self, timeout):
        """The attempts with news within timeout seconds; None for all of them (events were
        lost)."""
        woken = set()
        for fd, _ in self.poll.poll(timeout * 1000):
            if fd in self.pipes:
                woken.add(self.pipes[fd])
            elif fd == self.fd and self.read_events(woken) is None:
                return None
        return woken

    def read_events(self, woken):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return woken
            offset = 0
            while offset < len(data):
                wd, mask, _, length = self.EVENT.unpack_from(data, offset)
                offset += self.EVENT.size + length
                if mask & self.OVERFLOW:
                    return None
                if wd in self.folders:
                    woken.add(self.folders[wd])

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
