"""The parts of scripts/run-tests: collection (what CTest lists, and what the run refuses), running
(processes, slots, time limits, ending), judging (a test's end, its output, its reports)."""
