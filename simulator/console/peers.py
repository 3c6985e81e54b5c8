"""Links to the simulated peers of a running unit, all below TARN_ROOT."""
import os
import socket
import threading
import time


def path(root, name):
    return os.path.join(root, "tmp", name)


class Requests:
    """A socket that answers each command line: the answer ends with a line that `done` accepts."""

    def __init__(self, root, name, done):
        self.where = path(root, name)
        self.done = done

    def ask(self, line, timeout=70.0):
        with socket.socket(socket.AF_UNIX) as link:
            link.settimeout(timeout)
            link.connect(self.where)
            link.sendall(line.encode() + b"\n")
            answer = b""
            while True:
                chunk = link.recv(65536)
                if not chunk:
                    break
                answer += chunk
                if self.done(answer):
                    break
        return answer


def last_line_is(*words):
    def done(answer):
        if not answer.endswith(b"\n"):
            return False
        last = answer[:-1].rsplit(b"\n", 1)[-1]
        return any(last == w or last.startswith(w + b" ") for w in words)
    return done


def data_of(answer):
    """The bytes of a "data <n>" block in a bridge answer, or None."""
    if not answer.startswith(b"data "):
        return None
    head, _, rest = answer.partition(b"\n")
    return rest[:int(head.split()[1])]


class Stream:
    """A byte stream to a simulated peer (an AT link); a thread collects the lines it receives."""

    def __init__(self, root, name, ending):
        self.where = path(root, name)
        self.ending = ending
        self.link = None
        self.lines = []
        self.changed = threading.Condition()

    def open(self):
        if self.link is not None:
            return
        self.link = socket.socket(socket.AF_UNIX)
        self.link.connect(self.where)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = self.link.recv(4096)
            except OSError:
                chunk = b""
            with self.changed:
                if not chunk:
                    self.link = None
                    self.changed.notify_all()
                    return
                pending += chunk
                *whole, pending = pending.replace(b"\r", b"\n").split(b"\n")
                self.lines += [w.decode(errors="replace") for w in whole if w]
                self.changed.notify_all()

    def send(self, line):
        self.open()
        self.link.sendall(line.encode() + self.ending)

    def wait_for(self, start, check, timeout):
        """Waits until check(lines received since `start`) holds; returns those lines."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not check(self.lines[start:]) and time.monotonic() < deadline:
                self.changed.wait(deadline - time.monotonic())
            return self.lines[start:]


def feed(root, name, line):
    """One line into a simulator's command FIFO (tmp/<name>.in)."""
    with open(path(root, name + ".in"), "w") as fifo:
        fifo.write(line + "\n")
