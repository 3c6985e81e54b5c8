"""The sanitizer reports folder: each test writes its reports (log_path) into a folder of its own
below it. The run takes a folder only when it is new, empty or its own (the list of what it made
there, MARKER, says so), deletes only what it made, and holds it while it runs (a second run waits)."""
import os
import re
import shutil
import stat

from . import files, lock

MARKER = ".run-tests-reports"
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
# The log_path that every program of the sanitizer builds takes by default (cmake/SanitizerDefaults.c),
# also when a test replaces the options above.
LOG_PATH_DEFAULT = "RUN_TESTS_LOG_PATH"
# A log_path entry of sanitizer options, quoted or not (a space, ':' and ',' end an unquoted value).
LOG_PATH = re.compile(r"""(^|[ :,\t\n])log_path=('[^']*'|"[^"]*"|[^ :,\t\n]*)""")
# A report is read up to this much (the rest stays in its file).
REPORT_LIMIT = 1 << 20
# LeakSanitizer's list of the suppressions a clean exit used: no report.
SUPPRESSIONS_USED = re.compile(r"^-+\nSuppressions used:\n(?:.*\n)*?-+\n", re.M)


class Refused(Exception):
    """A reports folder the run must not use."""


def quoted(path):
    """The path as a sanitizer option's value: in quotes where it holds a separator."""
    if not re.search(r"[ :,\t\n'\"]", path):
        return path
    for quote in "'\"":
        if quote not in path:
            return quote + path + quote
    raise Refused(f"{path!r} holds both ' and \", which sanitizer options cannot quote")


def with_log_path(options, path):
    """Sanitizer options with log_path set to path, whatever log_path they had."""
    kept = LOG_PATH.sub(r"\1", options or "").strip(" :,\t\n")
    return (kept + ":" if kept else "") + f"log_path={quoted(path)}"


def _remove(path):
    """Removes what is at path, a folder with all it holds; a link, not what it points to."""
    if stat.S_ISDIR(os.lstat(path).st_mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def _read_marker(folder):
    path = os.path.join(folder, MARKER)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    with os.fdopen(fd, errors="replace") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Refused(f"{path} is not a file")
        return {name for name in f.read().splitlines()[1:]
                if name and "/" not in name and name not in (".", "..")}


class Folder:
    """A reports folder taken by the run."""

    def __init__(self, path):
        self.path = path
        quoted(os.path.join(path, "x"))
        try:
            files.folder(path)
        except NotADirectoryError:
            raise Refused(f"{path} is not a folder") from None
        lock.hold(path, "the reports folder")
        self._clean()
        self.marker = files.create(os.path.join(path, MARKER))
        self.marker.write("Made by scripts/run-tests, which deletes the folders named below when "
                          "it next takes this folder:\n")
        self.marker.flush()

    def _clean(self):
        """Deletes what the last run made; refuses a folder that holds anything else."""
        names = set(os.listdir(self.path))
        own = _read_marker(self.path) if MARKER in names else set()
        foreign = sorted(names - own - {MARKER})
        if foreign:
            shown = ", ".join(foreign[:5]) + (", ..." if len(foreign) > 5 else "")
            raise Refused(f"{self.path} holds what run-tests did not make ({shown}): name a new or "
                          "empty folder, or one an earlier run made")
        for name in sorted(own & names):
            _remove(os.path.join(self.path, name))

    def make(self, name):
        """A new folder of this name for one test's reports."""
        self.marker.write(name + "\n")
        self.marker.flush()
        path = os.path.join(self.path, name)
        os.makedirs(path)
        return path

    def close(self):
        self.marker.close()


def regular_files(folder):
    """The names of the regular files in the folder (what a sanitizer writes; a link, a pipe or a
    folder is none)."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    found = []
    for name in sorted(names):
        try:
            if stat.S_ISREG(os.lstat(os.path.join(folder, name)).st_mode):
                found.append(name)
        except OSError:
            pass
    return found


def read_file(path, limit):
    """The first limit bytes of a file a test wrote, and whether it holds more; None when it is not
    a regular file (any more): a pipe there blocks no one."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        data = f.read(limit + 1)
    return data[:limit], len(data) > limit


def read_report(path):
    """The text of a report file, cut after REPORT_LIMIT bytes; None when it is not a regular file
    (any more)."""
    read = read_file(path, REPORT_LIMIT)
    if read is None:
        return None
    data, more = read
    cut = f"\n[run-tests: the report is cut here: more than {REPORT_LIMIT} bytes]\n" if more else ""
    return data.decode(errors="replace") + cut


def is_report(text):
    """Whether a sanitizer's file holds a report, not only the list of suppressions it used."""
    return text is not None and SUPPRESSIONS_USED.sub("", text).strip() != ""
