#!/usr/bin/env python3
"""Tests of scripts/run-tests with stand-in test programs (shell scripts that print what a
GoogleTest program prints and write its JSON report): a rerun is named; a sanitizer report, a
crash, a skip or a missing result is a fault and never runs again; a hung program ends with what it
started, also outside its session, and tests share the processors by the processor time they used."""
import importlib.machinery
import subprocess
import importlib.util
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("run_tests", os.path.join(HERE, "run-tests"))
module_info = importlib.util.spec_from_loader("run_tests", loader)
run_tests = importlib.util.module_from_spec(module_info)
loader.exec_module(run_tests)


class RunTestsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="run-tests-test.")
        self.runner = run_tests.Runner(self.dir, 4, None)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def script(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + text)
        os.chmod(path, 0o755)
        return path

    # What the stand-ins share: "report A.a=OK A.b=FAILED ..." writes GoogleTest's JSON report where
    # --gtest_output asks for it.
    PRELUDE = r"""
out=""
for a in "$@"; do case "$a" in --gtest_output=json:*) out="${a#--gtest_output=json:}" ;; esac; done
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
        return run_tests.Job(name, [program], self.dir, {}, timeout, 1,
                             tests={t: timeout for t in tests})

    # A program whose test fails in the whole run and passes alone (its filter names it).
    FLAKY = """
case "$*" in
  *--gtest_filter=*) echo "[ RUN      ] A.b"; echo "[       OK ] A.b (1 ms)"
     echo "[==========] 1 test from 1 test suite ran. (1 ms total)"; report A.b=OK; exit 0 ;;
esac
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
        always = always.replace("report A.b=OK; exit 0 ;;", "report A.b=FAILED; exit 1 ;;")
        self.runner.run([self.gtest("broken", always, ["A.a", "A.b"])])
        self.assertEqual(len(self.runner.faults), 1)
        self.assertIn("failed again when run alone", self.runner.faults[0][0])
        self.assertEqual(self.runner.flaky, [])

    def test_faults_are_never_run_again(self):
        # Each program passes when run alone (its filter names the test), so a fault taken for a
        # failure would pass as "only when run again".
        alone = 'case "$*" in *--gtest_filter=*) report A.a=OK A.b=OK; exit 0 ;; esac\n'
        failed = "report A.a=FAILED A.b=OK; exit 1"
        cases = {
            "asan": f'echo "==12==ERROR: AddressSanitizer: heap-use-after-free"; {failed}',
            "ubsan": f'echo "a.cpp:4:7: runtime error: signed integer overflow"; {failed}',
            "lsan": f'echo "==9==ERROR: LeakSanitizer: detected memory leaks"; {failed}',
            "quoted": f'echo \'  Which is: "x==77==ERROR: AddressSanitizer: SEGV"\'; {failed}',
            "prefixed": 'echo "marlend| SUMMARY: UndefinedBehaviorSanitizer: x"; report A.a=OK A.b=OK',
            "tsan-count": 'echo "ThreadSanitizer: reported 2 warnings"; report A.a=OK A.b=OK',
            "tsan": f'echo "WARNING: ThreadSanitizer: data race (pid=4)"; {failed}',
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
        runner = run_tests.Runner(self.dir, 8, None)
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
                runner = run_tests.Runner(self.dir, 4, None)
                runner.run([run_tests.Job(name, [program], self.dir, {}, 60, 1)])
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
        runner = run_tests.Runner(self.dir, 4, reports)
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
        # The writer leaves the test's session at once and the test ends before the runner first
        # records its processes: the report comes a second later, while another test still runs.
        reports = self.reports_folder()
        late = self.script("late", self.LOG_PATH + "setsid sh -c \"sleep 1; echo '==5==ERROR: "
                           "LeakSanitizer: detected memory leaks' >$path.5\" &\n")
        long = self.script("long", "sleep 3")
        runner = run_tests.Runner(self.dir, 4, reports)
        runner.run([run_tests.Job(name, [program], self.dir, {}, 60, 1)
                    for name, program in (("late", late), ("long", long))])
        self.assertEqual([text for text, _, _ in runner.faults],
                         ["late: sanitizer report written after it ended"])
        self.assertIn("LeakSanitizer", runner.faults[0][2])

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
            "start-up": f"sleep 5; set a; {ok}; report A.a=OK",
            "between": f"set a; {ok}; sleep 5; set b; {ok}; report A.a=OK A.b=OK",
            "tear-down": f"set a; {ok}; set b; {ok}; sleep 5; report A.a=OK A.b=OK",
        }
        began = time.monotonic()
        self.runner.run([self.gtest(name, text, ["A.a", "A.b"] if "A.b" in text else ["A.a"],
                                    timeout=2) for name, text in cases.items()])
        self.assertLess(time.monotonic() - began, 4.5)
        self.assertEqual(sorted(text.split(" (seed")[0] for text, _, _ in self.runner.faults),
                         sorted(cases))
        for text, _, _ in self.runner.faults:
            self.assertIn("hung", text)

    # A failure outside any test, as GoogleTest 1.12 prints and reports it; A.b fails in the whole
    # run and passes alone, so that the status would be credited to it.
    OUTSIDE = r"""
case "$*" in *--gtest_filter=A.b*) echo "[ RUN      ] A.b"; echo "[       OK ] A.b (1 ms)"
    report A.b=OK; exit 0 ;; esac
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
        self.runner.run(jobs)
        self.assertEqual(sorted(text.split(" (seed")[0] for text, _, _ in self.runner.faults),
                         sorted(cases))
        self.assertIn("A.b", [text for text, _, _ in self.runner.faults
                              if text.startswith("suppressed")][0])
        self.assertEqual(self.runner.passed, 0)

    def daemon(self, name, marker, text=""):
        """A plain test that starts a daemon outside its session, then does what text says."""
        program = self.script(name, f"setsid sleep 300 & echo $! >{marker}\n" + text)
        return run_tests.Job(name, [program], self.dir, {}, 60, 1)

    def assert_ended(self, marker):
        with open(marker) as f:
            pid = int(f.read())
        for _ in range(50):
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
        # One removes its own reports folder; another's program is missing.
        reports = self.reports_folder()
        marker = os.path.join(self.dir, "daemon.pid")
        runner = run_tests.Runner(self.dir, 4, reports)
        removes = self.LOG_PATH + 'echo gone; rm -r "${path%/*}"; sleep 2'
        missing = os.path.join(self.dir, "missing")
        runner.run([self.daemon("removes", marker, removes),
                    run_tests.Job("missing", [missing], self.dir, {}, 60, 1),
                    run_tests.Job("other", [self.script("other", "sleep 1")], self.dir, {}, 60, 1)])
        self.assertEqual(runner.passed, 1)
        self.assertEqual(sorted(text.split(":")[0] for text, _, _ in runner.faults),
                         ["missing", "removes"])
        text, log, output = [fault for fault in runner.faults if fault[0].startswith("removes")][0]
        self.assertTrue(log.endswith("removes.log"))
        self.assertIn("gone", output)
        self.assert_ended(marker)

    def test_an_error_of_the_runner_ends_every_test_and_the_run_summarises(self):
        marker = os.path.join(self.dir, "daemon.pid")

        def fails(*_):
            raise RuntimeError("the process table is gone")

        self.runner.track = fails
        self.runner.run([self.daemon("runs", marker, "sleep 30")])
        self.assertEqual(len(self.runner.faults), 1)
        text, _, output = self.runner.faults[0]
        self.assertIn("the process table is gone", text + output)
        self.assert_ended(marker)

    def test_tests_whose_names_map_to_one_file_keep_their_own_logs_and_reports(self):
        reports = self.reports_folder()
        text = self.LOG_PATH + ('echo "output of $NAME"; '
                                'echo "==1==ERROR: AddressSanitizer: $NAME" >$path.1; sleep 0.5')
        jobs = [run_tests.Job(name, [self.script("same", text)], self.dir, {"NAME": name}, 60, 1)
                for name in ("c/x", "c_x")]
        runner = run_tests.Runner(self.dir, 4, reports)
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

    def ctest(self, folder, tests):
        """Runs the runner on a CTest folder of tests: (name, command, properties); a command
        without a "--" is a shell's."""
        os.makedirs(folder)
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
            for name, command, props in tests:
                command = command if "--" in command else f'/bin/sh -c "{command}"'
                f.write(f"add_test({name} {command})\n")
                if props:
                    f.write(f"set_tests_properties({name} PROPERTIES {props})\n")
        return subprocess.run([sys.executable, os.path.join(HERE, "run-tests"), folder],
                              capture_output=True, text=True, timeout=60)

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
        job = self.gtest("quick", text, ["A.a", "A.b", "A.c", "A.d"])
        runner = run_tests.Runner(self.dir, 4, reports)
        runner.run([job])
        self.assertEqual(len(runner.faults), 1)
        # Each names its test (and the others that ran since the run's last look, if it did not
        # look in time).
        for t in "abcd":
            self.assertIn(f"A.{t}", job.reports[f"report.{t}"].split(" or "), job.reports)

    def test_selecting_nothing_fails_and_a_plain_test_gets_300_s(self):
        with open(os.path.join(self.dir, "CTestTestfile.cmake"), "w") as f:
            f.write("add_test(plain /bin/true)\nset_tests_properties(plain PROPERTIES LABELS one)\n")
        jobs, _, _ = run_tests.collect(self.dir, None, None)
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

    def test_an_orphan_lives_while_its_test_runs_and_ends_with_its_test_or_the_run(self):
        daemon = os.path.join(self.dir, "daemon.pid")
        orphan = os.path.join(self.dir, "orphan.pid")
        # A child that leaves the test's group and outlives it: it ends when its test ends.
        leaves = f"setsid sleep 300 & echo $! >{daemon}; sleep 1.5"
        # A daemon that leaves at once comes to the run (a subreaper), unknown to any test: it
        # lives while the tests run, and ends with the run.
        stays = f"""
(setsid sleep 300 & echo $! >{orphan})
sleep 3.5
kill -0 $(cat {orphan}) && ! kill -0 $(cat {daemon})
"""
        # A child in the test's own group that outlives it.
        group = os.path.join(self.dir, "group.pid")
        in_group = f"sleep 300 & echo $! >{group}"
        self.runner.run([run_tests.Job(name, [self.script(name, text)], self.dir, {}, 60, 1)
                         for name, text in (("leaves", leaves), ("stays", stays),
                                            ("in-group", in_group))])
        self.assertEqual(self.runner.faults, [])
        self.assertEqual(self.runner.passed, 3)
        for marker in (daemon, orphan, group):
            with open(marker) as f:
                pid = int(f.read())
            self.assertFalse(os.path.exists(f"/proc/{pid}"), "a test's process outlived the run")
        self.assertEqual(sorted(self.runner.left_behind), [("(no test)", "sleep 300"),
                                                           ("in-group", "sleep 300"),
                                                           ("leaves", "sleep 300")])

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
        # Two slots; each job notes when it starts and ends, and waits two seconds between.
        events = os.path.join(self.dir, "events")
        wait = self.script("wait", f"echo \"$(date +%s.%N) 1\" >>{events}; sleep 2; "
                           f"echo \"$(date +%s.%N) -1\" >>{events}")

        def most_at_once(cost):
            if os.path.exists(events):
                os.remove(events)
            runner = run_tests.Runner(self.dir, 2, None)
            jobs = [run_tests.Job(f"w{i}", [wait], self.dir, {}, 60, 1) for i in range(4)]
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
        self.assertEqual(most_at_once([1.0, 0.0]), 4)
        # A slot each, as when a job has not run before: two at a time.
        self.assertEqual(most_at_once(None), 2)
        # A whole processor each (two slots): one at a time.
        self.assertEqual(most_at_once([1.0, 1.0]), 1)

    def test_a_test_starts_with_every_signal_at_its_default(self):
        # A run started as a background job of a script: SIGINT ignored, SIGTERM blocked.
        # Read by the test process itself: a child reading its shell's state would find the
        # signals the shell blocks while it starts that child.
        ignored = self.script("ignored", "exec awk '/^Sig(Ign|Blk)/ {print; if ($2 !~ /^0+$/) "
                              "bad = 1} END {exit bad}' /proc/self/status")
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
        try:
            self.runner.run([run_tests.Job("ignored", [ignored], self.dir, {}, 60, 1)])
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGTERM])
            signal.signal(signal.SIGINT, previous)
        self.assertEqual(self.runner.faults, [])
        self.assertEqual(self.runner.flaky, [])

    def test_a_plain_test_runs_again_once_and_a_timeout_is_not_rerun(self):
        count = os.path.join(self.dir, "count")
        once = self.script("once", f"echo x >>{count}; [ $(wc -l <{count}) -gt 1 ]")
        slow = self.script("slow", "sleep 300")
        jobs = [run_tests.Job("once", [once], self.dir, {}, 60, 1),
                run_tests.Job("slow", [slow], self.dir, {}, 1, 1)]
        self.runner.run(jobs)
        self.assertEqual([name for name, _, _ in self.runner.flaky], ["once"])
        self.assertEqual(len(self.runner.faults), 1)
        self.assertIn("slow hung", self.runner.faults[0][0])


if __name__ == "__main__":
    # Orphans of the stand-ins come back here, as they do to the real run.
    run_tests.set_subreaper()
    unittest.main(argv=sys.argv)
