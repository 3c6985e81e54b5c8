"""Links to the simulated peers of a running unit, all below TARN_ROOT."""
import os
import socket
import threading
import time

# How often a closed link looks for its socket again (the unit starts again after a reset).
RETRY = 0.2


class PeerError(Exception):
    """A peer that is not there or does not answer, said in one line."""


def path(root, name):
    return os.path.join(root, "tmp", name)


def unit_processes(root, names):
    """{name: [pid, ...]} of the programs of the unit below root (their working directory)."""
    found = {}
    here = os.path.realpath(root)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as comm:
                name = comm.read().strip()
            if name in names and os.path.realpath("/proc/%s/cwd" % pid) == here:
                found.setdefault(name, []).append(pid)
        except OSError:
            continue
    return found


def unit_pids(root, name):
    return unit_processes(root, (name,)).get(name, [])


def last_line_is(*words):
    def done(answer):
        if not answer.endswith(b"\n"):
            return False
        last = answer[:-1].rsplit(b"\n", 1)[-1]
        return any(last == w or last.startswith(w + b" ") for w in words)
    return done


def framed(done):
    """An answer that may carry a block "data <n>\\n" and n bytes: it ends after the block, with
    a line that `done` accepts."""
    def check(answer):
        if answer.startswith(b"data "):
            head, newline, rest = answer.partition(b"\n")
            if not newline:
                return False
            size = int(head.split()[1])
            return len(rest) >= size and done(rest[size:])
        return done(answer)
    return check


def data_of(answer):
    """The bytes of a "data <n>" block in a bridge answer, or None."""
    if not answer.startswith(b"data "):
        return None
    head, _, rest = answer.partition(b"\n")
    return rest[:int(head.split()[1])]


class Requests:
    """A socket that answers each command line: the answer ends where `done` says."""

    def __init__(self, root, name, done, what):
        self.where = path(root, name)
        self.done = done
        self.what = what

    def ask(self, line, timeout=70.0):
        try:
            with socket.socket(socket.AF_UNIX) as link:
                link.settimeout(timeout)
                link.connect(self.where)
                link.sendall(line.encode() + b"\n")
                answer = b""
                while not self.done(answer):
                    chunk = link.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
        except (FileNotFoundError, ConnectionRefusedError):
            raise PeerError("%s is not there (is the unit running?)" % self.what) from None
        except socket.timeout:
            raise PeerError("%s gave no answer within %.0f s" % (self.what, timeout)) from None
        return answer


class Link:
    """A line link to a bridge socket (an AT link of the head unit or the handset). A thread keeps
    it open (again, once the unit starts again), keeps every line received and shows it as it
    arrives, marked by the link's name; `opened` runs (on a thread of its own) when the link opens,
    `heard` on each line."""

    def __init__(self, root, name, mark, ending, show, opened=None, heard=None):
        self.where = path(root, name)
        self.mark = mark
        self.ending = ending
        self.show = show
        self.opened = opened
        self.heard = heard
        self.link = None
        self.lines = []
        self.changed = threading.Condition()
        self.serial = threading.Lock()

    def start(self):
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            link = socket.socket(socket.AF_UNIX)
            try:
                link.connect(self.where)
            except OSError:
                link.close()
                time.sleep(RETRY)
                continue
            with self.changed:
                self.link = link
                self.changed.notify_all()
            self.show("%s: link open" % self.mark)
            if self.opened:
                threading.Thread(target=self.opened, daemon=True).start()
            self._read(link)
            with self.changed:
                self.link = None
                self.changed.notify_all()
            self.show("%s: link closed" % self.mark)

    def _read(self, link):
        pending = b""
        while True:
            try:
                chunk = link.recv(4096)
            except OSError:
                chunk = b""
            if not chunk:
                link.close()
                return
            pending += chunk
            *whole, pending = pending.replace(b"\r", b"\n").split(b"\n")
            for line in (w.decode(errors="replace") for w in whole if w):
                self.show("%s < %s" % (self.mark, line))
                with self.changed:
                    self.lines.append(line)
                    self.changed.notify_all()
                if self.heard:
                    self.heard(line)

    def is_open(self):
        return self.link is not None

    def wait_open(self, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while self.link is None and time.monotonic() < deadline:
                self.changed.wait(deadline - time.monotonic())
            return self.link is not None

    def mark_now(self):
        with self.changed:
            return len(self.lines)

    def exchange(self, line, check, timeout):
        """Sends the line and waits until check(lines received since) holds; those lines, and
        whether it held. One exchange at a time."""
        with self.serial:
            with self.changed:
                link = self.link
                start = len(self.lines)
            if link is None:
                raise PeerError("%s: the link is closed (is the unit running?)" % self.mark)
            self.show("%s > %s" % (self.mark, line))
            link.sendall(line.encode() + self.ending)
            return self.wait_for(start, check, timeout)

    def wait_for(self, start, check, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not check(self.lines[start:]) and time.monotonic() < deadline and self.link is not None:
                self.changed.wait(deadline - time.monotonic())
            return self.lines[start:], check(self.lines[start:])


def feed(root, name, line):
    """One line into a simulator's command FIFO (tmp/<name>.in)."""
    try:
        fd = os.open(path(root, name + ".in"), os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        raise PeerError("%s is not there (is the unit running?)" % name) from None
    with os.fdopen(fd, "w") as fifo:
        fifo.write(line + "\n")
