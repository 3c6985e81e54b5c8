#!/usr/bin/env python3
"""Tests of scripts/run-tests with stand-in test programs (shell scripts that print what a
GoogleTest program prints): a rerun is named, a sanitizer report or a hang is a fault, a hung
program ends with what it started, also outside its session, and tests share the processors by
the processor time they used."""
import importlib.machinery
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

    def gtest(self, name, text, tests, timeout=60.0):
        program = self.script(name, text)
        return run_tests.Job(name, [program], self.dir, {}, timeout, 1,
                             tests={t: timeout for t in tests})

    # A program whose test fails in the whole run and passes alone (its filter names it).
    FLAKY = """
case "$*" in
  *--gtest_filter=*) echo "[ RUN      ] A.b"; echo "[       OK ] A.b (1 ms)"
     echo "[==========] 1 test from 1 test suite ran. (1 ms total)"; exit 0 ;;
esac
echo "[ RUN      ] A.a"; echo "[       OK ] A.a (1 ms)"
echo "[ RUN      ] A.b"; echo "x.cpp:3: Failure"; echo "first failure text"
echo "[  FAILED  ] A.b, where GetParam() = 4 (2 ms)"
echo "[==========] 2 tests from 1 test suite ran. (3 ms total)"
exit 1
"""

    def test_a_test_that_passes_only_alone_is_named_and_the_run_passes(self):
        self.runner.run([self.gtest("flaky", self.FLAKY, ["A.a", "A.b"])])
        self.assertEqual(self.runner.faults, [])
        self.assertEqual([name for name, _, _ in self.runner.flaky], ["flaky.A.b"])
        self.assertIn("first failure text", self.runner.flaky[0][2])

    def test_a_test_that_fails_alone_too_is_a_fault(self):
        always = self.FLAKY.replace('echo "[       OK ] A.b (1 ms)"', 'echo "[  FAILED  ] A.b (1 ms)"')
        always = always.replace("exit 0 ;;", "exit 1 ;;")
        self.runner.run([self.gtest("broken", always, ["A.a", "A.b"])])
        self.assertEqual(len(self.runner.faults), 1)
        self.assertIn("failed again when run alone", self.runner.faults[0][0])
        self.assertEqual(self.runner.flaky, [])

    def test_sanitizer_reports_crashes_and_skips_are_faults_never_run_again(self):
        cases = {
            "asan": 'echo "==12==ERROR: AddressSanitizer: heap-use-after-free"; exit 1',
            "ubsan": 'echo "a.cpp:4:7: runtime error: signed integer overflow"; exit 1',
            "lsan": 'echo "==9==ERROR: LeakSanitizer: detected memory leaks"; exit 1',
            "passing-with-report": 'echo "SUMMARY: AddressSanitizer: 8 byte(s) leaked"; exit 0',
            "crash": 'echo "[ RUN      ] A.a"; kill -SEGV $$',
            "skip": 'echo "[ RUN      ] A.a"; echo "[  SKIPPED ] A.a (0 ms)"; exit 0',
        }
        for name, text in cases.items():
            with self.subTest(name):
                runner = run_tests.Runner(self.dir, 4, None)
                runner.run([self.gtest(name, text, ["A.a"])])
                self.assertEqual(len(runner.faults), 1, runner.faults)
                self.assertEqual(runner.flaky, [])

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
        ignored = self.script("ignored", "awk '/^Sig(Ign|Blk)/ {print $2}' /proc/$$/status; "
                              "grep -q '^SigIgn:[[:space:]]*0*$' /proc/$$/status && "
                              "grep -q '^SigBlk:[[:space:]]*0*$' /proc/$$/status")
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
