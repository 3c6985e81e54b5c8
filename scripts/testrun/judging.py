"""Judging: what an ended job's status, output, GoogleTest report and sanitizer reports make of it.

A verdict is a pass, a failure (the job runs again alone, to tell whether it fails in isolation) or
a fault (never run again, and the run fails)."""
import json
import re

from .collection import gtest_matches
from .reports import read_file

# A program with more failed tests than this is not rerun test by test.
MAX_RERUNS = 10
# Anywhere in a line: a report can be quoted in a failure message or follow a daemon's log prefix;
# a sanitizer that cannot write its report file says so and the report is lost.
SANITIZER = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer|"
                       r"ThreadSanitizer: reported|SUMMARY: \w*Sanitizer|ERROR: Can't open file: ")
SKIP_LINE = re.compile(r"^\[  SKIPPED \] ", re.M)
# A GoogleTest report is read up to this much; a larger one is none (as much as a test's log takes).
GTEST_REPORT_LIMIT = 64 << 20


class Verdict:
    def __init__(self, kind, text, cases=0, again=None, files=""):
        # "passed", "failed" (runs again alone: again names its tests, [None] for a plain test) or
        # "fault".
        self.kind = kind
        self.text = text
        self.cases = cases
        self.again = again or []
        self.files = files


def fault(text, files=""):
    return Verdict("fault", text, files=files)


class ReportError(Exception):
    """A GoogleTest report that is missing or not of GoogleTest's form."""


def read_gtest_report(path):
    """Each test's result in a GoogleTest JSON report: OK, FAILED, SKIPPED, or its status and
    result when they are none of these (only a corrupt report holds such)."""
    read = read_file(path, GTEST_REPORT_LIMIT)
    if read is None:
        raise ReportError("none written")
    data, more = read
    if more:
        raise ReportError(f"larger than {GTEST_REPORT_LIMIT} bytes")
    try:
        report = json.loads(data)
    except ValueError as error:
        raise ReportError(f"no JSON: {error}") from None
    suites = report.get("testsuites") if isinstance(report, dict) else None
    if not isinstance(suites, list):
        raise ReportError("not GoogleTest's: no list of test suites")
    results = {}
    for suite in suites:
        tests = suite.get("testsuite") if isinstance(suite, dict) else None
        if not isinstance(tests, list) or not isinstance(suite.get("name"), str):
            raise ReportError("not GoogleTest's: a test suite without a name or tests")
        for test in tests:
            if not isinstance(test, dict) or not isinstance(test.get("name"), str):
                raise ReportError(f"not GoogleTest's: a test of {suite['name']} without a name")
            status, result = test.get("status"), test.get("result")
            if status == "NOTRUN":
                continue
            name = f"{suite['name']}.{test['name']}"
            if status != "RUN" or result not in ("COMPLETED", "SKIPPED"):
                results[name] = f"status {status}, result {result}"
            elif test.get("failures"):
                results[name] = "FAILED"
            elif result == "SKIPPED":
                results[name] = "SKIPPED"
            else:
                results[name] = "OK"
    return results


# An excerpt holds at most this many characters: a line can be as long as the output.
EXCERPT_LIMIT = 32 << 10


def excerpt(output, lines=150, limit=EXCERPT_LIMIT):
    """The last lines of output, and of them at most the last limit characters."""
    kept = output[-limit - 1:].splitlines() if len(output) > limit else output.splitlines()
    cut = len(output) > limit
    if len(kept) > lines:
        kept, cut = kept[-lines:], True
    text = "\n".join(kept)
    if len(text) > limit:
        text = text[-limit:]
    return ("... (cut, whole log in the file above)\n" if cut else "") + text


class Ended:
    """What the run knows of a job once it and all it started have ended."""

    def __init__(self, job, label, status, output, took, progress=None, hung=None, reports=(),
                 left=(), lost=None, flooded=None):
        self.job = job
        self.label = label
        self.status = status
        self.output = output
        self.took = took
        # Of a GoogleTest program.
        self.progress = progress
        # Where it hung ("" for a plain test); None when it did not.
        self.hung = hung
        # (path, the tests that ran when it appeared, text) of each sanitizer report.
        self.reports = reports
        # The command lines of the processes it left running.
        self.left = left
        # Its reports folder, when it was removed (a sanitizer could not write its report there).
        self.lost = lost
        # How much it wrote, when that was more than its log takes (the run ended it).
        self.flooded = flooded


def judge(end, report_path=None):
    """The verdict on an ended job: the run's own rules first, then CTest's or GoogleTest's."""
    job, label, status = end.job, end.label, end.status
    progress = end.progress
    where = f" {progress.where()}" if progress and progress.current else ""
    if end.hung is not None:
        return fault(f"{label} hung{' ' + end.hung if end.hung else ''}: ended after "
                     f"{end.took:.0f} s with all it started")
    if end.flooded is not None:
        return fault(f"{label}: wrote more output than its log takes ({end.flooded} bytes): ended "
                     "with all it started")
    if end.lost:
        return fault(f"{label}: its reports folder {end.lost} was removed: the sanitizer reports "
                     "of its processes may be lost")
    if end.reports:
        program = job.tests is not None
        files = "\n\n".join(f"{path}{f' (while {tests} ran)' if program else ''}:\n"
                            f"{excerpt(text, 60)}" for path, tests, text in end.reports)
        tests = sorted({tests for _, tests, _ in end.reports})
        return fault(f"{label}: sanitizer report" + (f" while {', '.join(tests)} ran" if program
                                                     else ""), files)
    if SANITIZER.search(end.output):
        return fault(f"{label}: sanitizer report")
    if end.left:
        return fault(f"{label}: left {len(end.left)} processes running, which the run ended: "
                     f"{'; '.join(end.left[:5])}")
    if status < 0:
        return fault(f"{label}: killed by signal {-status}{where}")
    if progress and progress.outside:
        return fault(f"{label}: failed outside any test (a suite's or the global environment's "
                     f"set-up or tear-down): {progress.outside[0]}")
    skipped = job.rules.skipped(status, end.output)
    if skipped is None and SKIP_LINE.search(end.output):
        skipped = "a line says [  SKIPPED ]"
    if job.tests is None:
        return judge_plain(end, skipped)
    return judge_program(end, skipped, report_path, where)


def judge_plain(end, skipped):
    """A plain test as CTest judges it by its properties; a status other than 0 and 1 is a fault
    unless WILL_FAIL or PASS_REGULAR_EXPRESSION judge it."""
    job, label, status = end.job, end.label, end.status
    if skipped:
        return fault(f"{label}: skipped ({skipped})")
    if status not in (0, 1) and not job.rules.any_status():
        return fault(f"{label}: ended with status {status}")
    failure = job.rules.failure(status, end.output)
    if failure is None:
        return Verdict("passed", "", cases=1)
    if job.retry_of:
        return fault(f"{label}: failed again when run alone ({failure})")
    return Verdict("failed", f"{label} failed ({failure}); it runs again alone at the end",
                   again=[None])


def judge_program(end, skipped, report_path, where):
    """A GoogleTest program by its report: every listed test passed, or failures to run again."""
    job, label, status, progress = end.job, end.label, end.status, end.progress
    if skipped:
        tests = sorted(t for t, o in progress.outcome.items() if o == "SKIPPED")
        return fault(f"{label}: skipped {', '.join(tests) or 'a test'} ({skipped})")
    if status not in (0, 1):
        return fault(f"{label}: ended with status {status}{where}")
    try:
        results = read_gtest_report(report_path)
    except ReportError as error:
        return fault(f"{label}: ended without a whole test report ({error}; status {status})"
                     f"{where}")
    for test, outcome in progress.outcome.items():
        if outcome != "OK":
            results[test] = outcome
    odd = sorted(f"{t} ({o})" for t, o in results.items() if o not in ("OK", "FAILED", "SKIPPED"))
    if odd:
        return fault(f"{label}: neither passed, failed nor skipped in its report: {', '.join(odd)}")
    skipped = sorted(t for t, o in results.items() if o == "SKIPPED")
    if skipped:
        return fault(f"{label}: skipped {', '.join(skipped)}")
    unreported = sorted(t for t in job.tests if not any(gtest_matches(t, r) for r in results))
    if unreported:
        return fault(f"{label}: {len(unreported)} tests never reported a result: "
                     f"{', '.join(unreported[:10])}")
    failed = sorted(t for t, o in results.items() if o == "FAILED")
    passed = sum(1 for o in results.values() if o == "OK")
    if status == 0 and failed:
        return fault(f"{label}: ended with status 0 after {', '.join(failed)} failed")
    if status == 1 and not failed:
        return fault(f"{label}: ended with status 1 and no failed test")
    if status == 0:
        return Verdict("passed", "", cases=passed)
    if job.retry_of:
        return fault(f"{label}: failed again when run alone")
    unlisted = [t for t in failed if not job.listed(t)]
    if unlisted:
        return fault(f"{label}: {', '.join(unlisted)} failed, not listed by CTest (not run again)")
    if len(failed) > MAX_RERUNS:
        return fault(f"{label}: {len(failed)} tests failed")
    return Verdict("failed", f"{label}: {', '.join(failed)} failed; each runs again alone at the "
                   "end", cases=passed, again=failed)


def first_failure(output, test):
    """The first run's output of a test that passed when run again."""
    if test is None:
        return excerpt(output)
    start = output.find(f"[ RUN      ] {test}\n")
    end = -1
    if start >= 0:
        failed = re.compile(rf"^\[  FAILED  \] {re.escape(test)}(, where .*)? \(\d+ ms\)$", re.M)
        match = failed.search(output, start)
        end = match.end() if match else -1
    return excerpt(output[start:end] if start >= 0 and end >= 0 else output)
