"""The run's own paths (its logs and their folder, its costs, its reports folder and the list in
it): what the run writes there is new, in place of whatever a test left at the path. A link there
is replaced, never written through: its target, wherever it is, stays as it was."""
import errno
import os
import stat

# A path that something else fills again each time it is cleared is given up after this many tries.
ATTEMPTS = 100


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def create(path, mode="w"):
    """A new, empty file at path, open for writing (mode as open() takes it: "w", "w+b", ...).
    Whatever stood at path (a link, a file, a pipe) is removed first, not what a link points to; a
    folder there is an error."""
    access = os.O_RDWR if "+" in mode else os.O_WRONLY
    flags = access | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    for _ in range(ATTEMPTS):
        _unlink(path)
        try:
            fd = os.open(path, flags, 0o666)
        except FileExistsError:
            continue
        return os.fdopen(fd, mode)
    raise FileExistsError(errno.EEXIST, "something takes its place each time it is removed", path)


def folder(path):
    """The folder at path, made (with its parents) when missing. A link there is replaced by a new
    folder, never followed; any other file there is an error (NotADirectoryError)."""
    for _ in range(ATTEMPTS):
        try:
            kind = os.lstat(path).st_mode
        except FileNotFoundError:
            try:
                os.makedirs(path)
            except FileExistsError:
                continue
            return path
        if stat.S_ISDIR(kind):
            return path
        if not stat.S_ISLNK(kind):
            raise NotADirectoryError(errno.ENOTDIR, "not a folder", path)
        _unlink(path)
    raise FileExistsError(errno.EEXIST, "something takes its place each time it is removed", path)
