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
        for name, text in cases.items():
            with self.subTest(name):
                runner = run_tests.Runner(self.dir, 4, None)
                runner.run([self.gtest(name, alone + text, ["A.a", "A.b"])])
                self.assertEqual(len(runner.faults), 1, runner.faults)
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
        self.assertEqual(sorted(text.split(" (seed")[0] + text.split(")", 1)[1]
                                for text, _, _ in runner.faults),
                         ["one: sanitizer report while A.b ran", "two: sanitizer report while A.b ran"])
        self.assertIn("second", [log for text, _, log in runner.faults if text.startswith("two")][0])
        self.assertEqual(runner.passed, 1)

    def test_selecting_nothing_fails_and_a_plain_test_gets_300_s(self):
        with open(os.path.join(self.dir, "CTestTestfile.cmake"), "w") as f:
            f.write("add_test(plain /bin/true)\nset_tests_properties(plain PROPERTIES LABELS one)\n")
        jobs, _ = run_tests.collect(self.dir, None, None)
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
        self.runner.run([run_tests.Job(name, [self.script(name, text)], self.dir, {}, 60, 1)
                         for name, text in (("leaves", leaves), ("stays", stays))])
        self.assertEqual(self.runner.faults, [])
        self.assertEqual(self.runner.passed, 2)
        for marker in (daemon, orphan):
            with open(marker) as f:
                pid = int(f.read())
            self.assertFalse(os.path.exists(f"/proc/{pid}"), "a test's process outlived the run")
        self.assertEqual(self.runner.left_behind, ["sleep 300", "sleep 300"])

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
