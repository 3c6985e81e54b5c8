#!/usr/bin/env python3
"""tarn-console driven through a pty, as a person types, against a unit that scripts/unit runs:
every step checks what the console printed, also what it printed without being asked (a RING, a
phone that drops, a reset).

usage: console_test.py <build dir>
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pexpect

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONSOLE = os.path.join(SOURCE, "simulator", "console", "tarn-console")
PATIENCE = 60
PROMPT = "unit>"
PHONE = "00:11:22:33:44:55"


class Failure(Exception):
    pass


class UnitRun:
    """scripts/unit under a private TARN_ROOT, its output in a file."""

    def __init__(self, build):
        self.root = tempfile.mkdtemp(prefix="tarn-console-test-")
        self.output = os.path.join(self.root, "unit.out")
        # Registration limits as long as the wait for the start, in real time (a loaded machine).
        env = dict(os.environ, TARN_ROOT=self.root, TARN_TIME_SCALE="0.5", TARN_UNIT_NO_DLT="1",
                   TARN_UNIT_PATIENCE_MS=str(PATIENCE * 1000))
        with open(self.output, "w") as out:
            self.process = subprocess.Popen(["/bin/sh", os.path.join(SOURCE, "scripts", "unit"), build],
                                            env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def text(self):
        with open(self.output, errors="replace") as out:
            return out.read()

    def wait_started(self):
        """Until every daemon registered and the modem reported its SIM: a new own SIM reported
        while the head unit connects a phone breaks that connection off."""
        marks = ("==== ALL MODULES REGISTERD ====", "RdpDispatcherVexo55::onSimIdReady() local SIM id[",
                 "RdpDispatcherVexo55::onNadServiceEvent() event: id[RsapReady]")
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            output = self.text()
            if all(mark in output for mark in marks) and self._answers("tarn_sim_phone"):
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        raise Failure("the unit did not start")

    def _answers(self, name):
        try:
            with socket.socket(socket.AF_UNIX) as link:
                link.connect(os.path.join(self.root, "tmp", name))
            return True
        except OSError:
            return False

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Console:
    """tarn-console (or a stand-in for it) through a pty."""

    def __init__(self, program, *args):
        env = dict(os.environ, TERM="xterm", PROMPT_TOOLKIT_NO_CPR="1")
        self.child = pexpect.spawn(sys.executable, [program, *args], env=env, encoding="utf-8",
                                   timeout=PATIENCE, dimensions=(60, 250))
        self.log = []
        self.child.logfile_read = self

    # pexpect's log: everything the console printed.
    def write(self, text):
        self.log.append(text)

    def flush(self):
        pass

    def printed(self):
        return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", "".join(self.log))

    def expect(self, pattern, timeout=PATIENCE):
        """Waits until the console printed the pattern (a regular expression)."""
        try:
            self.child.expect(pattern, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF):
            raise Failure("the console did not print %r" % pattern) from None
        return self.child.match

    def expect_all(self, *patterns, timeout=PATIENCE):
        """Waits until the console printed every pattern, in any order."""
        left = list(patterns)
        while left:
            try:
                left.pop(self.child.expect(left, timeout=timeout))
            except (pexpect.TIMEOUT, pexpect.EOF):
                raise Failure("the console did not print %r" % left) from None

    def command(self, line, *patterns, timeout=PATIENCE):
        """Types the command at the prompt (shown again below every line printed since); waits for
        each pattern in turn. Patterns in a fixed order come from one source: the command's own
        answer, or one link."""
        self.expect(PROMPT)
        self.child.sendline(line)
        matches = [self.expect(p, timeout) for p in patterns]
        return matches

    def until(self, line, wanted, other, patience=2 * PATIENCE):
        """Repeats the command while it prints `other` (e.g. not ready yet) instead of `wanted`,
        as a head unit retries while the unit still loads."""
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            self.expect(PROMPT)
            self.child.sendline(line)
            try:
                index = self.child.expect([wanted, other], timeout=PATIENCE)
            except (pexpect.TIMEOUT, pexpect.EOF):
                raise Failure("%r printed neither %r nor %r" % (line, wanted, other)) from None
            if index == 0:
                return self.child.match
            time.sleep(0.5)
        raise Failure("%r never printed %r" % (line, wanted))


def steps(console):
    step = console.command
    # The head unit's hands-free link comes up with its service level connection.
    console.expect(r"hf < \+CHLD: \(0,1,1x,2,2x,3,4\)")
    step("help", r"kill <daemon>", r"EOF \(Ctrl-D")
    step("at", r"usage: at <command>")
    step("rdp", r"usage: rdp <command>")
    step("phone", r"usage: phone")
    step("network", r"usage: network")
    # The handset's link answers at once, also with its refusal.
    step("rhp AT+PRIVACY?", r"rhp > AT\+I=", r'rhp < \+PRIVACY:"PRIVACY_(ON|OFF)"', r"rhp < OK")
    step("rhp AT+RIND?", r"rhp < \+ERROR", timeout=10)

    # The head unit searches (the unit learns the phone's name), the phone pairs (the head unit
    # confirms the number), and the head unit's connection report names it.
    step("rdp AT+RINR", r"rdp < OK")
    console.expect(r'rdp < \+RINR:"finished"')
    step("phone pair")
    number = console.expect(r'rdp < \+RAUT:"%s",2,"(\d+)"' % PHONE).group(1)
    step('rdp AT+RAUT="%s",2,"%s"' % (PHONE, number), r"rdp < OK")
    if "phone 1 < %s" % number not in console.printed():
        console.expect(r"phone 1 < %s\r\n" % number)
    step("rdp AT+RDLR", r'rdp < \+RDLR:"%s","[0-9A-F]+",[12]\r' % PHONE, r"rdp < OK")

    # The phone: its indicators and its calls.
    step("connect phone", r'rdp < \+RCON:"%s","[0-9A-F]+",[0-3]\r' % PHONE)
    step("at AT+CIND?", r"hf < \+CIND: 1,0,0,0,5,4,0", r"hf < OK")
    step("phone set signal 2", r"hf < \+CIEV: 6,2")
    step("phone ring 0302222")
    # The RING comes while nothing is asked.
    console.expect(r"hf < RING")
    console.expect(r'hf < \+CLIP: "0302222",129')
    step("answer", r"hf > ATA", r"hf < OK", r"hf < \+CIEV: 2,1")
    step("phone ring 0303333")
    console.expect(r'hf < (\+CCWA|\+CLIP): "0303333"')
    step("hold", r"hf > AT\+CHLD=2", r"hf < OK")
    step("swap", r"hf > AT\+CHLD=2", r"hf < OK")
    step("calls", r"hf < \+CLCC: 1,1,[01],0,0", r"hf < \+CLCC: 2,1,[01],0,0", r"hf < OK")
    step("end", r"hf > AT\+CHUP", r"hf < OK")
    step("phone hangup", r"phone 1 < ok\r\n")
    step("dial 0301111", r"hf > ATD0301111;", r"hf < OK")
    step("phone answer", r"hf < \+CIEV: 2,1")
    step("end", r"hf > AT\+CHUP", r"hf < OK", r"hf < \+CIEV: 2,0")
    step("phone received", r"phone 1 < ATA", r"phone 1 < AT\+CHLD=2", r"phone 1 < ATD0301111;", r"phone 1 < AT\+CHUP",
         r"phone 1 < ok\r\n")
    console.until("phonebook", r"pbap < [1-9][0-9]* vCards", r"pull failed")
    # The call lists' cards carry the properties the head unit asks for.
    step("phonebook ich", r"pbap < [1-9][0-9]* vCards", r"pbap < TEL")
    step("phone drop")
    console.expect(r'rdp < \+RCON:"none"')

    # The modem: a call each way (the caller's number shows), an SMS, its phonebook.
    step("connect modem", r'rdp < \+RCON:"02:5A:C3:[0-9A-F:]+","[0-9A-F]*",[0-3]\r')
    step("dial 0304444", r"hf > ATD0304444;", r"hf < OK")
    # The network's answer and the head unit's word of the call come in either order.
    step("network answer 1")
    console.expect_all(r"network < OK\r\n", r"hf < \+CIEV: 2,1")
    step("end", r"hf > AT\+CHUP", r"hf < OK")
    step("network ring 0305555")
    console.expect(r"hf < RING")
    console.expect(r'hf < \+CLIP: "0305555"')
    step("network hangup 1", r"network < OK\r\n")
    console.until("messages", r"map \d+ inbox < \d+ messages", r"map: \d+ message servers")
    step("network sms +4930555000 Hello from the console test", r"network < OK\r\n")
    console.until("messages", r"map \d+ < [0-9A-Fa-f]+ from \+4930555000: Hello from the console test",
                  r"map: \d+ message servers")
    # The SIM's phonebook (the run's SIM has no entries); the hint while it still loads.
    console.until("phonebook", r"pbap < 0 vCards", r"not ready yet, try again")

    # The mobile networks around and the data connection, through brisklet's telephone service.
    # brisklet serves the head unit once the WLAN is up, and names the access point once the
    # SIM's network is known.
    console.until("providers", r'telsg < replyNetworkProviderList networkProviders=\[\{id="26201", name="Telekom.de"',
                  r"error: |no provider list")
    console.until("data up", r"telsg: data connection up", r"error: |still not up")
    step("data status", r"telsg: isDataConnectionPermitted yes", r"telsg: access point apn=internet.sim state=CONNECTED")
    # The permission goes at once, and the module's detach ends the connection.
    step("data down", r"telsg < dataConnectionPermissionChanged isAllowed=0 status=IDLE result=SUCCESS",
         r"telsg: data connection down", timeout=2 * PATIENCE)

    # A daemon killed: the unit is reset, and the console says so unasked.
    # The watch may see the daemon gone before the command says it killed it; the links may close
    # before or after the vehicle's word of the reset.
    step("kill kelvane")
    console.expect_all(r"killed kelvane", r"unit: kelvane \(pid \d+\) ended")
    console.expect_all(r"vehicle: the unit was reset \(reset 1 of this run\)", r"hf: link closed")
    console.expect(r"hf: link open")
    step("quit")
    console.child.expect(pexpect.EOF)
    console.child.close()
    if console.child.exitstatus != 0:
        raise Failure("the console ended with status %s" % console.child.exitstatus)


def main():
    build = os.path.abspath(sys.argv[1])
    unit = UnitRun(build)
    console = None
    try:
        unit.wait_started()
        console = Console(CONSOLE, unit.root)
        steps(console)
        print("console test passed")
        return 0
    except Failure as failure:
        print("FAILED: %s" % failure)
        if console is not None:
            print("---- the console printed (last 12000 characters):\n" + console.printed()[-12000:])
        print("---- the unit's output (last 6000 characters):\n" + unit.text()[-6000:])
        return 1
    finally:
        if console is not None and console.child.isalive():
            console.child.terminate(force=True)
        unit.stop()
        unit.remove()


if __name__ == "__main__":
    sys.exit(main())
