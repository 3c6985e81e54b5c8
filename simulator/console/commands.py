"""The console's commands: a person acts as the head unit, the phone, the modem's network and the
vehicle; after each action the console prints what the head unit sees."""
import cmd
import os
import re
import signal
import threading
import time

import headunit
import peers

DAEMONS = ("optivault", "wickmor", "lumidor", "kelvane", "dovrel", "marlend", "brisklet")
BOOKS = ("pb", "ich", "och", "mch", "cch")


def choices(words, text):
    return [w for w in words if w.startswith(text)]


class Console(cmd.Cmd):
    intro = "The unit's console: 'help' lists the commands, Tab completes them."
    prompt = "unit> "

    def __init__(self, root):
        super().__init__()
        self.root = root
        self.hu = headunit.HeadUnit(root)
        answered = peers.last_line_is(b"ok", b"error")
        self.phones = {"1": peers.Requests(root, "tarn_sim_phone", answered),
                       "2": peers.Requests(root, "tarn_sim_phone2", answered)}
        self.network = peers.Requests(root, "modemsim.ctl", peers.last_line_is(b"OK", b"ERROR"))
        self.vehicle = peers.Requests(root, "vehiclesim.sock", lambda a: a.endswith(b"\n"))

    def preloop(self):
        # The head unit's hands-free link comes up: its service level connection.
        print("head unit: hands-free link")
        self.seen(self.hu.listen(2.0))
        threading.Thread(target=self._watch_resets, daemon=True).start()

    def _watch_resets(self):
        """Prints each reset of the unit that the vehicle processor reports."""
        known = None
        while True:
            try:
                count = int(self.vehicle.ask("resets", timeout=5.0).split()[1])
            except (OSError, ValueError, IndexError):
                count = known
            if known is not None and count is not None and count > known:
                print("\nvehicle: the unit was reset (reset request from the unit, reset %d of this run);"
                      " it starts again" % count)
            known = count if count is not None else known
            time.sleep(1.0)

    # What the head unit sees.
    def seen(self, lines):
        for line in lines:
            print("  head unit < " + line)
        if not lines:
            print("  head unit: nothing new")

    def onecmd(self, line):
        try:
            return super().onecmd(line)
        except (OSError, ValueError) as error:
            print("error: %s" % error)
            return False

    def emptyline(self):
        return False

    def do_connect(self, arg):
        """connect phone|phone2|modem|<address>: the head unit asks the unit (AT+RCON over RDP) to
        connect a phone or the modem's own SIM as its telephone."""
        target = arg.strip()
        address = {"phone": os.environ.get("TARN_SIM_PHONE", "00:11:22:33:44:55"),
                   "phone2": os.environ.get("TARN_SIM_PHONE2", "00:11:22:33:44:66"),
                   "modem": headunit.MODEM_ADDRESS}.get(target, target)
        if not address:
            print("usage: connect phone|phone2|modem|<address>")
            return
        self.seen(self.hu.listen(1.0) + self.hu.connect(address))

    def complete_connect(self, text, *_):
        return choices(("phone", "phone2", "modem"), text)

    def do_dial(self, arg):
        """dial <number>: the head unit dials (ATD<number>;) through the connected phone or modem."""
        if not re.fullmatch(r"[0-9+*#]{1,32}", arg.strip()):
            print("usage: dial <number> (digits, + * #)")
            return
        self.seen(self.hu.at("ATD%s;" % arg.strip()))

    def do_answer(self, _):
        """answer: the head unit answers the ringing call (ATA)."""
        self.seen(self.hu.at("ATA"))

    def do_hold(self, _):
        """hold: the head unit holds the active call and takes a waiting one (AT+CHLD=2)."""
        self.seen(self.hu.at("AT+CHLD=2"))

    def do_swap(self, _):
        """swap: the head unit swaps the active and the held call (AT+CHLD=2)."""
        self.seen(self.hu.at("AT+CHLD=2"))

    def do_end(self, _):
        """end: the head unit ends the call (AT+CHUP)."""
        self.seen(self.hu.at("AT+CHUP"))

    def do_calls(self, _):
        """calls: the head unit lists the calls (AT+CLCC)."""
        self.seen(self.hu.at("AT+CLCC"))

    def do_at(self, arg):
        """at <command>: any AT command of the head unit's hands-free link, e.g. 'at AT+CIND?'."""
        self.seen(self.hu.at(arg.strip()))

    def do_rdp(self, arg):
        """rdp <command>: any RDP command of the head unit, e.g. 'rdp AT+RIND?'."""
        self.seen(self.hu.rdp_command(arg.strip()))

    def do_phone(self, arg):
        """phone [1|2] ring <number> | answer | hangup | connect | drop | pair | calls | received: the
        side of the first (or second) phone: a call comes in, the far end answers or hangs up, the
        phone asks for its link or loses it; 'pair' has the phone ask to pair and shows its number
        (the head unit confirms it: rdp AT+RAUT="<address>",2,"<number>"); 'calls' and 'received'
        list its calls and the AT commands it got. The unit talks to one phone at a time: the one
        that asked for its link last."""
        words = arg.split(None, 1)
        which = words.pop(0) if words and words[0] in self.phones else "1"
        print(self.phones[which].ask(" ".join(words)).decode(errors="replace").rstrip())
        self.seen(self.hu.listen(1.5))

    def complete_phone(self, text, line, *_):
        words = ("ring", "answer", "hangup", "connect", "drop", "pair", "calls", "received")
        return choices(words + (("1", "2") if len(line.split()) <= 2 else ()), text)

    def do_network(self, arg):
        """network ring <number> | alert <i> | answer <i> | hangup <i> | busy <i> |
        sms [class=<0..3>] <sender> <text>: the modem's network: a call comes in, the far end of
        call <i> alerts, answers or ends it, an SMS arrives on the modem (class 2 is stored on the
        SIM and announced, the others go straight to the unit)."""
        print(self.network.ask(arg.strip()).decode(errors="replace").rstrip())
        self.seen(self.hu.listen(1.5))

    def complete_network(self, text, *_):
        return choices(("ring", "alert", "answer", "hangup", "busy", "sms"), text)

    def do_phonebook(self, arg):
        """phonebook [pb|ich|och|mch|cch]: the head unit pulls a phonebook or call list (PBAP)."""
        book = arg.strip() or "pb"
        if book not in BOOKS:
            print("usage: phonebook [%s]" % "|".join(BOOKS))
            return
        data, error = self.hu.pull(book)
        if data is None:
            print("  head unit: pull failed: " + error)
            return
        text = data.decode(errors="replace")
        print("  head unit < %d vCards, %d bytes" % (text.count("BEGIN:VCARD"), len(data)))
        for line in text.splitlines()[:12]:
            print("  head unit < " + line)

    def complete_phonebook(self, text, *_):
        return choices(BOOKS, text)

    def do_messages(self, arg):
        """messages [folder]: the head unit lists the messages of every message server (MAP),
        by default the inbox (telecom/msg/inbox)."""
        folder = arg.strip() or "telecom/msg/inbox"
        for instance in self.hu.map_instances():
            data, error = self.hu.messages(instance, folder)
            print("  head unit < instance %d: %s" % (instance, error if data is None else ""))
            for line in (data or b"").decode(errors="replace").splitlines():
                print("  head unit < " + line)

    def do_data(self, arg):
        """data up|down: the WCC peer asks the unit to bring its internet connection up or down."""
        if arg.strip() not in ("up", "down"):
            print("usage: data up|down")
            return
        peers.feed(self.root, "wccsim", "connect" if arg.strip() == "up" else "disconnect")
        self.seen(self.hu.listen(2.0))

    def complete_data(self, text, *_):
        return choices(("up", "down"), text)

    def do_shutdown(self, _):
        """shutdown: the vehicle processor asks the unit to shut down."""
        print(self.vehicle.ask("shutdown").decode().rstrip())
        self.seen(self.hu.listen(2.0))

    def do_kill(self, arg):
        """kill <daemon>: kills a daemon of this unit with SIGKILL (the supervisor then asks for a reset)."""
        name = arg.strip()
        pids = [p for p in os.listdir("/proc") if p.isdigit() and self._is_unit_daemon(p, name)]
        if name not in DAEMONS or not pids:
            print("no running daemon %r of this unit" % name)
            return
        for pid in pids:
            os.kill(int(pid), signal.SIGKILL)
        print("killed %s (%s)" % (name, ", ".join(pids)))
        self.seen(self.hu.listen(2.0))

    def complete_kill(self, text, *_):
        return choices(DAEMONS, text)

    def _is_unit_daemon(self, pid, name):
        try:
            with open("/proc/%s/comm" % pid) as comm:
                if comm.read().strip() != name:
                    return False
            return os.path.realpath("/proc/%s/cwd" % pid) == os.path.realpath(self.root)
        except OSError:
            return False

    def do_quit(self, _):
        """quit: leaves the console (the unit keeps running)."""
        return True

    do_EOF = do_quit
