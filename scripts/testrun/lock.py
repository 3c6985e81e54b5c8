"""One run at a time in a folder: a run holds a lock on its build folder and on its reports folder
for its whole life, and a second run waits until the first has ended. The lock is the kernel's
(flock), so it goes with the run however the run ends, SIGKILL included.

A script that builds and then runs (scripts/test, scripts/loadtest) takes the build folder's lock
before it builds, on a descriptor it opened on the folder and keeps (hold.sh runs this file as a
program for that): the lock then stays while the script or anything it started (the build, the
runs) holds the descriptor, and a second invocation waits before it builds. The script names such
descriptors in RUN_TESTS_LOCKS; a run that inherits one of them on its folder takes that lock as its
own instead of waiting for its caller.

usage: lock.py FD FOLDER WHAT  (takes the lock of FOLDER on descriptor FD, open on it; WHAT names
the folder in the message while it waits, e.g. "the build")"""
import fcntl
import os
import sys

INHERITED = "RUN_TESTS_LOCKS"

# The folders this process holds, by (device, inode): a second lock on one of them would wait for
# the first.
_held = {}


def _take(fd, path, what):
    """Locks the open folder, waiting (with a message) while another run holds it."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"run-tests: another run uses {what} {path}; this run waits until it has ended",
              flush=True)
        fcntl.flock(fd, fcntl.LOCK_EX)
        print(f"run-tests: the other run has ended; this run takes {what} {path}", flush=True)


def _inherited(key):
    """A descriptor named in RUN_TESTS_LOCKS whose lock on the folder is this process's (the caller
    took it on a description this process shares), or None."""
    for word in os.environ.get(INHERITED, "").split():
        try:
            fd = int(word)
            info = os.fstat(fd)
        except (ValueError, OSError):
            continue
        if (info.st_dev, info.st_ino) != key:
            continue
        try:
            # Granted at once on the caller's own description; another's lock refuses it.
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            continue
        return fd
    return None


def hold(path, what):
    """Locks the folder, waiting (with a message) while another run holds it."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    info = os.fstat(fd)
    key = (info.st_dev, info.st_ino)
    if key in _held:
        os.close(fd)
        return
    inherited = _inherited(key)
    if inherited is not None:
        os.close(fd)
        _held[key] = inherited
        return
    try:
        _take(fd, path, what)
    except BaseException:
        os.close(fd)
        raise
    _held[key] = fd


def main(args):
    if len(args) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    fd, path, what = int(args[0]), args[1], args[2]
    opened, named = os.fstat(fd), os.stat(path)
    if (opened.st_dev, opened.st_ino) != (named.st_dev, named.st_ino):
        print(f"lock.py: descriptor {fd} is not open on {path}", file=sys.stderr)
        return 2
    try:
        _take(fd, path, what)
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
