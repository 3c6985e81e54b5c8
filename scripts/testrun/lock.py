"""One run at a time in a folder: a run holds a lock on its build folder and on its reports folder
for its whole life, and a second run waits until the first has ended. The lock is the kernel's
(flock), so it goes with the run however the run ends, SIGKILL included."""
import fcntl
import os

# The folders this process holds, by (device, inode): a second lock on one of them would wait for
# the first.
_held = {}


def hold(path, what):
    """Locks the folder, waiting (with a message) while another run holds it."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    info = os.fstat(fd)
    key = (info.st_dev, info.st_ino)
    if key in _held:
        os.close(fd)
        return
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"run-tests: another run uses {what} {path}; this run waits until it has ended",
                  flush=True)
            fcntl.flock(fd, fcntl.LOCK_EX)
            print(f"run-tests: the other run has ended; this run takes {what} {path}", flush=True)
    except BaseException:
        os.close(fd)
        raise
    _held[key] = fd
