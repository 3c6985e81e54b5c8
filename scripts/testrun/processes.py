"""Processes: the process table, what belongs to a test, and how it ends.

A test's processes are those in its session, those the run saw below it, and those that carry its
mark in their environment (which a daemon that left the session and lost its parent keeps). They
end with SIGTERM, then SIGKILL after a grace, in rounds until none is left: a process that forks
meanwhile does not escape."""
import collections
import ctypes
import os
import signal

PR_SET_CHILD_SUBREAPER = 36
# The environment entry that marks every process of a test: "<run's pid>:<test's file name>".
MARK = "RUN_TESTS_JOB"
# What a process has, from /proc/<pid>/stat.
Entry = collections.namedtuple("Entry", "parent start state group session")


def process_table():
    """Every process by pid."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        table[int(name)] = Entry(int(fields[1]), int(fields[19]), fields[0].decode(),
                                 int(fields[2]), int(fields[3]))
    return table


def lives(table, process):
    """Whether (pid, start time) is still a process that runs (not one that has ended, nor a
    process that took its pid since)."""
    entry = table.get(process[0])
    return entry is not None and entry.start == process[1] and entry.state not in "ZX"


def _stat(pid, field):
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[field]
    except (OSError, IndexError):
        return None


def start_time(pid):
    """When the process started (clock ticks since boot), or None when it has gone."""
    value = _stat(pid, 19)
    return int(value) if value is not None else None


def state(pid):
    """The process's state ("R", "S", "T" when stopped, ...), or None when it has gone."""
    value = _stat(pid, 0)
    return value.decode() if value is not None else None


def children_of(table):
    children = collections.defaultdict(list)
    for pid, entry in table.items():
        children[entry.parent].append(pid)
    return children


def descendants(roots, table, children=None):
    """The pids below those of roots (not the roots themselves)."""
    children = children_of(table) if children is None else children
    found = set()
    todo = list(roots)
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


def mark_of(pid):
    """The test mark in the process's environment, or None."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            entries = f.read().split(b"\0")
    except OSError:
        return None
    prefix = MARK.encode() + b"="
    for entry in entries:
        if entry.startswith(prefix):
            return entry[len(prefix):].decode(errors="replace")
    return None


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmd:
            return cmd.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def send(pid, number):
    try:
        os.kill(pid, number)
    except (ProcessLookupError, PermissionError):
        pass


class Ending:
    """Ends a changing set of processes: each gets SIGTERM (and SIGCONT, should it be stopped) when
    first seen, SIGKILL when it still lives a grace later; step() until it says none is left.
    members(table) names the processes as (pid, start time)."""

    def __init__(self, members, grace):
        self.members = members
        self.grace = grace
        self.signalled = {}
        # The command line of each process it ended.
        self.ended = {}

    def step(self, table, now):
        """Signals what is due; True when none of the members lives."""
        living = {process for process in self.members(table) if lives(table, process)}
        for process in living:
            pid = process[0]
            if process not in self.signalled:
                self.ended[process] = command_line(pid)
                self.signalled[process] = now
                send(pid, signal.SIGTERM)
                send(pid, signal.SIGCONT)
            elif now - self.signalled[process] >= self.grace:
                send(pid, signal.SIGKILL)
        return not living


def reap_zombies(own, table):
    """Reaps the children of the run (a subreaper) that have ended, but for those of own (the tests'
    main processes, which the run waits for itself)."""
    for pid, entry in table.items():
        if entry.parent == os.getpid() and entry.state == "Z" and pid not in own:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


def default_signals():
    """As CTest does: a test starts with every signal at its default and none blocked, whatever the
    run inherited (a background job of a script ignores SIGINT, nohup SIGHUP)."""
    for number in range(1, signal.NSIG):
        if number in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            signal.signal(number, signal.SIG_DFL)
        except (OSError, ValueError):
            pass
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def set_subreaper():
    """Whatever a test leaves running outside its own group comes back here to be ended."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
