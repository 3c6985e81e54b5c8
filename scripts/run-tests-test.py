#!/usr/bin/env python3
"""Tests of scripts/run-tests with stand-in test programs (shell scripts that print what a
GoogleTest program prints and write its JSON report): a rerun is named; a sanitizer report, a
crash, a skip, a missing result or a process left running is a fault and never runs again; a hung
program ends with what it started, also outside its session; the run judges all a test wrote,
takes only a reports folder of its own, replaces a link at its own paths instead of writing through
it, and runs what CTest would or refuses it; tests share the processors by the processor time they
used; scripts/test and scripts/loadtest hold a build folder through its build and their runs.
Without arguments every test runs in a process of its own, several side by side; with names
(RunTestsTest.test_...) those run as unittest runs them."""
import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from testrun import processes  # noqa: E402
from testrun import reports as reports_module  # noqa: E402
from testrun.collection import Job, Rules, collect  # noqa: E402
from testrun.running import Runner  # noqa: E402

ROOT = os.path.dirname(HERE)
RUN_TESTS = os.path.join(HERE, "run-tests")
FIXTURES = os.path.join(HERE, "run-tests-fixtures")
# As the sanitizer build compiles and links a program (CMakeLists.txt): the runtimes linked into it,
# its symbols exported, the default options compiled in.
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
            "-fno-omit-frame-pointer", "-static-libasan", "-static-libubsan", "-rdynamic", "-g1"]


def build_fixtures(folder):
    """Builds the real programs of the tests into folder: a GoogleTest program and the sanitized
    helper it starts."""
    defaults = os.path.join(folder, "defaults.o")
    subprocess.run(["cc", "-c", "-fno-sanitize=all", "-o", defaults,
                    os.path.join(ROOT, "cmake", "SanitizerDefaults.c")], check=True)
    subprocess.run(["cc", *SANITIZE, "-o", os.path.join(folder, "helper"),
                    os.path.join(FIXTURES, "helper.c"), defaults], check=True)
    subprocess.run(["c++", "-std=c++17", *SANITIZE, "-o", os.path.join(folder, "program"),
                    os.path.join(FIXTURES, "program.cpp"), defaults, "-lgtest", "-lgtest_main",
                    "-pthread"], check=True)


_fixtures = []


def fixtures():
    """The folder of the built programs (RUN_TESTS_TEST_FIXTURES, else built now, once)."""
    if os.environ.get("RUN_TESTS_TEST_FIXTURES"):
        return os.environ["RUN_TESTS_TEST_FIXTURES"]
    if not _fixtures:
        _fixtures.append(tempfile.mkdtemp(prefix="run-tests-fixtures."))
        atexit.register(shutil.rmtree, _fixtures[0], True)
        build_fixtures(_fixtures[0])
    return _fixtures[0]


class RunTestsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="run-tests-test.")
        self.runner = Runner(self.dir, 4, None)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def script(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + text)
        os.chmod(path, 0o755)
        return path

    # What the stand-ins share: "report A.a=OK A.b=FAILED ..." writes GoogleTest's JSON report where
    # --gtest_output asks for it; $alone is set when the filter names one test (a test run again).
    PRELUDE = r"""
out=""
filter=""
for a in "$@"; do
    case "$a" in
        --gtest_output=json:*) out="${a#--gtest_output=json:}" ;;
        --gtest_filter=*) filter="${a#--gtest_filter=}" ;;
    esac
done
case "$filter" in *:*|"") alone="" ;; *) alone=1 ;; esac
report() {
    [ -n "$out" ] || return 0
    sep=""
    printf '{"testsuites": [' >"$out"
    for t in "$@"; do
        name=${t%=*}
        case ${t##*=} in
            OK) extra='"result": "COMPLETED"' ;;
            FAILED) extra='"result": "COMPLETED", "failures": [{"failure": "x"}]' ;;
            SKIPPED) extra='"result": "SKIPPED"' ;;
        esac
        printf '%s{"name": "%s", "testsuite": [{"name": "%s", "status": "RUN", %s}]}' "$sep" \
            "${name%%.*}" "${name#*.}" "$extra" >>"$out"
        sep=", "
    done
    printf ']}\n' >>"$out"
}
"""

    # A stand-in's sanitizer report prefix (log_path), as a sanitizer reads it.
    LOG_PATH = 'path=${ASAN_OPTIONS##*log_path=}; path=${path%%:*}\n'

    def reports_folder(self):
        reports = os.path.join(self.dir, "reports")
        os.makedirs(reports)
        return reports

    def gtest(self, name, text, tests, timeout=60.0):
        program = self.script(name, self.PRELUDE + text)
        return Job(name, [program], self.dir, {}, timeout, 1,
                             tests={t: timeout for t in tests})

    # A program whose test fails in the whole run and passes alone (its filter names it).
    FLAKY = """
if [ -n "$alone" ]; then
    echo "[ RUN      ] A.b"; echo "[       OK ] A.b (1 ms)"
    echo "[==========] 1 test from 1 test suite ran. (1 ms total)"; report A.b=OK; exit 0
fi
echo "[ RUN      ] A.b"; echo "x.cpp:3: Failure"; echo "first failure text"
echo "[  FAILED  ] A.b, where GetParam() = 4 (2 ms)"
echo "[ RUN      ] A.a"; echo "[       OK ] A.a (1 ms)"
echo "[==========] 2 tests from 1 test suite ran. (3 ms total)"
report A.a=OK A.b=FAILED
exit 1
"""

    def test_a_test_that_passes_only_alone_is_named_and_the_run_passes(self):
        self.runner.run([self.gtest("flaky", self.FLAKY, ["A.a", "A.b"])])
        self.assertEqual(self.runner.faults, [])
        self.assertEqual([name for name, _, _ in self.runner.flaky], ["flaky.A.b"])
        # The block is the failed test's own (a parameterised one's end line names its value).
        block = self.runner.flaky[0][2]
        self.assertIn("first failure text", block)
        self.assertNotIn("A.a", block)

    def test_a_test_that_fails_alone_too_is_a_fault(self):
        always = self.FLAKY.replace('echo "[       OK ] A.b (1 ms)"', 'echo "[  FAILED  ] A.b (1 ms)"')
        always = always.replace("report A.b=OK; exit 0", "report A.b=FAILED; exit 1")
        self.runner.run([self.gtest("broken", always, ["A.a", "A.b"])])
        self.assertEqual(len(self.runner.faults), 1)
        self.assertIn("failed again when run alone", self.runner.faults[0][0])
        self.assertEqual(self.runner.flaky, [])

    def test_faults_are_never_run_again(self):
        # Each program passes when run alone (its filter names the test), so a fault taken for a
        # failure would pass as "only when run again".
        alone = '[ -n "$alone" ] && { report A.a=OK A.b=OK; exit 0; }\n'
        failed = "report A.a=FAILED A.b=OK; exit 1"
        cases = {
            "asan": f'echo "==12==ERROR: AddressSanitizer: heap-use-after-free"; {failed}',
            "ubsan": f'echo "a.cpp:4:7: runtime error: signed integer overflow"; {failed}',
            "lsan": f'echo "==9==ERROR: LeakSanitizer: detected memory leaks"; {failed}',
            "quoted": f'echo \'  Which is: "x==77==ERROR: AddressSanitizer: SEGV"\'; {failed}',
            "prefixed": 'echo "marlend| SUMMARY: UndefinedBehaviorSanitizer: x"; report A.a=OK A.b=OK',
            "tsan-count": 'echo "ThreadSanitizer: reported 2 warnings"; report A.a=OK A.b=OK',
            "tsan": f'echo "WARNING: ThreadSanitizer: data race (pid=4)"; {failed}',
            # A sanitizer that could not write its report file.
            "cannot-open": 'echo "==3==ERROR: Can\'t open file: /r/report.3"; report A.a=OK A.b=OK',
            "status-66": "report A.a=OK A.b=OK; exit 66",
            "exit-0-midway": 'echo "[ RUN      ] A.a"; echo "[       OK ] A.a (1 ms)"; exit 0',
            "zero-tests": "report; exit 0",
            "one-missing": "report A.a=OK; exit 0",
            "failed-status-0": 'echo "[  FAILED  ] A.a (1 ms)"; report A.a=OK A.b=OK; exit 0',
            "report-failed-status-0": "report A.a=FAILED A.b=OK; exit 0",
            "crash-after-summary": "report A.a=FAILED A.b=OK; kill -SEGV $$",
            "abort": 'echo "[ RUN      ] A.a"; kill -ABRT $$',
            "status-2": "report A.a=OK A.b=OK; exit 2",
            "status-1-no-failure": "report A.a=OK A.b=OK; exit 1",
            "skip-and-fail": "report A.a=FAILED A.b=SKIPPED; exit 1",
            "skip": 'echo "[  SKIPPED ] A.b (0 ms)"; report A.a=OK A.b=SKIPPED; exit 0',
            "unlisted-failure": "report A.a=OK A.b=OK X.z=FAILED; exit 1",
        }
        # Side by side: each a fault of its own, none run again.
        runner = Runner(self.dir, 8, None)
        runner.run([self.gtest(name, alone + text, ["A.a", "A.b"]) for name, text in cases.items()])
        self.assertEqual(sorted(text.split(" (seed")[0] for text, _, _ in runner.faults),
                         sorted(cases))
        self.assertEqual(runner.flaky, [])
        self.assertEqual(runner.passed, 0)

    def test_a_plain_test_that_crashes_is_a_fault_never_run_again(self):
        # Passes from its second run on: a rerun would hide the crash.
        count = os.path.join(self.dir, "count")
        for name, end in (("segv", "kill -SEGV $$"), ("abort", "kill -ABRT $$"),
                          ("status-3", "exit 3"), ("asan", 'echo "==1==ERROR: AddressSanitizer: x"; exit 1'),
                          ("skip", 'echo "[  SKIPPED ] A.a (0 ms)"; exit 0')):
            with self.subTest(name):
                if os.path.exists(count):
                    os.remove(count)
                program = self.script(name, f'echo x >>{count}; [ $(wc -l <{count}) -gt 1 ] && exit 0\n{end}')
                runner = Runner(self.dir, 4, None)
                runner.run([Job(name, [program], self.dir, {}, 60, 1)])
                self.assertEqual(len(runner.faults), 1, runner.faults)
                self.assertEqual(runner.flaky, [])

    def test_a_report_file_fails_the_test_that_ran_when_it_appeared(self):
        # As a daemon a test started would: the report lands in the test's own folder (log_path),
        # under the same pid in two programs (process namespaces repeat pids).
        reports = os.path.join(self.dir, "reports")
        os.makedirs(reports)
        write = r"""
path=${ASAN_OPTIONS##*log_path=}; path=${path%%:*}
echo "[ RUN      ] A.a"; echo "[       OK ] A.a (1 ms)"
echo "[ RUN      ] A.b"
sleep 0.3
printf '%s\n' "$TEXT" >"$path.7"
sleep 0.6
echo "[       OK ] A.b (1 ms)"
report A.a=OK A.b=OK
"""
        leak = "==7==ERROR: AddressSanitizer: heap-use-after-free"
        only_suppressions = ("-----------------------------------------------------\nSuppressions used:\n"
                             "  count      bytes template\n      1         32 libproc2.so\n"
                             "-----------------------------------------------------\n")
        runner = Runner(self.dir, 4, reports)
        jobs = [self.gtest(name, write, ["A.a", "A.b"]) for name in ("one", "two", "clean")]
        jobs[0].env = {"TEXT": leak}
        jobs[1].env = {"TEXT": leak + " second"}
        jobs[2].env = {"TEXT": only_suppressions}
        runner.run(jobs)
        # A.b, and A.a too if the run did not look between A.a's lines and the report.
        self.assertEqual(sorted(text.split(" (seed")[0] for text, _, _ in runner.faults),
                         ["one", "two"])
        for text, _, _ in runner.faults:
            self.assertRegex(text, r"\): sanitizer report while (A\.a or )?A\.b ran$")
        self.assertIn("second", [log for text, _, log in runner.faults if text.startswith("two")][0])
        self.assertEqual(runner.passed, 1)

    def test_a_report_written_after_its_test_ended_fails_the_run(self):
        # A process no test can be named for (not below a test, without a test's mark) writes a
        # report into a test's folder when the run ends it, as a daemon's exit-time leak check does.
        reports = self.reports_folder()
        ready = os.path.join(self.dir, "ready")
        report = os.path.join(reports, "late", "report.5")
        writer = subprocess.Popen(["sh", "-c", f"trap 'echo ==5==ERROR: LeakSanitizer: detected "
                                   f"memory leaks >{report}; exit 0' TERM; touch {ready}; "
                                   "while :; do sleep 0.1; done"])
        self.wait_for(ready)
        runner = Runner(self.dir, 4, reports)
        runner.run([Job("late", [self.script("late", "exit 0")], self.dir, {}, 60, 1)])
        writer.wait()
        self.assertEqual([text.split(":")[0] for text, _, _ in runner.faults],
                         ["processes left running by tests the run cannot name, ended by the run",
                          "late"])
        self.assertEqual(runner.faults[1][0], "late: sanitizer report written after it ended")
        self.assertIn("LeakSanitizer", runner.faults[1][2])

    def wait_for(self, path):
        deadline = time.monotonic() + 60
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                self.fail(f"{path} never appeared")
            time.sleep(0.01)

    # GoogleTest's colours, which GTEST_COLOR=yes asks for unless the command line says otherwise.
    COLOUR = r"""
colour=""
case " $* " in *" --gtest_color=no "*) ;; *) [ "${GTEST_COLOR:-}" = yes ] && colour=1 ;; esac
mark() {
    if [ -n "$colour" ]; then printf '\033[0;3%sm[%s] \033[m%s\n' "$1" "$2" "$3"
    else printf '[%s] %s\n' "$2" "$3"; fi
}
"""

    def test_coloured_output_does_not_hide_the_running_test(self):
        cases = {
            "slow": 'mark 2 " RUN      " A.a; sleep 5; mark 2 "       OK " "A.a (5000 ms)"; '
                    'report A.a=OK',
            "failed": 'mark 2 " RUN      " A.a; mark 1 "  FAILED  " "A.a (1 ms)"; report A.a=OK',
        }
        jobs = [self.gtest(name, self.COLOUR + text, ["A.a"], timeout=2)
                for name, text in cases.items()]
        for job in jobs:
            job.env = {"GTEST_COLOR": "yes"}
        self.runner.run(jobs)
        self.assertEqual(sorted(text.split(" (seed")[0] + text.split(")", 1)[1].split(":")[0]
                                for text, _, _ in self.runner.faults),
                         ["failed", "slow hung in A.a"])

    def test_time_outside_any_test_counts_against_the_next_or_last_test(self):
        # As when CTest runs each test in a process of its own: start-up, a suite's set-up and
        # tear-down are part of a test's time.
        ok = 'echo "[ RUN      ] A.$1"; echo "[       OK ] A.$1 (1 ms)"'
        cases = {
            "start-up": f"sleep 60; set a; {ok}; report A.a=OK",
            "between": f"set a; {ok}; sleep 60; set b; {ok}; report A.a=OK A.b=OK",
            "tear-down": f"set a; {ok}; set b; {ok}; sleep 60; report A.a=OK A.b=OK",
        }
        began = time.monotonic()
        self.runner.run([self.gtest(name, text, ["A.a", "A.b"] if "A.b" in text else ["A.a"],
                                    timeout=2) for name, text in cases.items()])
        self.assertLess(time.monotonic() - began, 30)
        self.assertEqual(sorted(text.split(" (seed")[0] for text, _, _ in self.runner.faults),
                         sorted(cases))
        for text, _, _ in self.runner.faults:
            self.assertIn("hung", text)

    # A failure outside any test, as GoogleTest 1.12 prints and reports it; A.b fails in the whole
    # run and passes alone, so that the status would be credited to it.
    OUTSIDE = r"""
[ "$filter" = A.b ] && { echo "[ RUN      ] A.b"; echo "[       OK ] A.b (1 ms)"
    report A.b=OK; exit 0; }
echo "[==========] Running 2 tests from 2 test suites."
echo "[----------] Global test environment set-up."
[ "$where" = environment ] && printf 'e.cpp:7: Failure\nFailed\nenvironment set-up failed\n'
echo "[----------] 1 test from A"
echo "[ RUN      ] A.b"; echo "a.cpp:3: Failure"; echo "[  FAILED  ] A.b (1 ms)"
echo "[----------] 1 test from B"
[ "$where" = set-up ] && printf 'b.cpp:9: Failure\nFailed\nsuite set-up failed\n'
echo "[ RUN      ] B.c"; echo "[       OK ] B.c (0 ms)"
[ "$where" = tear-down ] && printf 'b.cpp:12: Failure\nFailed\nsuite tear-down failed\n'
echo "[----------] Global test environment tear-down"
echo "[  FAILED  ] 1 test, listed below:"
echo "[  FAILED  ] A.b"
[ "$where" = environment ] || echo "[  FAILED  ] B: SetUpTestSuite or TearDownTestSuite"
report A.b=FAILED B.c=OK
exit 1
"""

    def test_a_failure_outside_any_test_is_a_fault_never_run_again(self):
        jobs = []
        for where in ("set-up", "tear-down", "environment"):
            jobs.append(self.gtest(where, f"where={where}\n" + self.OUTSIDE, ["A.b", "B.c"]))
        self.runner.run(jobs)
        self.assertEqual(self.runner.flaky, [])
        self.assertEqual(sorted(text.split(" (seed")[0] for text, _, _ in self.runner.faults),
                         ["environment", "set-up", "tear-down"])
        for text, _, _ in self.runner.faults:
            self.assertIn("failed outside any test", text)

    def test_a_report_of_the_wrong_shape_or_result_is_a_fault_of_its_program(self):
        write = 'printf \'%s\\n\' "$REPORT" >"$out"; exit 0\n'
        suite = '{"name": "A", "testsuite": [%s]}'
        test = '{"name": "%s", "status": "%s", "result": "%s"}'
        cases = {
            "not-an-object": "[1, 2]",
            "suites-not-a-list": '{"testsuites": {"A": 1}}',
            "test-not-an-object": '{"testsuites": [%s]}' % (suite % "3"),
            "suppressed": '{"testsuites": [%s]}' % (suite % (test % ("a", "RUN", "COMPLETED") + ", "
                                                             + test % ("b", "RUN", "SUPPRESSED"))),
        }
        jobs = []
        for name, report in cases.items():
            jobs.append(self.gtest(name, write, ["A.a", "A.b"]))
            jobs[-1].env = {"REPORT": report}
        # A pipe in the report's place (which the run must not wait on), and a report larger than
        # the run reads.
        others = {"pipe": 'rm -f "$out"; mkfifo "$out"', "too-large": 'truncate -s 70M "$out"'}
        jobs += [self.gtest(name, text, ["A.a", "A.b"]) for name, text in others.items()]
        self.runner.run(jobs)
        faults = {text.split(" (seed")[0]: text for text, _, _ in self.runner.faults}
        self.assertEqual(sorted(faults), sorted([*cases, *others]))
        self.assertIn("A.b", faults["suppressed"])
        self.assertIn("(none written;", faults["pipe"])
        self.assertIn("(larger than 67108864 bytes;", faults["too-large"])
        self.assertEqual(self.runner.passed, 0)

    def test_a_sanitizer_report_is_read_up_to_its_limit(self):
        reports = self.reports_folder()
        text = self.LOG_PATH + 'echo "==1==ERROR: AddressSanitizer: x" >$path.1; truncate -s 8M $path.1'
        runner = Runner(self.dir, 4, reports)
        runner.run([Job("large", [self.script("large", text)], self.dir, {}, 60, 1)])
        self.assertEqual([text for text, _, _ in runner.faults], ["large: sanitizer report"])
        self.assertIn(f"[run-tests: the report is cut here: more than {1 << 20} bytes]",
                      runner.faults[0][2])

    def daemon(self, name, marker, text=""):
        """A plain test that starts a daemon outside its session, then does what text says."""
        program = self.script(name, f"setsid sleep 300 & echo $! >{marker}\n" + text)
        return Job(name, [program], self.dir, {}, 60, 1)

    def assert_ended(self, marker, seconds=30):
        with open(marker) as f:
            pid = int(f.read())
        for _ in range(seconds * 10):
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                        return
            except FileNotFoundError:
                return
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
        self.fail(f"{marker}: a test's process outlived the run")

    def test_an_error_while_judging_a_program_is_its_fault_and_the_others_run_on(self):
        # The run fails on one (its output read so far kept), another's program is missing, a third
        # removes its own reports folder (where its processes' reports would have gone).
        reports = self.reports_folder()
        marker = os.path.join(self.dir, "daemon.pid")
        runner = Runner(self.dir, 4, reports)
        judge = runner.sanitizer_reports

        def fails_on_breaks(attempt):
            if attempt.job.name == "breaks":
                raise RuntimeError("the reports cannot be read")
            return judge(attempt)

        runner.sanitizer_reports = fails_on_breaks
        # One it fails to follow as it starts, while its test runs.
        await_main = runner.await_main

        def fails_on_unfollowed(attempt, program):
            await_main(attempt, program)
            if attempt.job.name == "unfollowed":
                raise RuntimeError("its start cannot be followed")

        runner.await_main = fails_on_unfollowed
        log = os.path.join(self.dir, "test-logs", "breaks.log")
        breaks = f'echo gone; rm {log}; sleep 2'
        removes = self.LOG_PATH + 'rm -r "${path%/*}"'
        missing = os.path.join(self.dir, "missing")
        runner.run([self.daemon("breaks", marker, breaks),
                    Job("removes", [self.script("removes", removes)], self.dir, {}, 60, 1),
                    Job("missing", [missing], self.dir, {}, 60, 1),
                    Job("unfollowed", [self.script("unfollowed", "sleep 300")], self.dir, {}, 60, 1),
                    Job("other", [self.script("other", "sleep 1")], self.dir, {}, 60, 1)])
        self.assertEqual(runner.passed, 1)
        faults = {text.split(":")[0]: (text, log, output) for text, log, output in runner.faults}
        self.assertEqual(sorted(faults), ["breaks", "missing", "removes", "unfollowed"])
        for name in ("breaks", "missing", "unfollowed"):
            self.assertIn("run-tests failed on it", faults[name][0])
        self.assertIn("its reports folder", faults["removes"][0])
        self.assertEqual(faults["breaks"][1], log)
        self.assertIn("gone", faults["breaks"][2])
        self.assert_ended(marker)

    def test_an_error_of_the_runner_ends_every_test_and_the_run_summarises(self):
        marker = os.path.join(self.dir, "daemon.pid")

        def fails(*_):
            raise RuntimeError("the process table is gone")

        self.runner.read_table = fails
        self.runner.run([self.daemon("runs", marker, "sleep 30")])
        self.assertEqual(len(self.runner.faults), 1)
        text, _, output = self.runner.faults[0]
        self.assertIn("the process table is gone", text + output)
        self.assert_ended(marker)

    def test_tests_whose_names_map_to_one_file_keep_their_own_logs_and_reports(self):
        reports = self.reports_folder()
        text = self.LOG_PATH + ('echo "output of $NAME"; '
                                'echo "==1==ERROR: AddressSanitizer: $NAME" >$path.1; sleep 0.5')
        jobs = [Job(name, [self.script("same", text)], self.dir, {"NAME": name}, 60, 1)
                for name in ("c/x", "c_x")]
        runner = Runner(self.dir, 4, reports)
        runner.run(jobs)
        self.assertEqual(len(runner.faults), 2)
        self.assertNotEqual(runner.faults[0][1], runner.faults[1][1])
        for text, log, excerpt in runner.faults:
            name = text.split(":")[0]
            other = {"c/x": "c_x", "c_x": "c/x"}[name]
            with open(log) as f:
                self.assertEqual(f.read(), f"output of {name}\n")
            self.assertIn(f"AddressSanitizer: {name}", excerpt)
            self.assertNotIn(f"AddressSanitizer: {other}", excerpt)

    def ctest(self, folder, tests, *args, env=None):
        """Runs the runner on a CTest folder of tests: (name, command, properties); a command
        without a "--" is a shell's."""
        os.makedirs(folder)
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
            for name, command, props in tests:
                command = command if "--" in command else f'/bin/sh -c "{command}"'
                f.write(f"add_test({name} {command})\n")
                if props:
                    f.write(f"set_tests_properties({name} PROPERTIES {props})\n")
        return self.run_tests(folder, *args, env=env)

    @staticmethod
    def faults(run):
        """The faults a run of the runner named, each once."""
        return sorted({line[len("run-tests: FAULT "):] for line in run.stdout.splitlines()
                       if line.startswith("run-tests: FAULT ") and not line.endswith(":")})

    @staticmethod
    def run_tests(folder, *args, env=None):
        return subprocess.run([sys.executable, os.path.join(HERE, "run-tests"), folder, *args],
                              capture_output=True, text=True, timeout=120, env=env)

    # A GoogleTest program of the tests in $tests (those in $fails fail) as GoogleTest 1.12 runs
    # and prints them: the filter selects (GTEST_FILTER when no --gtest_filter does),
    # GTEST_PRINT_TIME=0 leaves out each test's time, GTEST_BRIEF=1 the lines of those that pass.
    FAKE = r"""
[ -n "$filter" ] || filter=${GTEST_FILTER:-*}
[ -z "$record" ] || echo "$*" >>"$record"
time=" (1 ms)"; [ "${GTEST_PRINT_TIME:-1}" = 0 ] && time=""
results=""; status=0
for t in $tests; do
    selected=""
    IFS=:; for p in $filter; do case "$t" in $p) selected=1 ;; esac; done; unset IFS
    [ -n "$selected" ] || continue
    [ "${GTEST_BRIEF:-0}" = 1 ] || echo "[ RUN      ] $t"
    sleep "$pause"
    case " $fails " in
        *" $t "*) echo "[  FAILED  ] $t$time"; results="$results $t=FAILED"; status=1 ;;
        *) [ "${GTEST_BRIEF:-0}" = 1 ] || echo "[       OK ] $t$time"; results="$results $t=OK" ;;
    esac
done
report $results
"""

    def fake_gtest(self, name, tests, fails=(), record="", pause=0, after=""):
        return self.script(name, f'tests="{" ".join(tests)}"; fails="{" ".join(fails)}"; '
                           f'record="{record}"; pause={pause}\n' + self.PRELUDE + self.FAKE +
                           after + "\nexit $status\n")

    def test_the_ctest_properties_of_a_test_decide_as_under_ctest_or_fail_the_collection(self):
        run = self.ctest(os.path.join(self.dir, "honoured"), [
            ("will-fail-passes", "exit 0", "WILL_FAIL TRUE"),
            ("will-fail-fails", "exit 3", "WILL_FAIL TRUE"),
            ("skip-code", "exit 0", "SKIP_RETURN_CODE 0"),
            ("skip-regex", "echo not available", 'SKIP_REGULAR_EXPRESSION "not avail"'),
            ("pass-regex", "echo all good; exit 1", 'PASS_REGULAR_EXPRESSION "all good"'),
            ("pass-regex-missing", "echo bad", 'PASS_REGULAR_EXPRESSION "all good"'),
            ("fail-regex", "echo ERROR here", 'FAIL_REGULAR_EXPRESSION "ERROR"'),
            ("no-effect", "exit 0", 'COST 5 ATTACHED_FILES /dev/null MEASUREMENT "m=1"'),
        ])
        self.assertEqual(run.returncode, 1, run.stdout)
        faults = sorted(line.split()[2].rstrip(":") for line in run.stdout.splitlines()
                        if line.startswith("run-tests: FAULT ") and not line.endswith(":"))
        self.assertEqual(sorted(set(faults)), ["fail-regex", "pass-regex-missing", "skip-code",
                                               "skip-regex", "will-fail-passes"], run.stdout)
        self.assertIn("3 programs and tests passed", run.stdout)
        # A GoogleTest program runs whole: its tests share one environment, and none decides
        # its own pass or fail.
        run = self.ctest(os.path.join(self.dir, "refused"), [
            ("serial", "exit 0", "RUN_SERIAL ON"),
            ("after", "exit 0", "DEPENDS serial"),
            ("A.a", "/bin/true --gtest_filter=A.a", "WILL_FAIL TRUE"),
            ("A.b", "/bin/true --gtest_filter=A.b", "ENVIRONMENT X=1"),
        ])
        self.assertEqual(run.returncode, 1, run.stdout)
        for fault in ("serial: CTest property RUN_SERIAL", "after: CTest property DEPENDS",
                      "A.a: CTest property WILL_FAIL on a test of a GoogleTest program",
                      "A.b: ENVIRONMENT or WORKING_DIRECTORY other than its program's"):
            self.assertIn(f"FAULT {fault}", run.stdout)
        self.assertNotIn("passed", run.stdout)

    def test_a_report_is_named_after_the_test_that_ran_when_it_appeared(self):
        # Quick tests, each with a report a moment before its end.
        reports = self.reports_folder()
        text = self.LOG_PATH + """
for t in a b c d; do
    echo "[ RUN      ] A.$t"; sleep 0.1
    echo "==7==ERROR: AddressSanitizer: in $t" >"$path.$t"; sleep 0.01
    echo "[       OK ] A.$t (110 ms)"
done
report A.a=OK A.b=OK A.c=OK A.d=OK
"""
        runner = Runner(self.dir, 4, reports)
        runner.run([self.gtest("quick", text, ["A.a", "A.b", "A.c", "A.d"])])
        self.assertEqual(len(runner.faults), 1)
        # Each names its test (and the others that ran since the run's last look, if it did not
        # look in time).
        seen = runner.files["quick"].reports
        for t in "abcd":
            self.assertIn(f"A.{t}", seen[f"report.{t}"].split(" or "), seen)

    def test_selecting_nothing_fails_and_a_plain_test_gets_300_s(self):
        with open(os.path.join(self.dir, "CTestTestfile.cmake"), "w") as f:
            f.write("add_test(plain /bin/true)\nset_tests_properties(plain PROPERTIES LABELS one)\n")
        jobs, _, _ = collect(self.dir, None, None)
        self.assertEqual([(j.name, j.timeout) for j in jobs], [("plain", 300)])
        run = subprocess.run([sys.executable, os.path.join(HERE, "run-tests"), self.dir, "--labels",
                              "stale"], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("FAULT no test selected", run.stdout)
        self.assertIn("labels: stale", run.stdout)
        run = subprocess.run([sys.executable, os.path.join(HERE, "run-tests"), self.dir, "--labels",
                              "one"], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("1 programs and tests passed", run.stdout)

    def test_an_orphan_lives_while_its_test_runs_and_ends_with_its_test_as_its_fault(self):
        daemon = os.path.join(self.dir, "daemon.pid")
        orphan = os.path.join(self.dir, "orphan.pid")
        # A child that leaves the test's group and outlives it.
        leaves = f"setsid sleep 300 & echo $! >{daemon}; sleep 1.5"
        # A daemon that leaves at once comes to the run (a subreaper), known by its test's mark:
        # it lives while its test runs (which sees the other's daemon end with its test).
        stays = f"""
(setsid sleep 300 & echo $! >{orphan})
for i in $(seq 600); do [ -s {daemon} ] && ! kill -0 $(cat {daemon}) 2>/dev/null && break; sleep 0.05
done
kill -0 $(cat {orphan}) && echo "orphan alive"
kill -0 $(cat {daemon}) 2>/dev/null || echo "daemon ended"
"""
        # A child in the test's own group that outlives it.
        group = os.path.join(self.dir, "group.pid")
        in_group = f"sleep 300 & echo $! >{group}"
        self.runner.run([Job(name, [self.script(name, text)], self.dir, {}, 60, 1)
                         for name, text in (("leaves", leaves), ("stays", stays),
                                            ("in-group", in_group))])
        self.assertEqual(sorted(text for text, _, _ in self.runner.faults),
                         [f"{name}: left 1 processes running, which the run ended: sleep 300"
                          for name in ("in-group", "leaves", "stays")])
        self.assertIn("orphan alive\ndaemon ended", [
            output for text, _, output in self.runner.faults if text.startswith("stays")][0])
        for marker in (daemon, orphan, group):
            self.assert_ended(marker)

    def test_a_hung_test_ends_with_everything_it_started(self):
        marker = os.path.join(self.dir, "grandchild.pid")
        # A grandchild that leaves the session, as scripts/unit does.
        text = f"""
setsid sh -c 'echo $$ >{marker}; exec sleep 300' &
echo "[ RUN      ] A.hangs"
sleep 300
"""
        began = time.monotonic()
        self.runner.run([self.gtest("hangs", text, ["A.hangs"], timeout=2)])
        self.assertLess(time.monotonic() - began, 30)
        self.assertEqual(len(self.runner.faults), 1)
        self.assertIn("hung in A.hangs", self.runner.faults[0][0])
        with open(marker) as f:
            grandchild = int(f.read())
        for _ in range(50):
            if not os.path.exists(f"/proc/{grandchild}") or open(
                    f"/proc/{grandchild}/stat").read().split()[2] == "Z":
                break
            time.sleep(0.1)
        else:
            os.kill(grandchild, signal.SIGKILL)
            self.fail("the hung program's grandchild outlived it")

    def test_tests_that_wait_share_a_slot_and_busy_ones_do_not(self):
        # Two slots; each job notes when it starts and ends, and between waits until as many jobs
        # as should run at once have started (ten seconds at most), then a moment longer.
        events = os.path.join(self.dir, "events")
        wait = self.script("wait", f"""
echo "$(date +%s.%N) 1" >>{events}
for i in $(seq 200); do [ $(grep -c " 1$" {events}) -ge $1 ] && break; sleep 0.05; done
sleep 0.3
echo "$(date +%s.%N) -1" >>{events}
""")

        def most_at_once(cost, expected):
            if os.path.exists(events):
                os.remove(events)
            runner = Runner(self.dir, 2, None)
            jobs = [Job(f"w{i}", [wait, str(expected)], self.dir, {}, 60, 1) for i in range(4)]
            for job in jobs:
                job.weigh(cost)
            runner.run(jobs)
            self.assertEqual(runner.faults, [])
            with open(events) as f:
                changes = sorted((float(t), int(d)) for t, d in (line.split() for line in f))
            running = most = 0
            for _, change in changes:
                running += change
                most = max(most, running)
            return most

        # A quarter slot each: all four at once.
        self.assertEqual(most_at_once([1.0, 0.0], 4), 4)
        # A slot each, as when a job has not run before: two at a time.
        self.assertEqual(most_at_once(None, 2), 2)
        # A whole processor each (two slots): one at a time.
        self.assertEqual(most_at_once([1.0, 1.0], 1), 1)

    def test_a_test_starts_with_every_signal_at_its_default(self):
        # A run started as a background job of a script: SIGINT ignored, SIGTERM blocked.
        # Read by the test process itself: a child reading its shell's state would find the
        # signals the shell blocks while it starts that child.
        ignored = self.script("ignored", "exec awk '/^Sig(Ign|Blk)/ {print; if ($2 !~ /^0+$/) "
                              "bad = 1} END {exit bad}' /proc/self/status")
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
        try:
            self.runner.run([Job("ignored", [ignored], self.dir, {}, 60, 1)])
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGTERM])
            signal.signal(signal.SIGINT, previous)
        self.assertEqual(self.runner.faults, [])
        self.assertEqual(self.runner.flaky, [])

    def test_a_plain_test_runs_again_once_and_a_timeout_is_not_rerun(self):
        count = os.path.join(self.dir, "count")
        once = self.script("once", f"echo x >>{count}; [ $(wc -l <{count}) -gt 1 ]")
        slow = self.script("slow", "sleep 300")
        jobs = [Job("once", [once], self.dir, {}, 60, 1),
                Job("slow", [slow], self.dir, {}, 1, 1)]
        self.runner.run(jobs)
        self.assertEqual([name for name, _, _ in self.runner.flaky], ["once"])
        self.assertEqual(len(self.runner.faults), 1)
        self.assertIn("slow hung", self.runner.faults[0][0])


    # Evidence that has to reach the run.

    def test_everything_a_test_wrote_is_judged_whatever_it_does_to_its_descriptors(self):
        # Reopening /dev/stderr or /dev/stdout would truncate a log file handed to the test.
        erases = self.script("erases", 'echo "a.c:3:5: runtime error: signed integer overflow"\n'
                             "echo done >/dev/stderr\n")
        defeats = self.script("defeats", "echo ERROR here; echo done >/dev/stdout\n")
        rules = Rules()
        rules.add({"FAIL_REGULAR_EXPRESSION": ["ERROR"]})
        self.runner.run([Job("erases", [erases], self.dir, {}, 60, 1),
                         Job("defeats", [defeats], self.dir, {}, 60, 1, rules=rules)])
        self.assertEqual(sorted(text for text, _, _ in self.runner.faults), [
            "defeats: failed again when run alone (its output matches FAIL_REGULAR_EXPRESSION "
            "'ERROR')", "erases: sanitizer report"])
        with open(os.path.join(self.dir, "test-logs", "erases.log")) as log:
            self.assertEqual(log.read(), "a.c:3:5: runtime error: signed integer overflow\ndone\n")

    # A stand-in daemon with a sanitizer's exit-time check: on SIGTERM it takes a moment to stop,
    # then reports a leak where log_path says.
    LEAKY = r"""
path=${ASAN_OPTIONS##*log_path=}; path=${path%%:*}
trap 'sleep 0.3; echo "==$$==ERROR: LeakSanitizer: detected memory leaks" >"$path.$$"; exit 0' TERM
echo $$ >"$1"
while :; do sleep 0.05; done
"""

    def test_what_a_test_leaves_running_gets_sigterm_then_sigkill_and_its_reports_count(self):
        reports = self.reports_folder()
        leaky = self.script("leaky", self.LEAKY)
        pids = {name: os.path.join(self.dir, name + ".pid") for name in ("stopped", "left")}
        workers = os.path.join(self.dir, "workers")
        wait = 'while [ ! -s "$1" ]; do sleep 0.01; done\n'
        # Stops its daemon but does not wait for it; leaves its daemon running; leaves a process
        # that starts a worker every 50 ms in a session of its own, each ignoring SIGTERM.
        stopped = f"setsid {leaky} $1 &\n{wait}kill -TERM $(cat $1)\n"
        left = f"setsid {leaky} $1 &\n{wait}"
        worker = self.script("worker", f"trap '' TERM\necho $$ >>{workers}\nexec sleep 300\n")
        master = self.script("master", f"while :; do setsid {worker} & sleep 0.05; done\n")
        forks = (f"setsid {master} &\nfor i in $(seq 600); do "
                 f"[ $(cat {workers} 2>/dev/null | wc -l) -ge 5 ] && break; sleep 0.05; done\n")
        runner = Runner(self.dir, 4, reports, grace=3)
        runner.run([Job(name, [self.script(name, text), pids.get(name, "")], self.dir, {}, 60, 1)
                    for name, text in (("stopped", stopped), ("left", left), ("forks", forks))])
        faults = {text.split(":")[0]: text for text, _, _ in runner.faults}
        self.assertEqual(faults["stopped"], "stopped: sanitizer report")
        self.assertEqual(faults["left"], "left: sanitizer report")
        self.assertRegex(faults["forks"], r"^forks: left \d+ processes running, which the run")
        self.assertEqual(sorted(faults), ["forks", "left", "stopped"])
        for marker in pids.values():
            self.assert_ended(marker)
        with open(workers) as f:
            started = [int(line) for line in f]
        self.assertGreaterEqual(len(started), 5)
        self.assertEqual([pid for pid in started if os.path.exists(f"/proc/{pid}")], [])

    def test_gtest_variables_of_the_run_change_no_verdict(self):
        # GTEST_PRINT_TIME=0 hides a failure after the last test (a static destructor's) and the
        # end of each test; GTEST_BRIEF=1 every line of a test that passes; GTEST_FILTER selects.
        after = 'echo "d.cpp:9: Failure"; echo "a static destructor failed"; exit 0'
        folder = os.path.join(self.dir, "build")
        programs = {"destructor": self.fake_gtest("destructor", ["A.a"], after=after),
                    "slow": self.fake_gtest("slow", ["A.a", "A.b", "A.c"], pause=1),
                    "filtered": self.fake_gtest("filtered", ["A.a"])}
        env = dict(os.environ, GTEST_PRINT_TIME="0", GTEST_BRIEF="1", GTEST_FILTER="X.*",
                   GTEST_COLOR="yes")
        run = self.ctest(folder, [(f"{name}.{t}", f"{path} --gtest_filter={t}", "TIMEOUT 2")
                                  for name, path in programs.items()
                                  for t in (("A.a", "A.b", "A.c") if name == "slow" else ("A.a",))],
                         env=env)
        faults = self.faults(run)
        self.assertEqual(len(faults), 1, run.stdout)
        self.assertIn("failed outside any test", faults[0])
        self.assertIn("2 programs and tests passed", run.stdout)

    # What the run must never destroy, and what ends it.

    def test_a_link_at_the_runs_own_paths_is_replaced_never_written_through(self):
        # A test leaves a link at one of the run's paths (its costs, its log, the logs' folder); the
        # run then writes there at its end or in the next run. The reports folder is given as a
        # link.
        cases = {"costs": ("test-costs.json", "file"), "log": ("test-logs/linker.log", "file"),
                 "logs": ("test-logs", "folder"), "reports": (None, "folder")}
        targets, runs = {}, {}
        for case, (path, kind) in cases.items():
            folder = os.path.join(self.dir, case)
            target = os.path.join(folder, "target")
            if kind == "file":
                os.makedirs(folder)
                with open(target, "w") as f:
                    f.write("not the run's\n")
            else:
                os.makedirs(target)
            targets[case] = target
            build = os.path.join(folder, "build")
            os.makedirs(build)
            link = f"rm -rf {build}/{path}; ln -s {target} {build}/{path}" if path else "true"
            with open(os.path.join(build, "CTestTestfile.cmake"), "w") as f:
                f.write(f'add_test(linker /bin/sh -c "echo output; {link}")\n')
            reports = os.path.join(folder, "reports")
            if not path:
                os.symlink(target, reports)
            runs[case] = (build, reports)

        def contents(target):
            if os.path.isdir(target):
                return sorted(os.listdir(target))
            with open(target) as f:
                return f.read()
        for _ in range(2):
            started = {case: subprocess.Popen(
                [sys.executable, RUN_TESTS, build, "--reports", reports], text=True,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                for case, (build, reports) in runs.items()}
            for case, run in started.items():
                output = run.communicate(timeout=120)[0]
                self.assertEqual(run.returncode, 0, f"{case}: {output}")
                self.assertEqual(contents(targets[case]),
                                 "not the run's\n" if cases[case][1] == "file" else [], case)
        # The run's own paths hold what it wrote.
        with open(os.path.join(runs["costs"][0], "test-costs.json")) as f:
            self.assertIn('"linker"', f.read())
        self.assertTrue(os.path.isfile(os.path.join(runs["reports"][1], ".run-tests-reports")))

    def test_the_run_takes_only_a_reports_folder_of_its_own_and_deletes_only_what_it_made(self):
        # A test that leaves a named pipe and a folder in its reports folder.
        build = os.path.join(self.dir, "build")
        run = self.ctest(build, [
            ("pipe", 'path=\\${ASAN_OPTIONS##*log_path=}; mkfifo $path.fifo; mkdir $path.dir', ""),
        ], "--reports", build)
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("holds what run-tests did not make (CTestTestfile.cmake", run.stdout)
        self.assertTrue(os.path.exists(os.path.join(build, "CTestTestfile.cmake")))
        reports = os.path.join(self.dir, "reports")
        for _ in range(2):
            run = self.run_tests(build, "--reports", reports)
            self.assertEqual(run.returncode, 0, run.stdout)
            self.assertEqual(sorted(os.listdir(reports)), [".run-tests-reports", "pipe"])
            self.assertEqual(sorted(os.listdir(os.path.join(reports, "pipe"))),
                             ["report.dir", "report.fifo"])
        with open(os.path.join(reports, "mine"), "w") as f:
            f.write("not the run's\n")
        run = self.run_tests(build, "--reports", reports)
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("did not make (mine)", run.stdout)
        self.assertEqual(sorted(os.listdir(reports)), [".run-tests-reports", "mine", "pipe"])

    def test_a_signal_ends_the_run_and_everything_its_tests_started(self):
        runs = {}
        for number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            folder = os.path.join(self.dir, f"build{number}")
            os.makedirs(folder)
            test = self.script(f"long{number}", f"setsid sleep 300 & echo $! >{folder}/daemon\n"
                               f"echo $$ >{folder}/main\nsleep 300\n")
            with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
                f.write(f"add_test(long {test})\n")
            runs[number] = (folder, subprocess.Popen(
                [sys.executable, os.path.join(HERE, "run-tests"), folder], text=True,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
        for number, (folder, run) in runs.items():
            self.wait_for(os.path.join(folder, "main"))
            run.send_signal(number)
        for number, (folder, run) in runs.items():
            output = run.communicate(timeout=60)[0]
            self.assertEqual(run.returncode, 128 + number, output)
            self.assertIn(f"stopped by signal {number} while long ran", output)
            self.assert_ended(os.path.join(folder, "main"))
            self.assert_ended(os.path.join(folder, "daemon"))

    def test_a_reports_path_with_separators_reaches_the_sanitizers(self):
        # A real sanitized program, and the unit's suffix for its own reports (scripts/unit).
        source = os.path.join(self.dir, "leak.c")
        with open(source, "w") as f:
            f.write("#include <stdlib.h>\nint main(void) { return malloc(7) == 0; }\n")
        program = os.path.join(self.dir, "leak")
        subprocess.run(["cc", "-fsanitize=address", "-o", program, source], check=True)
        reports = os.path.join(self.dir, "re ports:a,b")
        root = os.path.join(self.dir, "check out")
        os.makedirs(os.path.join(root, "cmake"))
        open(os.path.join(root, "cmake", "lsan.supp"), "w").close()
        lsan = subprocess.run(["sh", "-c", '. "$0/sanitizer-env"; printf %s "$LSAN_OPTIONS"', HERE],
                              env={"root": root}, capture_output=True, text=True, check=True)
        runner = Runner(self.dir, 2, reports)
        runner.run([Job("leak", [program], self.dir, {"LSAN_OPTIONS": lsan.stdout}, 60, 1)])
        self.assertEqual([text for text, _, _ in runner.faults], ["leak: sanitizer report"])
        self.assertIn(os.path.join(reports, "leak", "report."), runner.faults[0][2])
        self.assertIn("ERROR: LeakSanitizer: detected memory leaks", runner.faults[0][2])
        options = reports_module.with_log_path("detect_leaks=1", os.path.join(reports, "report"))
        unit = subprocess.run(["sh", "-c", '. "$0/sanitizer-env"; ASAN_OPTIONS=$1; '
                               'tarn_reports_of_run unit7; printf %s "$ASAN_OPTIONS"', HERE,
                               options], capture_output=True, text=True, check=True)
        self.assertEqual(unit.stdout, options[:-1] + ".unit7'")
        with self.assertRaises(reports_module.Refused):
            Runner(self.dir, 2, os.path.join(self.dir, "both'\""))

    # What CTest would run and judge, or a refusal.

    def test_a_program_runs_exactly_the_selected_tests_with_their_own_arguments(self):
        record = os.path.join(self.dir, "args")
        tests = ["A.a", "A.b", "A.c", "W.x", "W.y", "I/P.positive/0", "I/P.positive/1",
                 "I/P.negative/0", "L.b"]
        program = self.fake_gtest("program", tests, fails=["A.c", "I/P.negative/0", "L.b"],
                                  record=record)
        discovered = f"{program} --gtest_filter=%s --gtest_also_run_disabled_tests"
        run = self.ctest(os.path.join(self.dir, "build"), [
            ("A.a", discovered % "A.a", "LABELS one"),
            ("A.a.strict", discovered % "A.a" + " --mode=strict", ""),
            ("A.b", discovered % "A.b", ""),
            ("A.c", discovered % "A.c", "DISABLED TRUE"),
            ("W", f"{program} --gtest_filter=W.*", ""),
            ("P.positive", f"{program} --gtest_filter=*/P.positive/*", ""),
            ("P.negative", f"{program} --gtest_filter=*/P.negative/*", ""),
            ("L.b", discovered % "L.b", "LABELS two"),
            ("emulated", f"/usr/bin/env EMULATED=1 {program} --gtest_filter=A.b", ""),
            ("n" * 250, "exit 0", ""),
        ], "--exclude", "negative|L[.]b")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("5 programs and tests passed (9 test cases)", run.stdout)
        with open(record) as f:
            runs = sorted(" ".join(w for w in line.split() if not w.startswith("--gtest_")
                                   or w.startswith(("--gtest_filter", "--gtest_also")))
                          for line in f)
        self.assertEqual(runs, ["--gtest_also_run_disabled_tests --gtest_filter=A.a:A.b",
                                "--gtest_also_run_disabled_tests --mode=strict --gtest_filter=A.a",
                                "--gtest_filter=A.b",
                                "--gtest_filter=W.*:*/P.positive/*"])
        run = self.run_tests(os.path.join(self.dir, "build"), "--labels", "one")
        self.assertEqual(run.returncode, 0, run.stdout)
        with open(record) as f:
            self.assertIn("--gtest_filter=A.a ", f.read().splitlines()[-1] + " ")

    def test_a_plain_test_is_judged_by_cmake_s_rules(self):
        run = self.ctest(os.path.join(self.dir, "build"), [
            # CMake's . crosses lines; x{2} is literal there.
            ("traceback", "printf 'Traceback (most recent call last):\\n  x\\nValueError: y\\n'",
             'FAIL_REGULAR_EXPRESSION "Traceback.*Error"'),
            ("braces", "echo x{2}", 'PASS_REGULAR_EXPRESSION "x{2}"'),
            ("doubled", "echo xx", 'PASS_REGULAR_EXPRESSION "x{2}"'),
            ("no-limit", "sleep 0.5", "TIMEOUT 0"),
            ("will-fail-66", "exit 66", "WILL_FAIL TRUE"),
            ("unset", 'test -z \\${UNSET_ME+set} && test $OTHER = 1',
             'ENVIRONMENT "UNSET_ME;OTHER=1"'),
        ], env=dict(os.environ, UNSET_ME="1"))
        self.assertEqual(self.faults(run), [
            "doubled: failed again when run alone (no PASS_REGULAR_EXPRESSION matches its output)",
            "traceback: failed again when run alone (its output matches FAIL_REGULAR_EXPRESSION "
            "'Traceback.*Error')"], run.stdout)
        self.assertIn("4 programs and tests passed", run.stdout)

    def test_what_the_run_cannot_judge_as_ctest_does_fails_the_collection_by_name(self):
        program = self.fake_gtest("program", ["A.a", "A.b", "A.c"])
        run = self.ctest(os.path.join(self.dir, "build"), [
            ("negative", f"{program} --gtest_filter=A.*-A.c", ""),
            ("variable", f"{program} --gtest_filter=A.b", "ENVIRONMENT GTEST_BRIEF=1"),
            ("repeat", f"{program} --gtest_filter=A.a --gtest_repeat=2", ""),
            ("pattern", "exit 0", 'PASS_REGULAR_EXPRESSION "a**"'),
            ("nameless", "exit 0", 'ENVIRONMENT "=x"'),
        ])
        self.assertEqual(run.returncode, 1, run.stdout)
        for fault in ("negative: --gtest_filter=A.*-A.c: an empty or negative filter",
                      "variable: ENVIRONMENT sets GTEST_BRIEF: the run clears every GTEST_",
                      "repeat: argument --gtest_repeat=2: the run takes no GoogleTest option",
                      "pattern: PASS_REGULAR_EXPRESSION 'a**' is no regular expression",
                      "nameless: ENVIRONMENT entry '=x' names no variable"):
            self.assertIn(f"run-tests: FAULT {fault}", run.stdout)
        self.assertIn("the collection failed (5 faults); nothing ran", run.stdout)
        # A listing ctest itself cannot make.
        broken = os.path.join(self.dir, "broken")
        os.makedirs(broken)
        with open(os.path.join(broken, "CTestTestfile.cmake"), "w") as f:
            f.write("add_test(unclosed /bin/true\n")
        run = self.run_tests(broken)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("run-tests: FAULT ctest could not list the tests (status ", run.stdout)
        self.assertNotIn("Traceback", run.stdout + run.stderr)

    # Real programs: a GoogleTest program and the sanitized helper it starts.

    def program(self, name, tests, env=None, timeout=60.0):
        """A job of the fixture GoogleTest program with the given tests."""
        built = fixtures()
        env = dict(env or {}, RUN_TESTS_FIXTURE_HELPER=os.path.join(built, "helper"))
        return Job(name, [os.path.join(built, "program")], self.dir, env, timeout, 1,
                   tests={t: timeout for t in tests})

    # Two runs at once.

    def test_a_second_run_in_a_build_or_reports_folder_waits_until_the_first_has_ended(self):
        # The first run's test leaves a sanitizer report, then waits; a second run in its build
        # (with reports of its own), or with its reports folder (in another build), must leave the
        # first's log, reports and verdict alone.
        built = fixtures()
        go = os.path.join(self.dir, "go")

        def build(name):
            folder = os.path.join(self.dir, name)
            if not os.path.isdir(folder):
                os.makedirs(folder)
                with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
                    f.write(f"add_test(Fixture.ReportsThenWaits {built}/program "
                            "--gtest_filter=Fixture.ReportsThenWaits)\n"
                            "set_tests_properties(Fixture.ReportsThenWaits PROPERTIES ENVIRONMENT "
                            f"\"RUN_TESTS_FIXTURE_HELPER={built}/helper;FIXTURE_MAIN={folder}/main;"
                            f"FIXTURE_GO={go}\")\n")
            return folder

        def reports(name):
            return os.path.join(self.dir, name)

        cases = {"build": (("one", "r1"), ("one", "r2"), "the build"),
                 "reports": (("two", "r3"), ("three", "r3"), "the reports folder")}
        runs = {}
        for case, (first, second, what) in cases.items():
            runs[case] = [Background(self, build(first[0]), "--reports", reports(first[1]))]
            self.wait_for(os.path.join(self.dir, first[0], "main"))
            runs[case].append(Background(self, build(second[0]), "--reports", reports(second[1])))
            waits = f"another run uses {what} "
            self.assertTrue(runs[case][1].said(waits), f"{case}: {runs[case][1].lines}")
        with open(go, "w"):
            pass
        for case, pair in runs.items():
            for run in pair:
                status, output = run.finish()
                self.assertEqual(status, 1, output)
                faults = [line for line in output.splitlines()
                          if line.startswith("run-tests: FAULT ") and not line.endswith(":")]
                self.assertEqual(len(set(faults)), 1, output)
                self.assertTrue(faults[0].endswith(
                    "sanitizer report while Fixture.ReportsThenWaits ran"), output)
                self.assertIn("runtime error: signed integer overflow", output)

    # Stand-ins in a checkout: scripts/build notes its start and end in the checkout's events and
    # makes a CTest folder of one test, which notes its start and end there and between them waits
    # for the file HOLD names (when set); stress waits while the checkout is there.
    STAND_INS = {
        "scripts/setup": "#!/bin/sh\n",
        "scripts/build": r"""#!/bin/sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/$1"
mkdir -p "$dir"
echo "$TAG build $1" >>"$root/events"
printf 'add_test(t %s %s)\nset_tests_properties(t PROPERTIES LABELS t)\n' "$root/stand-in" "$1" \
    >"$dir/CTestTestfile.cmake"
echo t >"$dir/tsan-labels.txt"
echo "$TAG built $1" >>"$root/events"
""",
        "stand-in": r"""#!/bin/sh
echo "$TAG run $1" >>"$(dirname "$0")/events"
while [ -n "${HOLD:-}" ] && [ ! -e "$HOLD" ]; do sleep 0.01; done
echo "$TAG ran $1" >>"$(dirname "$0")/events"
""",
        "bin/stress": '#!/bin/sh\nwhile [ -d "$(dirname "$0")" ]; do sleep 0.1; done\n',
    }

    def checkout(self, name):
        """A source tree with the real scripts that build and run and the real runner, and the
        stand-ins above."""
        root = os.path.join(self.dir, name)
        scripts = os.path.join(root, "scripts")
        os.makedirs(scripts)
        for script in ("test", "loadtest"):
            shutil.copy(os.path.join(HERE, script), scripts)
        for part in ("run-tests", "testrun", "sanitizer-env"):
            os.symlink(os.path.join(HERE, part), os.path.join(scripts, part))
        os.makedirs(os.path.join(root, "bin"))
        for path, text in self.STAND_INS.items():
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
            os.chmod(os.path.join(root, path), 0o755)
        return root

    def test_a_second_invocation_of_a_script_waits_before_it_builds_until_the_first_has_ended(self):
        # The first one's test holds until the second one waits (or, wrongly, builds under it);
        # then the second builds and runs in each build folder only once the first has ended
        # there, the ThreadSanitizer stage and all runs included, also when the first is killed
        # (what it started in the background, its stress, is no reason to wait), and also when
        # the first is a run of the runner alone. Links at the scripts' own logs are replaced,
        # never written through.
        rows = (("test", ["test"], ["test"], False, ("test", "tsan")),
                ("loadtest", ["loadtest", "2"], ["loadtest", "2"], True, ("test",)),
                ("tsan-run", None, ["test"], False, ("tsan",)))
        for name, first_command, second_command, killed, flavours in rows:
            root = self.checkout(name)
            events, go = os.path.join(root, "events"), os.path.join(root, "go")
            target = os.path.join(root, "target")
            with open(target, "w") as f:
                f.write("not the script's\n")
            os.makedirs(os.path.join(root, "build", "test"))
            for log in ("build/tsan-build.log", "build/test/loadtest-1.log"):
                os.symlink(target, os.path.join(root, log))
            env = dict(os.environ, PATH=os.path.join(root, "bin") + ":" + os.environ["PATH"],
                       TARN_LOAD_CPUS="0")
            if first_command is None:
                subprocess.run([os.path.join(root, "scripts", "build"), "tsan"], check=True,
                               env=dict(env, TAG="A"))
                first = Background(self, os.path.join(root, "build", "tsan"),
                                   env=dict(env, TAG="A", HOLD=go))
            else:
                first = Background(self, None, env=dict(env, TAG="A", HOLD=go),
                                   command=[os.path.join(root, "scripts", first_command[0]),
                                            *first_command[1:]])

            def noted(text):
                with open(events) as f:
                    return text in f.read().splitlines()
            self.wait_until(lambda: os.path.exists(events) and noted(f"A run {flavours[0]}"))
            second = Background(self, None, env=dict(env, TAG="B"),
                                command=[os.path.join(root, "scripts", second_command[0]),
                                         *second_command[1:]])
            self.wait_until(lambda: second.said("another run uses the build", 0) or
                            noted(f"B build {flavours[-1]}"))
            if killed:
                first.process.kill()
            with open(go, "w"):
                pass
            for run in (first, second)[killed:]:
                status, output = run.finish()
                self.assertEqual(status, 0, f"{name}: {output}")
            with open(events) as f:
                lines = f.read().splitlines()
            for flavour in flavours:
                tags = [line.split()[0] for line in lines if line.split()[2] == flavour]
                self.assertEqual(tags, sorted(tags), f"{name} in build/{flavour}: {lines}")
                self.assertEqual(set(tags), {"A", "B"}, lines)
            with open(target) as f:
                self.assertEqual(f.read(), "not the script's\n", name)

    def wait_until(self, condition):
        deadline = time.monotonic() + 60
        while not condition():
            if time.monotonic() > deadline:
                self.fail("the condition never held")
            time.sleep(0.01)

    def test_a_run_killed_while_another_waits_for_its_build_lets_that_one_run(self):
        folder = os.path.join(self.dir, "build")
        main = os.path.join(self.dir, "main")
        # The first run's test waits; the second's ends at once.
        test = self.script("first", f"[ -e {main} ] && exit 0\necho $$ >{main}.tmp\n"
                           f"mv {main}.tmp {main}\nexec sleep 300\n")
        os.makedirs(folder)
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
            f.write(f"add_test(first {test})\n")
        first = Background(self, folder)
        self.wait_for(main)
        second = Background(self, folder)
        self.assertTrue(second.said("another run uses the build "), second.lines)
        first.process.kill()
        status, output = second.finish()
        self.assertEqual(status, 0, output)
        self.assertIn("1 programs and tests passed", output)
        self.assert_ended(main)

    def test_a_killed_run_leaves_no_test_running(self):
        # SIGKILL gives the run no moment to end anything: its tests' guardians do, also one its
        # test stopped (as a test that stops its process group, or its parent, would).
        folder = os.path.join(self.dir, "build")
        os.makedirs(folder)
        built = fixtures()
        pids = {name: os.path.join(self.dir, name) for name in
                ("main", "daemon", "unmarked", "program", "program-daemon", "stops", "stops-daemon")}
        stops = self.script("stops", f"setsid sleep 300 & echo $! >{pids['stops-daemon']}.tmp\n"
                            f"mv {pids['stops-daemon']}.tmp {pids['stops-daemon']}\n"
                            f"echo $$ >{pids['stops']}.tmp; mv {pids['stops']}.tmp {pids['stops']}\n"
                            "kill -STOP 0\n")
        plain = self.script("plain", f"setsid sleep 300 & echo $! >{pids['daemon']}.tmp\n"
                            f"mv {pids['daemon']}.tmp {pids['daemon']}\n"
                            f"env -i setsid sleep 300 & echo $! >{pids['unmarked']}.tmp\n"
                            f"mv {pids['unmarked']}.tmp {pids['unmarked']}\n"
                            f"echo $$ >{pids['main']}.tmp; mv {pids['main']}.tmp {pids['main']}\n"
                            "sleep 300\n")
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
            f.write(f"add_test(plain {plain})\nadd_test(stops {stops})\n"
                    f"add_test(Fixture.Waits {built}/program --gtest_filter=Fixture.Waits)\n"
                    f"set_tests_properties(Fixture.Waits PROPERTIES ENVIRONMENT "
                    f"\"RUN_TESTS_FIXTURE_HELPER={built}/helper;FIXTURE_MAIN={pids['program']};"
                    f"FIXTURE_DAEMON={pids['program-daemon']}\")\n")
        run = subprocess.Popen([sys.executable, os.path.join(HERE, "run-tests"), folder],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for path in pids.values():
            self.wait_for(path)
        self.wait_until_stopped(self.pid_in(pids["stops"]))
        # The run cannot continue what is stopped as it dies.
        run.send_signal(signal.SIGSTOP)
        guardian = processes.process_table()[self.pid_in(pids["program"])].parent
        os.kill(guardian, signal.SIGSTOP)
        self.wait_until_stopped(guardian)
        run.kill()
        run.wait()
        for path in pids.values():
            self.assert_ended(path, 20)

    @staticmethod
    def pid_in(path):
        with open(path) as f:
            return int(f.read())

    def wait_until_stopped(self, pid):
        deadline = time.monotonic() + 60
        while processes.process_table()[pid].state != "T":
            if time.monotonic() > deadline:
                self.fail(f"process {pid} never stopped")
            time.sleep(0.01)

    def test_a_test_that_signals_its_group_or_stops_its_parent_is_judged_by_its_own_end(self):
        # SIGUSR1 would end the guardian; a guardian stopped would not see its test end. Each
        # guardian is stopped before it reports its test's start too.
        cases = {"signals-its-group": "trap 'echo caught' USR1\nkill -USR1 0\n",
                 "stops-its-parent": "kill -STOP $PPID\nsleep 2\n"}
        runner = StoppingRunner(self.dir, 4, None)
        runner.run([Job(name, [self.script(name, text)], self.dir, {}, 30, 1)
                    for name, text in cases.items()])
        self.assertEqual(runner.faults, [])
        self.assertEqual(runner.passed, 2)

    def test_a_guardian_whose_run_stopped_reading_ends_what_its_test_left(self):
        # The run is gone when the test ends (its status pipe has no reader): the guardian cannot
        # report what is left, so it ends it instead of leaving it to whoever is above.
        daemon = os.path.join(self.dir, "daemon")
        test = self.script("leaves", f"setsid sleep 300 & echo $! >{daemon}.tmp\n"
                           f"mv {daemon}.tmp {daemon}\nsleep 0.2\n")
        life_r, life_w = os.pipe()
        status_r, status_w = os.pipe()
        guardian = subprocess.Popen([sys.executable, os.path.join(HERE, "testrun", "guardian.py"),
                                     str(life_r), str(status_w), "--", test],
                                    pass_fds=(life_r, status_w), stderr=subprocess.DEVNULL)
        os.close(life_r)
        os.close(status_w)
        self.assertTrue(os.read(status_r, 100).startswith(b"main "))
        os.close(status_r)
        self.wait_for(daemon)
        try:
            guardian.wait(timeout=60)
        finally:
            os.close(life_w)
        self.assert_ended(daemon, 20)

    def test_output_beyond_the_log_limit_ends_the_test_as_a_fault_and_is_cut(self):
        limit = 1 << 20
        runner = Runner(self.dir, 4, None, log_limit=limit)
        jobs = [self.program("floods", ["Fixture.Floods"], timeout=120),
                Job("endless", [self.script("endless", "exec cat /dev/zero")], self.dir, {}, 120, 1)]
        began = time.monotonic()
        runner.run(jobs)
        self.assertLess(time.monotonic() - began, 60)
        faults = {text.split(" (seed")[0].split(":")[0]: (text, log, output)
                  for text, log, output in runner.faults}
        self.assertEqual(sorted(faults), ["endless", "floods"], runner.faults)
        for text, log, output in faults.values():
            self.assertIn("wrote more output than its log takes", text)
            self.assertLessEqual(os.path.getsize(log), limit + 200)
            with open(log, "rb") as f:
                f.seek(limit)
                self.assertIn(b"[run-tests: the output is cut here", f.read())
            # The excerpt of one endless line is cut too.
            self.assertLess(len(output), 40 << 10)

    def test_a_test_that_replaces_the_sanitizer_options_keeps_its_programs_reports(self):
        reports = self.reports_folder()
        runner = Runner(self.dir, 4, reports)
        runner.run([self.program("replaced", ["Fixture.HelperUndefined"],
                                 env={"UBSAN_OPTIONS": "print_stacktrace=1"})])
        self.assertEqual([text.split(" (seed")[0] for text, _, _ in runner.faults], ["replaced"])
        self.assertIn("sanitizer report while Fixture.HelperUndefined ran", runner.faults[0][0])
        self.assertIn("runtime error: signed integer overflow", runner.faults[0][2])

    def test_an_orphan_without_the_runs_mark_is_its_tests_fault(self):
        # Each leaves a daemon without the mark in a session of its own, which has ended by the time
        # the run looks at its test (as on a loaded machine), while another test still runs.
        marker = os.path.join(self.dir, "daemon")
        leaves = self.script("leaves", f"env -i setsid sleep 300 & echo $! >{marker}; exit 0")
        runner = LateRunner(self.dir, 4, None)
        runner.daemons = {"leaves": marker, "program": marker + ".program"}
        runner.run([Job("leaves", [leaves], self.dir, {}, 60, 1),
                    self.program("program", ["Fixture.LeavesUnmarked"],
                                 env={"FIXTURE_DAEMON": marker + ".program"}),
                    Job("later", [self.script("later", "sleep 6")], self.dir, {}, 60, 1)])
        faults = sorted((text.split(":")[0].split(" (seed")[0], "left 1 processes running" in text)
                        for text, _, _ in runner.faults)
        self.assertEqual(faults, [("leaves", True), ("program", True)], runner.faults)
        self.assertEqual(runner.passed, 1)
        self.assertEqual(sorted(runner.daemons), [])

    def test_a_folder_that_is_no_build_or_selects_nothing_gets_nothing_written(self):
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        run = self.run_tests(empty, "--reports", os.path.join(empty, "reports"))
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("FAULT no test selected", run.stdout)
        self.assertEqual(os.listdir(empty), [])
        build = os.path.join(self.dir, "build")
        run = self.ctest(build, [("one", "exit 0", "LABELS a")], "--labels", "b")
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("FAULT no test selected", run.stdout)
        self.assertEqual(sorted(n for n in os.listdir(build) if n != "Testing"),
                         ["CTestTestfile.cmake"])

    def test_names_select_as_ctest_r_and_e_do(self):
        record = os.path.join(self.dir, "ran")
        tests = [(name, f"echo {name} >>{record}", "") for name in ("alpha", "alphabet", "beta")]
        run = self.ctest(os.path.join(self.dir, "build"), tests, "-R", "^alpha", "-E", "bet")
        self.assertEqual(run.returncode, 0, run.stdout)
        with open(record) as f:
            self.assertEqual(f.read().split(), ["alpha"])
        # An expression CTest cannot read selects nothing: named as such, and nothing runs.
        for option, expression in (("--names", "("), ("--labels", "a**"), ("--exclude", "[")):
            with self.subTest(option):
                run = self.run_tests(os.path.join(self.dir, "build"), option, expression)
                self.assertEqual(run.returncode, 1, run.stdout)
                faults = self.faults(run)
                self.assertEqual(len(faults), 1, run.stdout)
                self.assertTrue(faults[0].startswith(
                    f"{option} {expression!r} is no regular expression CMake reads: "), run.stdout)
                self.assertIn("nothing ran", run.stdout)


class Background:
    """run-tests (or the command given) in a process of its own, its output read as it comes."""

    def __init__(self, test, folder, *args, command=None, env=None):
        self.process = subprocess.Popen(command or [sys.executable, RUN_TESTS, folder, *args],
                                        text=True, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        test.addCleanup(self.stop)
        self.lines = []
        self.closed = False
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()
        with self.changed:
            self.closed = True
            self.changed.notify_all()

    def said(self, text, timeout=60):
        """Whether a line of its output holds text, waiting for it at most timeout seconds."""
        def found():
            return any(text in line for line in self.lines)
        with self.changed:
            self.changed.wait_for(lambda: self.closed or found(), timeout)
            return found()

    def finish(self, timeout=120):
        """Its exit status and output, once it has ended."""
        self.process.wait(timeout)
        self.reader.join()
        return self.process.returncode, "".join(self.lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.reader.join()
        self.process.stdout.close()


class StoppingRunner(Runner):
    """A run whose tests stop their guardians before these report their start (SIGSTOP to its
    parent, as the first thing a test does)."""

    def await_main(self, attempt, program):
        os.kill(attempt.process.pid, signal.SIGSTOP)
        super().await_main(attempt, program)


class LateRunner(Runner):
    """A run that reads the process table after a test's end only once the daemon the test left
    (its pid in the file daemons names for the test) has ended: as a run on a loaded machine can
    look late."""

    def read_table(self, now):
        for attempt in self.running:
            path = self.daemons.get(attempt.job.name)
            if path is None or attempt.returncode is None:
                continue
            del self.daemons[attempt.job.name]
            with open(path) as f:
                pid = int(f.read())
            os.kill(pid, signal.SIGKILL)
            # Gone once its guardian, a subreaper, has reaped it.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.01)
        super().read_table(now)


# The longest first, so that they do not end the run alone.
LONGEST = ("test_tests_that_wait_share_a_slot_and_busy_ones_do_not",
           "test_a_second_invocation_of_a_script_waits_before_it_builds_until_the_first_has_ended")
SIDE_BY_SIDE = 6


def run_side_by_side():
    """Runs each test in a process of its own, several at a time (they mostly wait on their stand-
    ins); each test's own unittest result is its verdict."""
    names = unittest.TestLoader().getTestCaseNames(RunTestsTest)
    names.sort(key=lambda name: name not in LONGEST)
    began = time.monotonic()
    running, failed = {}, []
    with tempfile.TemporaryDirectory(prefix="run-tests-test.") as logs:
        built = os.path.join(logs, "fixtures")
        os.makedirs(built)
        build_fixtures(built)
        os.environ["RUN_TESTS_TEST_FIXTURES"] = built
        while names or running:
            while names and len(running) < SIDE_BY_SIDE:
                name = names.pop(0)
                log = open(os.path.join(logs, name), "w+")
                running[name] = (subprocess.Popen([sys.executable, __file__, f"RunTestsTest.{name}"],
                                                  stdout=log, stderr=subprocess.STDOUT), log,
                                 time.monotonic())
            done = [name for name, (test, _, _) in running.items() if test.poll() is not None]
            if not done:
                time.sleep(0.05)
            for name in done:
                test, log, started = running.pop(name)
                log.seek(0)
                output = log.read()
                log.close()
                print(f"{'ok' if test.returncode == 0 else 'FAILED'}: {name} "
                      f"({time.monotonic() - started:.1f} s)", flush=True)
                if test.returncode != 0:
                    failed.append(name)
                    print(output, flush=True)
    print(f"{len(failed)} of the tests failed, in {time.monotonic() - began:.0f} s: "
          f"{', '.join(failed) or 'none'}")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) > 1:
        # Orphans of the stand-ins come back here, as they do to the real run.
        processes.set_subreaper()
        unittest.main(argv=sys.argv)
    else:
        sys.exit(run_side_by_side())
