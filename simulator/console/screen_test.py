#!/usr/bin/env python3
"""The console's screen through a pty, with a stand-in for the console: each command starts a
thread that prints a line, then ends the command (as a command ends on the event it waits for),
and prints two more lines a moment later: while the prompt starts again, or while it is shown.
Every line must come whole, once and in its order, and the prompt must be drawn below the last.

usage: screen_test.py; screen_test.py --console (the stand-in)"""
import os
import re
import sys
import threading
import time

import pexpect

from console_test import PROMPT, Console, Failure

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 200
# How long after its first line the thread prints its next two, round by round.
DELAYS = (0, 0.0005, 0.001, 0.002, 0.005, 0.02, 0.05)


def stand_in():
    sys.path.insert(0, HERE)
    from prompt_toolkit import PromptSession

    import screen

    display = screen.Screen(sys.stdout)
    sys.stdout = sys.stderr = display
    session = PromptSession(output=display.output)
    while True:
        line = display.prompt(session, PROMPT + " ")
        if line == "quit":
            return 0
        number, delay = line.split()
        first = threading.Event()

        def lines(number=number, delay=float(delay)):
            print("round %s line 0" % number, flush=True)
            first.set()
            time.sleep(delay)
            print("round %s line 1" % number, flush=True)
            print("round %s line 2" % number, flush=True)

        threading.Thread(target=lines).start()
        first.wait()
        print("round %s done" % number)


def main():
    console = Console(os.path.abspath(__file__), "--console")
    console.child.delaybeforesend = None
    try:
        console.expect(PROMPT)
        for number in range(ROUNDS):
            console.child.sendline("%d %s" % (number, DELAYS[number % len(DELAYS)]))
            console.expect(re.escape("round %d line 0\r\n" % number))
            # The command's own line comes before, between or after the thread's next two.
            later = ("round %d %s\r\n" % (number, what) for what in ("done", "line 1", "line 2"))
            console.expect_all(*(re.escape(line) for line in later))
            console.expect(PROMPT)
        console.child.sendline("quit")
        console.expect(pexpect.EOF)
        printed = console.printed()
        for number in range(ROUNDS):
            places = []
            for what in ("line 0", "line 1", "line 2", "done"):
                found = [m.start() for m in re.finditer(r"\bround %d %s\r\n" % (number, what), printed)]
                if len(found) != 1:
                    raise Failure("'round %d %s' printed %d times" % (number, what, len(found)))
                places += found
            if places[:3] != sorted(places[:3]):
                raise Failure("the lines of round %d out of order" % number)
    except Failure as failure:
        print("FAILED: %s" % failure)
        print("---- the console printed (last 3000 characters):\n" + console.printed()[-3000:])
        return 1
    finally:
        if console.child.isalive():
            console.child.terminate(force=True)
    print("screen test passed: %d rounds" % ROUNDS)
    return 0


if __name__ == "__main__":
    sys.exit(stand_in() if sys.argv[1:] == ["--console"] else main())
