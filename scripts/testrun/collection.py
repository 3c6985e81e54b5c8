"""Collection: the jobs of the tests CTest lists, and what the run refuses.

A GoogleTest test (a command with --gtest_filter=) joins the job of its program: one process for
all the selected tests that share its command (executor, program, other arguments), environment and
working directory, run with a filter of exactly those tests. Any other test is a job of its own."""
import json
import os
import re
import subprocess

from .cmakeregex import compile_cmake

# A GoogleTest program's filter (every selected test) is one argument, of at most 128 KiB.
MAX_FILTER = 100000
# A job counts its share of processor time in the last run, at least this many slots.
MIN_WEIGHT = 0.25
# The limit of a test without a TIMEOUT of its own (or with TIMEOUT 0), as ctest --timeout 300.
DEFAULT_TIMEOUT_S = 300
FILTER = "--gtest_filter="
# The argument that gtest_discover_tests gives every test: its program runs a listed DISABLED_ test.
ALSO_DISABLED = "--gtest_also_run_disabled_tests"
# CTest's test properties the run implements; any other fails the collection.
RUN_PROPERTIES = {"DISABLED", "ENVIRONMENT", "LABELS", "PROCESSORS", "TIMEOUT", "WORKING_DIRECTORY",
                  "SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION"}
# Those that decide a test's own pass or fail: a plain test's only, as a GoogleTest program runs
# whole.
PLAIN_PROPERTIES = {"WILL_FAIL", "PASS_REGULAR_EXPRESSION", "FAIL_REGULAR_EXPRESSION"}
# Those that serve a dashboard or CTest's own order only.
NO_EFFECT = {"ATTACHED_FILES", "ATTACHED_FILES_ON_FAIL", "MEASUREMENT", "COST"}


class Refusal(Exception):
    """A test the run cannot judge as CTest would."""


class Rules:
    """What a job's CTest properties make of its end: skipped, passed or failed, as CTest judges."""

    def __init__(self):
        self.will_fail = False
        self.skip_codes = set()
        self.skips = {}
        self.passes = {}
        self.fails = {}

    def add(self, props):
        self.will_fail |= bool(props.get("WILL_FAIL"))
        if "SKIP_RETURN_CODE" in props:
            self.skip_codes.add(_integer(props, "SKIP_RETURN_CODE"))
        for name, kept in (("SKIP_REGULAR_EXPRESSION", self.skips),
                           ("PASS_REGULAR_EXPRESSION", self.passes),
                           ("FAIL_REGULAR_EXPRESSION", self.fails)):
            for pattern in _strings(props, name):
                try:
                    kept.setdefault(pattern, compile_cmake(pattern))
                except ValueError as error:
                    raise Refusal(f"{name} {pattern!r} is no regular expression CMake reads: "
                                  f"{error}") from None

    def skipped(self, status, output):
        """Why the job counts as skipped, or None."""
        if status in self.skip_codes:
            return f"status {status} is its SKIP_RETURN_CODE"
        for text, pattern in self.skips.items():
            if pattern.search(output):
                return f"its output matches SKIP_REGULAR_EXPRESSION {text!r}"
        return None

    def failure(self, status, output):
        """Why a plain test that ended with this status and output failed, or None if it passed."""
        reason = None
        if self.passes and not any(p.search(output) for p in self.passes.values()):
            reason = "no PASS_REGULAR_EXPRESSION matches its output"
        for text, pattern in self.fails.items():
            if pattern.search(output):
                reason = f"its output matches FAIL_REGULAR_EXPRESSION {text!r}"
                break
        if reason is None and status != 0 and not self.passes:
            reason = f"status {status}"
        if self.will_fail:
            return f"status {status}, where WILL_FAIL expects a failure" if reason is None else None
        return reason

    def any_status(self):
        """Whether a status other than 0 and 1 is for these rules to judge, not a fault."""
        return self.will_fail or bool(self.passes)


def gtest_matches(pattern, name):
    """Whether a GoogleTest filter of positive patterns (':' between them; * and ? wildcards)
    selects the test."""
    return any(re.fullmatch(re.escape(p).replace(r"\*", ".*").replace(r"\?", "."), name, re.S)
               for p in pattern.split(":"))


class Job:
    """One process of the run: the selected tests of a GoogleTest program, or a CTest test."""

    def __init__(self, name, command, cwd, env, timeout, processors, tests=None, rules=None):
        self.name = name
        # Without the filter of a GoogleTest program, which the run adds.
        self.command = command
        self.cwd = cwd
        # Entries to set; None unsets one.
        self.env = env
        self.timeout = timeout
        self.processors = processors
        # A GoogleTest program's filters (a test's name, or a pattern) and their limits; None for a
        # plain CTest test.
        self.tests = tests
        self.rules = rules or Rules()
        # The attempt whose failure this one repeats alone, and the test it repeats (None for a
        # plain test).
        self.retry_of = None
        self.test = None
        # The block of the first run's output that showed the failure repeated.
        self.first_failure = ""
        self.load = 1.0

    def limit(self, test):
        """A GoogleTest test's time limit: its own filter's, else a pattern's that names it."""
        if test in self.tests:
            return self.tests[test]
        limits = [limit for pattern, limit in self.tests.items() if gtest_matches(pattern, test)]
        return max(limits) if limits else DEFAULT_TIMEOUT_S

    def listed(self, test):
        return test in self.tests or any(gtest_matches(p, test) for p in self.tests)

    def weigh(self, cost):
        """Slots from the last run's [seconds, processor seconds]; a whole unit counts as many as
        it asks for at least."""
        if isinstance(cost, list) and len(cost) == 2 and cost[0] > 0:
            self.load = max(MIN_WEIGHT, 2 * cost[1] / cost[0])
        if self.processors > 1:
            self.load = max(self.load, self.processors)

    def weight(self, slots):
        return min(self.load, slots)


def _strings(props, name):
    value = props.get(name, [])
    value = [value] if isinstance(value, str) else value
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise Refusal(f"{name} is not a list of texts: {value!r}")
    return value


def _integer(props, name):
    try:
        return int(props[name])
    except (TypeError, ValueError):
        raise Refusal(f"{name} {props[name]!r} is no whole number") from None


def _timeout(props):
    """TIMEOUT 0 (or none) is the run's default, as ctest --timeout 300 takes it."""
    try:
        timeout = float(props.get("TIMEOUT", 0))
    except (TypeError, ValueError):
        raise Refusal(f"TIMEOUT {props['TIMEOUT']!r} is no number") from None
    if timeout < 0:
        raise Refusal(f"TIMEOUT {timeout:g} is negative")
    return timeout or DEFAULT_TIMEOUT_S


def _environment(props):
    """ENVIRONMENT's entries: NAME=VALUE sets, a bare NAME unsets, as CTest does."""
    env = {}
    for entry in _strings(props, "ENVIRONMENT"):
        name, sep, value = entry.partition("=")
        if not name:
            raise Refusal(f"ENVIRONMENT entry {entry!r} names no variable")
        env[name] = value if sep else None
    return env


def _gtest_filter(command):
    """The GoogleTest filter of a test's command (None for a plain test), and the command without
    it; refuses what the run would have to judge otherwise than CTest."""
    filters = [a for a in command if a.startswith(FILTER)]
    if not filters:
        return None, command
    if len(filters) > 1:
        raise Refusal("more than one --gtest_filter")
    pattern = filters[0][len(FILTER):]
    if not pattern or "-" in pattern:
        raise Refusal(f"--gtest_filter={pattern}: an empty or negative filter")
    flags = [a for a in command
             if re.match(r"--?gtest_", a) and a not in (filters[0], ALSO_DISABLED)]
    if flags:
        raise Refusal(f"argument {flags[0]}: the run takes no GoogleTest option but the filter")
    return pattern, [a for a in command if a != filters[0]]


def _job_name(build, command, whole=False):
    """A GoogleTest job's name: its words, paths in the build relative to it, less the argument
    every discovered test has unless another job has that name."""
    words = []
    for word in command:
        if word == ALSO_DISABLED and not whole:
            continue
        if os.path.isabs(word) and os.path.commonpath([build, word]) == build:
            word = os.path.relpath(word, build)
        words.append(word)
    return " ".join(words)


def list_tests(build, labels, exclude, names=None):
    """CTest's listing of the selected tests; Refusal when ctest cannot list them."""
    # CTest takes a selection it cannot compile for one that selects nothing (or, to exclude, none).
    for option, value in (("--labels", labels), ("--names", names), ("--exclude", exclude)):
        try:
            compile_cmake(value or "")
        except ValueError as error:
            raise Refusal(f"{option} {value!r} is no regular expression CMake reads: {error}") from None
    args = ["ctest", "--show-only=json-v1"]
    if labels:
        args += ["-L", labels]
    if names:
        args += ["-R", names]
    if exclude:
        args += ["-E", exclude]
    try:
        listing = subprocess.run(args, cwd=build, capture_output=True, text=True)
    except OSError as error:
        raise Refusal(f"ctest cannot run: {error}") from None
    if listing.returncode != 0:
        raise Refusal(f"ctest could not list the tests (status {listing.returncode}): "
                      f"{(listing.stderr + listing.stdout).strip()}")
    # CTest may print its own complaints (a pattern it cannot compile) before the listing.
    start = 0 if listing.stdout.startswith("{") else listing.stdout.find("\n{") + 1
    try:
        tests = json.loads(listing.stdout[start:])["tests"]
        assert isinstance(tests, list)
        return tests
    except (ValueError, KeyError, TypeError, AssertionError):
        raise Refusal(f"ctest listed no tests of the form json-v1 has: "
                      f"{listing.stdout[:200]!r}") from None


def collect(build, labels, exclude, names=None):
    """The jobs of the selected tests, the names of those not built, and the collection's faults."""
    try:
        tests = list_tests(build, labels, exclude, names)
    except Refusal as refusal:
        return [], [], [str(refusal)]
    programs = {}
    jobs, missing, refused = [], [], []
    for test in tests:
        name = test.get("name", "?")
        try:
            props = {p["name"]: p["value"] for p in test.get("properties", [])}
            if props.get("DISABLED"):
                continue
            if not test.get("command"):
                missing.append(name)
                continue
            add(build, name, test["command"], props, programs, jobs)
        except Refusal as refusal:
            refused.append(f"{name}: {refusal}")
        except (KeyError, TypeError, ValueError) as error:
            refused.append(f"{name}: CTest listed it in a form run-tests cannot read ({error!r})")
    refused += [f"{job.name}: the filter of its {len(job.tests)} tests is too long for one argument"
                for job in jobs if job.tests and len(":".join(job.tests)) > MAX_FILTER]
    return jobs, missing, refused


def add(build, name, command, props, programs, jobs):
    """Adds the test of this name to the job of its program, or as a job of its own."""
    unknown = sorted(set(props) - RUN_PROPERTIES - PLAIN_PROPERTIES - NO_EFFECT)
    if unknown:
        raise Refusal(f"CTest property {', '.join(unknown)}, which run-tests does not implement")
    env = _environment(props)
    cwd = props.get("WORKING_DIRECTORY", build)
    timeout = _timeout(props)
    processors = _integer(props, "PROCESSORS") if "PROCESSORS" in props else 1
    pattern, command = _gtest_filter(command)
    if pattern is None:
        job = Job(name, command, cwd, env, timeout, processors)
        job.rules.add(props)
        jobs.append(job)
        return
    job = programs.get(tuple(command))
    if job is None:
        program = _job_name(build, command)
        if any(other.name == program for other in jobs):
            program = _job_name(build, command, whole=True)
        job = Job(program, command, cwd, env, timeout, processors, tests={})
        programs[tuple(command)] = job
        jobs.append(job)
    elif (job.env, job.cwd) != (env, cwd):
        raise Refusal(f"ENVIRONMENT or WORKING_DIRECTORY other than its program's other tests "
                      f"({job.name} runs whole)")
    job.tests[pattern] = timeout
    job.processors = max(job.processors, processors)
    judged = sorted(PLAIN_PROPERTIES & set(props))
    if judged:
        raise Refusal(f"CTest property {', '.join(judged)} on a test of a GoogleTest program, "
                      "which runs whole")
    variables = sorted(variable for variable in env if variable.startswith("GTEST_"))
    if variables:
        raise Refusal(f"ENVIRONMENT sets {', '.join(variables)}: the run clears every GTEST_ "
                      "variable of a GoogleTest program")
    job.rules.add(props)
