"""The parent of one test's processes, between the run and the test: whatever ends the run ends the
test with all it started.

usage: guardian.py LIFE_FD STATUS_FD -- COMMAND...

It runs COMMAND as its child in a process group of its own, so that a signal the test sends its own
group does not reach the guardian (every signal at its default, none blocked; SIGKILL should the
guardian end first), and takes up every process of the test that loses its parent (a subreaper). On
STATUS_FD it writes "main <pid>" once COMMAND runs (or "error <errno>" when it cannot start), then
when COMMAND ends "left <pid> <start time> <command line>" for each process below it that still
runs (the run learns of it even should it end before the run looks) and "ended <wait status>". It
stays while any process of the test lives (the run ends those) and then exits as COMMAND did. LIFE_FD is the read end of a pipe whose write end only the
run holds: when it closes (the run has ended, however, SIGKILL included), the guardian kills every
process below it and exits. A test can still stop the guardian (SIGSTOP to its parent): the run
continues it while the run lives, and the kernel when the run ends (SIGCONT as its parent's death
signal)."""
import ctypes
import errno
import os
import resource
import select
import signal
import sys
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def default_signals():
    for number in range(1, signal.NSIG):
        if number in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            signal.signal(number, signal.SIG_DFL)
        except (OSError, ValueError):
            pass
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def start(libc, command):
    """Forks and execs the command; its pid, or raises OSError when it cannot start."""
    report_r, report_w = os.pipe2(os.O_CLOEXEC)
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(report_r)
            signal.set_wakeup_fd(-1)
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            if os.getppid() != parent:
                os._exit(127)
            os.setpgid(0, 0)
            default_signals()
            os.execvp(command[0], command)
        except OSError as error:
            os.write(report_w, str(error.errno or errno.EINVAL).encode())
        finally:
            os._exit(127)
    os.close(report_w)
    with os.fdopen(report_r, "rb") as report:
        failed = report.read()
    if failed:
        os.waitpid(pid, 0)
        number = int(failed)
        raise OSError(number, os.strerror(number), command[0])
    return pid


# The guardian runs isolated (python -I -S) and imports none of the run's modules: it reads the
# process table itself.
def process_table():
    """Every process by pid: (parent, start time in clock ticks since boot, state)."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
            table[int(name)] = (int(fields[1]), int(fields[19]), fields[0])
        except (OSError, IndexError, ValueError):
            continue
    return table


def children_below(me, table=None):
    """The pids of every process below me."""
    table = process_table() if table is None else table
    below, todo = set(), [me]
    while todo:
        current = todo.pop()
        for pid, (parent, _, _) in table.items():
            if parent == current and pid not in below:
                below.add(pid)
                todo.append(pid)
    return below


def tell(status_fd, line):
    """Writes a line to the run; when the run is gone, nothing below outlives it."""
    try:
        os.write(status_fd, line.encode())
    except OSError:
        kill_everything()
        os._exit(128 + signal.SIGKILL)


def report_left(status_fd):
    """Writes a "left" line for each process below that still runs."""
    table = process_table()
    for pid in sorted(children_below(os.getpid(), table)):
        _, start, state = table[pid]
        if state in b"ZX":
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmd:
                command = cmd.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            command = ""
        command = " ".join(command.split())
        tell(status_fd, f"left {pid} {start} {command}\n")


def kill_everything():
    """SIGKILL to every process below, in rounds until none is left (what forks meanwhile too)."""
    while True:
        for pid in children_below(os.getpid()):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            return
        time.sleep(0.01)


def exit_as(status):
    """Ends as the command ended: its exit code, or its signal (without a core file)."""
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        signal.signal(number, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [number])
        os.kill(os.getpid(), number)
        os._exit(128 + number)
    os._exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 1)


def main():
    life, status_fd = int(sys.argv[1]), int(sys.argv[2])
    command = sys.argv[4:]
    for fd in (life, status_fd):
        os.set_inheritable(fd, False)
    libc = ctypes.CDLL(None, use_errno=True)
    # The run ends the test's processes; a terminal's signals reach the test alone.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    # Should a test have stopped the guardian, the run's end continues it, to see the pipe close.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGCONT, 0, 0, 0)
    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    signal.set_wakeup_fd(wake_w)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    try:
        main_pid = start(libc, command)
    except OSError as error:
        tell(status_fd, f"error {error.errno}\n")
        os._exit(127)
    tell(status_fd, f"main {main_pid}\n")
    poll = select.poll()
    poll.register(life, select.POLLIN)
    poll.register(wake_r, select.POLLIN)
    main_status = None
    while True:
        try:
            while True:
                pid, status = os.waitpid(-1, os.WNOHANG)
                if pid == 0:
                    break
                if pid == main_pid:
                    main_status = status
                    report_left(status_fd)
                    tell(status_fd, f"ended {status}\n")
        except ChildProcessError:
            if main_status is not None:
                exit_as(main_status)
        for fd, _ in poll.poll(1000):
            if fd == wake_r:
                while True:
                    try:
                        os.read(wake_r, 512)
                    except BlockingIOError:
                        break
            elif fd == life and not os.read(life, 1):
                kill_everything()
                os._exit(128 + signal.SIGKILL if main_status is None else 0)


if __name__ == "__main__":
    main()
