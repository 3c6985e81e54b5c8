"""A GoogleTest program's progress, read from its output as it comes: which test runs, how each
ended, failures outside any test, and whether it is past its time."""
import re

RUN_LINE = re.compile(r"^\[ RUN      \] (\S+)$")
# A value-parameterised or typed test ends with ", where ..." before its time.
END_LINE = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] ([^ ,]+)(?:, where .*)? \(\d+ ms\)$")
# What GoogleTest prints of a failure outside any test: a suite's set-up or tear-down (which its
# report does not hold) or the global environment's (which leaves its report no valid JSON).
FAILURE_LINE = re.compile(r"^(?:.*:\d+|unknown file): Failure$")
SUITE_FAILED = re.compile(r"^\[  FAILED  \] \S+: SetUpTestSuite or TearDownTestSuite$")
# A line longer than this is none of GoogleTest's: the rest of it is passed over unread.
LINE_LIMIT = 64 << 10


class Progress:
    def __init__(self, job, now):
        self.job = job
        self.current = None
        self.last = None
        # Since when the running test counts, or the wait for the next: since the last test ended
        # (or the start), as CTest counts a test's start-up and its suite's set-up.
        self.since = now
        self.outcome = {}
        # Failures GoogleTest printed outside any test.
        self.outside = []
        self.partial = b""
        # In a line over LINE_LIMIT, which is passed over up to its end.
        self.skipping = False

    def feed(self, data, now):
        """Reads new output; returns the tests that started in it."""
        if self.skipping:
            end = data.find(b"\n")
            if end < 0:
                return []
            data, self.skipping = data[end + 1:], False
        data = self.partial + data
        cut = data.rfind(b"\n") + 1
        self.partial = data[cut:]
        if len(self.partial) > LINE_LIMIT:
            self.partial, self.skipping = b"", True
        started = []
        for line in data[:cut].decode(errors="replace").splitlines():
            # Most lines are a test's or a daemon's own: neither check applies.
            if line.startswith("["):
                run = RUN_LINE.match(line)
                if run:
                    self.current = run.group(1)
                    started.append(self.current)
                    continue
                end = END_LINE.match(line)
                if end:
                    self.outcome[end.group(2)] = end.group(1)
                    self.current, self.last, self.since = None, end.group(2), now
                elif SUITE_FAILED.match(line):
                    self.outside.append(line)
            elif self.current is None and line.endswith(": Failure") and FAILURE_LINE.match(line):
                self.outside.append(line)
        return started

    def where(self):
        """Where a program is: in a test, or between its tests."""
        if self.current:
            return f"in {self.current}"
        return f"outside any test, after {self.last}" if self.last else "before its first test"

    def overdue(self, now):
        """Past its limit: the running test its own since the last test ended, the wait for the
        next the longest of those still to come, and what follows the last test that test's."""
        job = self.job
        if self.current is not None:
            limit = job.limit(self.current)
        else:
            waiting = [limit for test, limit in job.tests.items() if test not in self.outcome]
            limit = max(waiting) if waiting else job.limit(self.last)
        return now - self.since > limit
