"""Running: jobs side by side in slots, each followed through its output and its reports folder,
ended when past its time, and ended with all it started before it is judged.

Two slots make one processor; a job takes the share of a slot its last run used (see Job.weigh).
A test's output reaches the run through a pipe that the run copies to the test's log: whatever the
test does to its descriptors, everything it wrote is judged. The log holds at most LOG_LIMIT bytes
(output beyond is a fault), the run keeps only a tail of it in memory and reads the log back to
judge. Each test runs below a guardian of its own (guardian.py), which ties its processes to the
run's life: the run's end, however it comes, ends them."""
import hashlib
import os
import random
import re
import signal
import select
import subprocess
import sys
import time
import traceback

from . import files, judging, processes, reports
from .collection import FILTER, Job
from .judging import excerpt
from .progress import Progress
from .watch import Watch

# At most four jobs run per slot.
MAX_JOBS_PER_SLOT = 4
# The run looks at every job this often: ends, time limits, jobs to start.
TICK_S = 0.2
# How often the run notes the processes below each job, to end what it leaves behind.
TRACK_S = 1.0
# Between two wake-ups by a job's output or report files: a test that writes without a pause does
# not keep the run busy.
WAKE_PAUSE_S = 0.001
# A process that a test leaves running gets SIGTERM, and SIGKILL this long after (its exit-time
# checks, LeakSanitizer's among them, have that long).
GRACE_S = 5.0
# Ending that takes longer than this (a process that even SIGKILL does not end) is given up.
ENDING_LIMIT_S = 60.0
# Log and report names are at most this long (a file name has at most 255 bytes).
MAX_FILE_NAME = 100
# At most this much output is read from one job at a time.
READ_LIMIT = 1 << 20
# A test's log holds at most this much of its output; more is a fault, and the test ends.
LOG_LIMIT = 64 << 20
# The end of a test's output kept in memory (the log is read back to judge).
TAIL_LIMIT = 256 << 10
GUARDIAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guardian.py")
# How long the guardian has to report that the test runs.
START_LIMIT_S = 60.0


class Stopped(BaseException):
    """The run was told to stop (SIGTERM, SIGINT, SIGHUP)."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


class Attempt:
    """One start of a job: its process, output, reports, and what the run learnt while it ran."""

    def __init__(self, job):
        self.job = job
        # The name of its log and reports folder, which no other attempt of the run has.
        self.file = None
        self.log_path = None
        self.report_path = None
        self.reports_dir = None
        self.log = None
        # The end of what it wrote, and how much it wrote; the log has it (up to LOG_LIMIT).
        self.tail = bytearray()
        self.written = 0
        # Its guardian (process) and what the guardian reports: the test's own process (main) and
        # its exit code once it has ended.
        self.pipe = None
        self.process = None
        self.status_pipe = None
        self.status_data = b""
        self.main = None
        self.returncode = None
        # What still ran as its own process ended, as its guardian saw it: command line by (pid,
        # start time).
        self.left = {}
        # What its first failure looked like, for a run again that passes.
        self.first_failure = ""
        self.mark = None
        self.start_ticks = 0
        self.seed = None
        self.began = 0.0
        self.cpu = 0.0
        self.progress = None
        # Sanitizer report files seen so far, each with the tests that ran when it appeared.
        self.reports = {}
        # Every process seen below it or with its mark (pid, start time).
        self.tree = set()
        # Where it hung ("" for a plain test); None while it did not.
        self.hung = None
        self.ending = None
        self.ending_since = 0.0

    @property
    def label(self):
        return self.job.name + (f" (seed {self.seed})" if self.seed else "")

    def where(self):
        return self.progress.where() if self.progress else ""


class Runner:
    def __init__(self, build, slots, reports_path, grace=GRACE_S, log_limit=LOG_LIMIT):
        self.build = build
        self.slots = slots
        self.grace = grace
        self.log_limit = log_limit
        self.reports = reports.Folder(reports_path) if reports_path else None
        self.logs = files.folder(os.path.join(build, "test-logs"))
        # Every guardian holds the read end; the write end is the run's alone (never inherited):
        # when the run ends, however it ends, the guardians see the pipe close.
        self.life, self.life_hold = os.pipe2(os.O_CLOEXEC)
        self.faults = []
        self.flaky = []
        self.passed = 0
        self.tests_passed = 0
        self.took = {}
        self.running = []
        # The attempts by the name of their log and reports folder.
        self.files = {}
        # Report files a fault names already.
        self.reported = set()
        self.watch = None
        self.table = {}
        self.tracked = 0.0
        # The test mark of each process outside the tests' own trees, by (pid, start time).
        self.marks = {}
        # The signal that stopped the run, if one did.
        self.stopped = None

    # The run as a whole.

    def run(self, queue):
        """Runs the jobs and returns the seconds it took. Whatever happens, what the run started
        has ended when it returns; an error of the run is a fault, a stop (Stopped) one too."""
        start = time.monotonic()
        self.watch = Watch()
        finished = False
        try:
            self.run_jobs(list(queue))
            finished = True
        except Stopped as stop:
            self.stopped = stop.number
            running = ", ".join(a.label for a in self.running) or "no test"
            self.faults.append((f"the run was stopped by signal {stop.number} while {running} ran",
                                None, ""))
        except Exception as error:
            running = ", ".join(a.job.name for a in self.running) or "no test"
            self.failed(error, f"while {running} ran")
        finally:
            self.end_everything(finished)
            self.watch.close()
            if self.reports:
                self.reports.close()
        try:
            self.sweep_reports()
        except Exception as error:
            self.failed(error, "as it read the reports folders")
        return time.monotonic() - start

    def failed(self, error, what):
        """An error of the run itself: a fault with its traceback."""
        self.faults.append((f"run-tests failed {what}: {error!r}", None, traceback.format_exc()))
        print(f"run-tests: FAULT run-tests failed:\n{traceback.format_exc()}", flush=True)

    def run_jobs(self, queue):
        again = []
        while queue or self.running or again:
            if not queue and not self.running:
                # Failed tests once more, one at a time, on a quiet machine.
                queue, again, self.slots = again, [], 1
            self.start_jobs(queue)
            self.follow_news()
            now = time.monotonic()
            if now - self.tracked > TRACK_S or any(a.ending for a in self.running):
                self.read_table(now)
            for attempt in list(self.running):
                try:
                    again += self.look(attempt, now)
                except Exception:
                    again += self.broken(attempt)

    def start_jobs(self, queue):
        used = sum(a.job.weight(self.slots) for a in self.running)
        # Jobs of several processors (a whole unit each) run at most a quarter of the slots at a
        # time (at least two): more at once start their daemons too slowly for the supervisor's
        # limits.
        heavy = sum(1 for a in self.running if a.job.processors > 1)
        for job in list(queue):
            fits = used + job.weight(self.slots) <= self.slots
            if job.processors > 1 and heavy >= max(2, self.slots // 4):
                fits = False
            if fits or not self.running:
                queue.remove(job)
                attempt = Attempt(job)
                self.running.append(attempt)
                try:
                    self.start(attempt)
                except Exception:
                    self.broken(attempt)
                    continue
                used += job.weight(self.slots)
                heavy += job.processors > 1
            if used >= self.slots or len(self.running) >= MAX_JOBS_PER_SLOT * self.slots:
                break

    def read_table(self, now):
        """Reads the process table; notes what each running job has started, also what left it
        and came to the run with its mark, and reaps what ended here."""
        self.table = processes.process_table()
        self.tracked = now
        children = processes.children_of(self.table)
        mains = {a.process.pid for a in self.running if a.process}
        for attempt in self.running:
            # Once it has ended, its pid may be another's.
            if attempt.process and attempt.process.returncode is None:
                below = processes.descendants([attempt.process.pid], self.table, children)
                attempt.tree.update((pid, self.table[pid].start) for pid in below)
                self.go_on(attempt)
        # What reparented to the run (a subreaper): its mark names its test.
        orphans = [pid for pid in children.get(os.getpid(), []) if pid not in mains]
        found = {}
        for pid in set(orphans) | processes.descendants(orphans, self.table, children):
            process = (pid, self.table[pid].start)
            if process not in self.marks:
                self.marks[process] = processes.mark_of(pid)
            found[process] = self.marks[process]
        self.marks = found
        by_mark = {a.mark: a for a in self.running}
        for process, mark in found.items():
            if mark in by_mark:
                by_mark[mark].tree.add(process)
        processes.reap_zombies(mains, self.table)

    # One job.

    def file_name(self, attempt):
        """A name for the attempt's log and reports folder that no other attempt of the run has."""
        job = attempt.job
        base = re.sub(r"[^\w.+-]", "_", job.name, flags=re.ASCII).lstrip(".") or "_"
        if len(base) > MAX_FILE_NAME:
            digest = hashlib.sha1(job.name.encode()).hexdigest()[:12]
            base = base[:MAX_FILE_NAME - 13] + "-" + digest
        base += ".again" if job.retry_of else ""
        name, number = base, 1
        while name in self.files:
            number += 1
            name = f"{base}.{number}"
        self.files[name] = attempt
        return name

    def environment(self, attempt):
        """The job's environment: the run's, every GTEST_ variable cleared for a GoogleTest program
        (the run sets its options on the command line), the job's own entries, its mark, and its
        own reports folder in each sanitizer's log_path and in the programs' default."""
        job = attempt.job
        env = {name: value for name, value in os.environ.items()
               if job.tests is None or not name.startswith("GTEST_")}
        for name, value in job.env.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        env[processes.MARK] = attempt.mark
        if attempt.reports_dir:
            prefix = os.path.join(attempt.reports_dir, "report")
            for name in reports.SANITIZER_OPTIONS:
                env[name] = reports.with_log_path(env.get(name), prefix)
            # The default of every program the sanitizer builds make, which a test that replaces
            # the options above keeps.
            env[reports.LOG_PATH_DEFAULT] = reports.quoted(prefix)
        return env

    def command(self, attempt, now):
        job = attempt.job
        if job.tests is None:
            return list(job.command)
        attempt.progress = Progress(job, now)
        # Exactly the selected tests; GTEST_COLOR=yes would colour the lines the run reads.
        command = job.command + [FILTER + ":".join(job.tests), "--gtest_color=no"]
        if job.retry_of is None:
            attempt.seed = random.randrange(1, 99999)
            command += ["--gtest_shuffle", f"--gtest_random_seed={attempt.seed}"]
        attempt.report_path = os.path.join(self.logs, attempt.file + ".json")
        if os.path.lexists(attempt.report_path):
            os.remove(attempt.report_path)
        return command + [f"--gtest_output=json:{attempt.report_path}"]

    def start(self, attempt):
        attempt.file = self.file_name(attempt)
        attempt.mark = f"{os.getpid()}:{attempt.file}"
        attempt.log_path = os.path.join(self.logs, attempt.file + ".log")
        # Read back through the same descriptor to judge, whatever the test does to the file.
        attempt.log = files.create(attempt.log_path, "w+b")
        attempt.began = time.monotonic()
        command = self.command(attempt, attempt.began)
        if self.reports:
            # A folder of its own: the programs a test starts in a process namespace of their
            # own repeat pids (log_path's suffix) from test to test.
            attempt.reports_dir = self.reports.make(attempt.file)
            self.watch.add_folder(attempt, attempt.reports_dir)
        read, write = os.pipe2(os.O_CLOEXEC)
        attempt.pipe = read
        os.set_blocking(read, False)
        status_read, status_write = os.pipe2(os.O_CLOEXEC)
        attempt.status_pipe = status_read
        try:
            attempt.process = subprocess.Popen(
                [sys.executable, "-I", "-S", GUARDIAN, str(self.life), str(status_write), "--"]
                + command, cwd=attempt.job.cwd, env=self.environment(attempt), stdout=write,
                stderr=write, stdin=subprocess.DEVNULL, start_new_session=True,
                pass_fds=(self.life, status_write), preexec_fn=processes.default_signals)
        finally:
            os.close(write)
            os.close(status_write)
        attempt.start_ticks = processes.start_time(attempt.process.pid) or 0
        self.watch.add_pipe(attempt, read)
        self.await_main(attempt, command[0])

    def await_main(self, attempt, program):
        """Waits until the guardian reports the test's process; OSError when it cannot start."""
        deadline = time.monotonic() + START_LIMIT_S
        while attempt.main is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"its guardian did not start it within {START_LIMIT_S:.0f} s")
            line = self.status_line(attempt, min(left, TRACK_S))
            if line is None:
                if attempt.status_pipe is None:
                    raise RuntimeError("its guardian ended before it started it")
                self.go_on(attempt)
                continue
            word, _, value = line.partition(" ")
            if word == "main":
                attempt.main = int(value)
            elif word == "error":
                self.ended(attempt, 0)
                number = int(value)
                raise OSError(number, os.strerror(number), program)

    @staticmethod
    def go_on(attempt):
        """Continues the guardian should its test have stopped it (SIGSTOP to its parent), so that
        it reports the test's start and end. Until the run reaps it, its pid is its own."""
        if attempt.process.returncode is None and processes.state(attempt.process.pid) == "T":
            processes.send(attempt.process.pid, signal.SIGCONT)

    def status_line(self, attempt, timeout):
        """The guardian's next line; None when there is none within timeout (or it has ended)."""
        while b"\n" not in attempt.status_data:
            if attempt.status_pipe is None or not select.select([attempt.status_pipe], [], [],
                                                                max(timeout, 0))[0]:
                return None
            data = os.read(attempt.status_pipe, 4096)
            if not data:
                os.close(attempt.status_pipe)
                attempt.status_pipe = None
                return None
            attempt.status_data += data
        line, _, attempt.status_data = attempt.status_data.partition(b"\n")
        return line.decode()

    def main_ended(self, attempt):
        """Whether the test's own process has ended (its exit code in attempt.returncode)."""
        while attempt.returncode is None:
            line = self.status_line(attempt, 0)
            if line is None:
                break
            word, _, value = line.partition(" ")
            if word == "left":
                pid, start, command = value.split(" ", 2)
                attempt.left[(int(pid), int(start))] = command
                attempt.tree.add((int(pid), int(start)))
            elif word == "ended":
                attempt.returncode = os.waitstatus_to_exitcode(int(value))
        if attempt.returncode is None and attempt.status_pipe is None:
            # The guardian ended without a word of it: its own end stands for the test's.
            self.ended(attempt, 0)
            attempt.returncode = attempt.process.returncode
        return attempt.returncode is not None

    def follow_news(self):
        """Until the next tick, follows each running job as soon as it writes or a report file
        appears."""
        tick = time.monotonic() + TICK_S
        while True:
            left = tick - time.monotonic()
            if left <= 0:
                return
            woken = self.watch.wait(left)
            now = time.monotonic()
            for attempt in list(self.running) if woken is None else woken:
                if attempt in self.running:
                    try:
                        self.follow(attempt, now)
                    except Exception:
                        self.broken(attempt)
            if woken:
                time.sleep(WAKE_PAUSE_S)

    def follow(self, attempt, now):
        """Reads what is new, the reports folder first, then the output: a new report file is
        named after the tests that ran between the last look and this one (one when the run
        looked in time)."""
        new = []
        if attempt.reports_dir:
            new = [name for name in reports.regular_files(attempt.reports_dir)
                   if name not in attempt.reports]
        progress = attempt.progress
        ran = [progress.current] if progress else []
        data = self.read_output(attempt)
        if progress and data:
            ran += progress.feed(data, now)
        tests = " or ".join(t for t in dict.fromkeys(ran) if t) or "(outside any test)"
        if attempt.ending:
            tests = "(after its end, in what it left running)"
        for name in new:
            attempt.reports[name] = tests

    def read_output(self, attempt):
        """Copies what the job wrote since the last look to its log, up to the log's limit (where a
        line marks the cut); returns it."""
        if attempt.pipe is None:
            return b""
        chunks = []
        size = 0
        while size < READ_LIMIT:
            try:
                data = os.read(attempt.pipe, 65536)
            except BlockingIOError:
                break
            if not data:
                self.close_pipe(attempt)
                break
            chunks.append(data)
            size += len(data)
        data = b"".join(chunks)
        room = self.log_limit - attempt.written
        if room >= 0 and data:
            attempt.log.write(data[:room])
            if len(data) > room:
                attempt.log.write(f"\n[run-tests: the output is cut here: more than {self.log_limit} "
                                  "bytes]\n".encode())
            attempt.log.flush()
        attempt.written += len(data)
        attempt.tail += data[-TAIL_LIMIT:]
        del attempt.tail[:-TAIL_LIMIT]
        return data

    def flooded(self, attempt):
        return attempt.written > self.log_limit

    @staticmethod
    def output_of(attempt):
        """What the job wrote, as its log holds it (the tail the run kept if it cannot be read)."""
        try:
            attempt.log.seek(0)
            return attempt.log.read().decode(errors="replace")
        except (OSError, ValueError):
            return attempt.tail.decode(errors="replace")

    def close_pipe(self, attempt):
        if attempt.pipe is not None:
            self.watch.drop_pipe(attempt.pipe)
            os.close(attempt.pipe)
            attempt.pipe = None

    @staticmethod
    def ended(attempt, flags):
        """Reaps the guardian (flags as wait4's); its processor time is that of all the test ran."""
        if attempt.process.returncode is not None:
            return True
        pid, status, usage = os.wait4(attempt.process.pid, flags)
        if pid == 0:
            return False
        attempt.process.returncode = os.waitstatus_to_exitcode(status)
        attempt.cpu = usage.ru_utime + usage.ru_stime
        return True

    def overdue(self, attempt, now):
        """Past its limit: a plain test its TIMEOUT; a program's test as Progress.overdue says."""
        if attempt.progress is None:
            return now - attempt.began > attempt.job.timeout
        return attempt.progress.overdue(now)

    def members(self, attempt, guardian=False):
        """What belongs to the attempt: its session, what the run saw below it or with its mark,
        and what those started; its guardian only when asked for (it ends by itself once the
        others have)."""
        own = (attempt.process.pid, attempt.start_ticks)

        def find(table):
            found = {p for p in attempt.tree if processes.lives(table, p)}
            found |= {(pid, e.start) for pid, e in table.items()
                      if e.session == attempt.process.pid and e.start >= attempt.start_ticks}
            below = processes.descendants([pid for pid, _ in found] + [own[0]], table)
            found |= {(pid, table[pid].start) for pid in below}
            attempt.tree |= found - {own}
            return found if guardian else found - {own}
        return find

    def look(self, attempt, now):
        """Follows a running job; once it has ended (or was ended as hung), ends what it left
        running; once that has gone, judges it. Returns the jobs that run again."""
        if attempt.ending is None:
            self.follow(attempt, now)
            if self.main_ended(attempt) or self.flooded(attempt):
                pass
            elif self.overdue(attempt, now):
                attempt.hung = attempt.where()
            else:
                return []
            self.read_table(now)
            attempt.ending = processes.Ending(self.members(attempt), self.grace)
            attempt.ending_since = now
        if not attempt.ending.step(self.table, now):
            if now - attempt.ending_since < ENDING_LIMIT_S:
                return []
            raise RuntimeError("processes of the test would not end: "
                               + "; ".join(attempt.ending.ended.values()))
        # The guardian ends once the test's processes have.
        if not self.ended(attempt, os.WNOHANG):
            if now - attempt.ending_since < ENDING_LIMIT_S:
                return []
            processes.send(attempt.process.pid, signal.SIGKILL)
            self.ended(attempt, 0)
        self.main_ended(attempt)
        self.follow(attempt, now)
        return self.close(attempt, now)

    def close(self, attempt, now):
        """The job and all it started have ended: its verdict."""
        self.running.remove(attempt)
        self.watch.drop(attempt)
        self.read_output(attempt)
        self.close_pipe(attempt)
        self.close_status(attempt)
        output = self.output_of(attempt)
        attempt.log.close()
        job = attempt.job
        took = now - attempt.began
        if job.retry_of is None:
            self.took[job.name] = [round(took, 1), round(attempt.cpu, 1)]
        # Also what ended by itself before the run looked.
        left = [command for (pid, _), command in sorted({**attempt.left,
                                                         **attempt.ending.ended}.items())
                if pid != attempt.main]
        lost = attempt.reports_dir if attempt.reports_dir and not os.path.isdir(
            attempt.reports_dir) else None
        status = attempt.returncode if attempt.returncode is not None else (
            attempt.process.returncode)
        end = judging.Ended(job, attempt.label, status, output, took, attempt.progress,
                            attempt.hung, self.sanitizer_reports(attempt), left, lost,
                            attempt.written if self.flooded(attempt) else None)
        verdict = judging.judge(end, attempt.report_path)
        if verdict.kind == "fault":
            return self.fault(attempt, verdict.text, output, verdict.files)
        self.tests_passed += verdict.cases
        if verdict.kind == "failed":
            print(f"run-tests: {verdict.text}", flush=True)
            again = [self.retry(attempt, test) for test in verdict.again]
            for retry in again:
                retry.first_failure = judging.first_failure(output, retry.test)
            return again
        if job.retry_of:
            first = job.retry_of
            self.flaky.append((job.name, first.log_path, job.first_failure))
        self.passed += 1
        print(f"run-tests: passed {attempt.label}, {took:.1f} s, {attempt.cpu:.1f} s of processor "
              "time", flush=True)
        return []

    def sanitizer_reports(self, attempt):
        """The reports in the attempt's folder: (path, the tests that ran as it appeared, text)."""
        found = []
        for name, tests in sorted(attempt.reports.items()):
            path = os.path.join(attempt.reports_dir, name)
            text = reports.read_report(path)
            if reports.is_report(text):
                found.append((path, tests, text))
        self.reported.update(path for path, _, _ in found)
        return found

    @staticmethod
    def retry(attempt, test):
        """The job again, alone: one failed test of a program, or a plain test."""
        job = attempt.job
        again = Job(job.name + (f".{test}" if test else ""), job.command, job.cwd, job.env,
                    job.timeout, job.processors, tests={test: job.limit(test)} if test else None,
                    rules=job.rules)
        again.retry_of = attempt
        again.test = test
        return again

    @staticmethod
    def close_status(attempt):
        if attempt.status_pipe is not None:
            os.close(attempt.status_pipe)
            attempt.status_pipe = None

    def broken(self, attempt):
        """An error of the run while it started, followed or judged a job: the job ends with all it
        started and is a fault, with its log."""
        error = traceback.format_exc()
        self.watch.drop(attempt)
        if attempt.process is not None:
            # Still among the running, so that the run reaps its guardian itself.
            self.end(self.members(attempt, guardian=True))
            if attempt.process.returncode is None:
                self.ended(attempt, 0)
        if attempt in self.running:
            self.running.remove(attempt)
        output = attempt.tail.decode(errors="replace")
        try:
            if attempt.log is not None and not attempt.log.closed:
                self.read_output(attempt)
                output = self.output_of(attempt)
                attempt.log.close()
            self.close_pipe(attempt)
            self.close_status(attempt)
        except OSError:
            pass
        return self.fault(attempt, f"{attempt.job.name}: run-tests failed on it: "
                          f"{error.strip().splitlines()[-1]}", output, error)

    def fault(self, attempt, text, output, files=""):
        print(f"run-tests: FAULT {text}", flush=True)
        self.faults.append((text, attempt.log_path if attempt else None,
                            excerpt(output) + ("\n\n" + files if files else "")))
        return []

    # The end of the run.

    def end(self, members):
        """Ends what members names, waiting until it has gone; returns the command lines."""
        ending = processes.Ending(members, self.grace)
        began = time.monotonic()
        while True:
            table = processes.process_table()
            processes.reap_zombies({a.process.pid for a in self.running if a.process}, table)
            if ending.step(table, time.monotonic()):
                return ending.ended
            if time.monotonic() - began > ENDING_LIMIT_S:
                self.faults.append(("processes the run could not end: " +
                                    "; ".join(ending.ended.values()), None, ""))
                return ending.ended
            time.sleep(0.05)

    def end_everything(self, finished):
        """Ends everything the run started that still runs (after an error or a stop, the tests
        still running; at the end, what no test could be named for) and waits until it has gone."""
        previous = {number: signal.signal(number, signal.SIG_IGN)
                    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)}
        try:
            def everything(table):
                below = processes.descendants([os.getpid()], table)
                return {(pid, table[pid].start) for pid in below}
            ended = self.end(everything)
            if finished and ended:
                self.faults.append(("processes left running by tests the run cannot name, ended "
                                    "by the run: " + "; ".join(sorted(ended.values())), None, ""))
            for attempt in self.running:
                if attempt.process and attempt.process.returncode is None:
                    self.ended(attempt, 0)
                if attempt.log is not None and not attempt.log.closed:
                    self.read_output(attempt)
                    self.close_pipe(attempt)
                    self.close_status(attempt)
                    attempt.log.close()
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)

    def sweep_reports(self):
        """Reads every reports folder once more: a report a process wrote after its test was
        judged (one that left the test unseen) fails the run too."""
        if not self.reports:
            return
        for name, attempt in sorted(self.files.items()):
            if not attempt.reports_dir:
                continue
            found = []
            for report in reports.regular_files(attempt.reports_dir):
                path = os.path.join(attempt.reports_dir, report)
                if path in self.reported:
                    continue
                text = reports.read_report(path)
                if reports.is_report(text):
                    self.reported.add(path)
                    found.append(f"{path}:\n{excerpt(text, 60)}")
            if found:
                self.fault(attempt, f"{attempt.job.name}: sanitizer report written after it ended",
                           "", "\n\n".join(found))
