"""The console's commands: a person acts as the head unit, the phone, the modem's network and the
vehicle. Every line the head unit's links receive, every event of brisklet and every change of the
unit (a daemon that ends, a reset, the unit's end) is shown as it happens."""
import cmd
import os
import re
import signal
import textwrap

import headunit
import peers
import telsgclient
import unitwatch

DAEMONS = ("optivault", "wickmor", "lumidor", "kelvane", "dovrel", "marlend", "brisklet")
BOOKS = ("pb", "ich", "och", "mch", "cch")
PHONE_COMMANDS = ("ring", "answer", "hangup", "connect", "drop", "pair", "calls", "received",
                  "set")
PHONE_SETTINGS = ("service", "signal", "battery", "roaming", "name")
NETWORK_COMMANDS = ("ring", "alert", "answer", "hangup", "busy", "sms")
# The modem's message server lists its folders by their own names, a phone's by the full path.
MODEM_INBOX = "inbox"
PHONE_INBOX = "telecom/msg/inbox"
PROVIDER_SEARCH_LIMIT = 180.0
DATA_LIMIT = 45.0


def choices(words, text):
    return [w for w in words if w.startswith(text)]


def first_line(doc):
    return doc.strip().split("\n")[0]


def summary(doc):
    """The first sentence of a command's help, as lines of the terminal's width."""
    text = " ".join(doc.split())
    end = text.find(". ")
    return textwrap.wrap(text[:end + 1] if end >= 0 else text, 100, subsequent_indent="      ")


class Console(cmd.Cmd):
    intro = ("The unit's console: 'help' lists the commands, 'help <command>' tells more, Tab completes.\n"
             "Lines the head unit receives are shown as they come: 'hf <' hands-free, 'rdp <' RDP,\n"
             "'rhp <' the handset's RHP, 'telsg <' brisklet's events; '>' marks what the head unit sends.")
    prompt = "unit> "

    def __init__(self, root, show):
        super().__init__()
        self.root = root
        self.show = show
        self.hu = headunit.HeadUnit(root, show)
        answered = peers.last_line_is(b"ok", b"error")
        self.phones = {"1": peers.Requests(root, "tarn_sim_phone", answered, "the phone"),
                       "2": peers.Requests(root, "tarn_sim_phone2", answered, "the second phone")}
        self.network = peers.Requests(root, "modemsim.ctl", peers.last_line_is(b"OK", b"ERROR"),
                                      "the modem's network (modemsim)")
        self.vehicle = peers.Requests(root, "vehiclesim.sock", lambda a: a.endswith(b"\n"),
                                      "the vehicle processor (vehiclesim)")
        self.telsg = telsgclient.TelSGClient(root, show)
        self.watch = unitwatch.UnitWatch(root, self.vehicle, show, DAEMONS)

    def start(self):
        self.watch.start()
        self.hu.start()
        self.telsg.start()

    def onecmd(self, line):
        try:
            return super().onecmd(line)
        except (peers.PeerError, telsgclient.TelSGError) as error:
            print("error: %s" % error)
        except (OSError, ValueError) as error:
            print("error: %s" % error)
        return False

    def emptyline(self):
        return False

    def default(self, line):
        print("unknown command %r: 'help' lists the commands" % line.split()[0])

    def do_help(self, arg):
        """help [command]: lists the commands, or tells more about one."""
        if arg.strip():
            return super().do_help(arg)
        print("Commands (help <command> tells more):")
        for name in self.get_names():
            if name.startswith("do_") and name != "do_EOF":
                for line in summary(getattr(self, name).__doc__ or name[3:]):
                    print("  " + line)
        print("  EOF (Ctrl-D, the end of input): leaves the console as 'quit' does.")
        return None

    def _usage(self, command):
        print("usage: " + first_line(getattr(self, "do_" + command).__doc__).split(":", 1)[0])

    def _answered(self, lines_done, what):
        _, done = lines_done
        if not done:
            print("  (no final answer to %s)" % what)

    @staticmethod
    def _answer(peer, answer):
        """A simulated peer's answer, each line marked by the peer."""
        for line in answer.decode(errors="replace").rstrip("\n").split("\n"):
            print("%s < %s" % (peer, line))

    # The head unit's links.
    def do_connect(self, arg):
        """connect phone|phone2|modem|<address>: the head unit asks the unit (AT+RCON over RDP) to
        connect a phone or the modem's own SIM as its telephone."""
        target = arg.strip()
        address = {"phone": os.environ.get("TARN_SIM_PHONE", "00:11:22:33:44:55"),
                   "phone2": os.environ.get("TARN_SIM_PHONE2", "00:11:22:33:44:66"),
                   "modem": headunit.MODEM_ADDRESS}.get(target, target)
        if not re.fullmatch(r"[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}", address):
            self._usage("connect")
            return
        self._answered(self.hu.connect(address), "AT+RCON")

    def complete_connect(self, text, *_):
        return choices(("phone", "phone2", "modem"), text)

    def do_dial(self, arg):
        """dial <number>: the head unit dials (ATD<number>;) through the connected phone or modem."""
        if not re.fullmatch(r"[0-9+*#]{1,32}", arg.strip()):
            self._usage("dial")
            return
        self._answered(self.hu.at("ATD%s;" % arg.strip()), "ATD")

    def _at(self, line):
        self._answered(self.hu.at(line), line)

    def do_answer(self, _):
        """answer: the head unit answers the ringing call (ATA)."""
        self._at("ATA")

    def do_hold(self, _):
        """hold: the head unit holds the active call and takes a waiting one (AT+CHLD=2)."""
        self._at("AT+CHLD=2")

    def do_swap(self, _):
        """swap: the head unit swaps the active and the held call (AT+CHLD=2)."""
        self._at("AT+CHLD=2")

    def do_end(self, _):
        """end: the head unit ends the call (AT+CHUP)."""
        self._at("AT+CHUP")

    def do_calls(self, _):
        """calls: the head unit lists the calls (AT+CLCC)."""
        self._at("AT+CLCC")

    def do_at(self, arg):
        """at <command>: any AT command of the head unit's hands-free link, e.g. 'at AT+CIND?'."""
        if not arg.strip():
            self._usage("at")
            return
        self._at(arg.strip())

    def do_rdp(self, arg):
        """rdp <command>: any RDP command of the head unit, e.g. 'rdp AT+RIND?'."""
        if not arg.strip():
            self._usage("rdp")
            return
        self._answered(self.hu.rdp_command(arg.strip()), arg.strip())

    def do_rhp(self, arg):
        """rhp <command>: any command on the handset's RHP link."""
        if not arg.strip():
            self._usage("rhp")
            return
        self._answered(self.hu.rhp_command(arg.strip()), arg.strip())

    # The far ends.
    def do_phone(self, arg):
        """phone [1|2] ring <number> | answer | hangup | connect | drop | pair | calls | received |
        set service|signal|battery|roaming <value> | set name <name>: the side of the first (or
        second) phone: a call comes in, the far end answers or hangs up, the phone asks for its
        link or loses it, its indicators or its name change; 'pair' has the phone ask to pair and
        shows its number (the head unit confirms it: rdp AT+RAUT="<address>",2,"<number>");
        'calls' and 'received' list its calls and the AT commands it got. The unit talks to one
        phone at a time: the one that asked for its link last."""
        words = arg.split()
        which = words.pop(0) if words and words[0] in self.phones else "1"
        if not words or words[0] not in PHONE_COMMANDS:
            self._usage("phone")
            return
        self._answer("phone %s" % which, self.phones[which].ask(" ".join(words)))

    def complete_phone(self, text, line, *_):
        words = line.split()[1:]
        words = words[1:] if words and words[0] in self.phones else words
        done = len(words) - (1 if text else 0)
        if done == 0:
            return choices(PHONE_COMMANDS + (("1", "2") if len(line.split()) <= 2 else ()), text)
        if done == 1 and words[0] == "set":
            return choices(PHONE_SETTINGS, text)
        return []

    def do_network(self, arg):
        """network ring <number> | alert <i> | answer <i> | hangup <i> | busy <i> |
        sms [class=<0..3>] <sender> <text>: the modem's network: a call comes in, the far end of
        call <i> alerts, answers or ends it, an SMS arrives on the modem (class 2 is stored on the
        SIM and announced, the others go straight to the unit)."""
        if not arg.strip() or arg.split()[0] not in NETWORK_COMMANDS or len(arg.split()) < 2:
            self._usage("network")
            return
        self._answer("network", self.network.ask(arg.strip()))

    def complete_network(self, text, *_):
        return choices(NETWORK_COMMANDS, text)

    # Downloads.
    def do_phonebook(self, arg):
        """phonebook [pb|ich|och|mch|cch]: the head unit pulls a phonebook or call list (PBAP) of
        the connected phone or modem."""
        book = arg.strip() or "pb"
        if book not in BOOKS:
            self._usage("phonebook")
            return
        data, error = self.hu.pull(book)
        if data is None:
            if error.startswith("error aborted 83"):
                error += " (not ready yet, try again: the SIM phonebook is still loading)"
            print("  pbap: pull failed: " + error)
            return
        text = data.decode(errors="replace")
        print("  pbap < %d vCards, %d bytes" % (text.count("BEGIN:VCARD"), len(data)))
        for line in text.splitlines()[:24]:
            print("  pbap < " + line)

    def complete_phonebook(self, text, *_):
        return choices(BOOKS, text)

    def do_messages(self, arg):
        """messages [folder]: the head unit lists the messages of every message server (MAP), by
        default the inbox, and reads each one."""
        folder = arg.strip()
        instances = self.hu.map_instances()
        if not instances:
            print("  map: no message server (connect a phone or the modem first)")
        for instance in instances:
            refused = self.hu.map_connect(instance)
            if refused:
                print("  map %d: %s" % (instance, refused))
                continue
            # The modem's server takes the folder's own name, a phone's the full path.
            names = [folder] if folder else [MODEM_INBOX, PHONE_INBOX]
            for name in names:
                data, error = self.hu.map_list(instance, name)
                if data is not None:
                    break
            if data is None:
                print("  map %d: %s" % (instance, error))
                continue
            self._listing(instance, name, data.decode(errors="replace"))
        print("  map: %d message servers" % len(instances))

    def _listing(self, instance, folder, listing):
        handles = re.findall(r'<msg handle *= *"([0-9A-Fa-f]+)"', listing)
        print("  map %d %s < %d messages" % (instance, folder, len(handles)))
        for handle in handles:
            data, error = self.hu.map_get(instance, handle)
            if data is None:
                print("  map %d < %s: %s" % (instance, handle, error))
                continue
            text = data.decode(errors="replace")
            sender = re.search(r"^TEL:(.*)$", text, re.M)
            body = re.search(r"BEGIN:MSG\r?\n(.*?)\r?\nEND:MSG", text, re.S)
            print("  map %d < %s from %s: %s" % (instance, handle, sender.group(1).strip() if sender else "?",
                                                 body.group(1).strip() if body else text.strip()))

    def complete_messages(self, text, *_):
        return choices(("inbox", "sent", "outbox", "deleted"), text)

    # The data connection and the network, through brisklet's telephone service.
    def do_data(self, arg):
        """data up|down|status: the head unit allows the data connection and confirms the
        predefined access point, or forbids it; the WCC peer asks for the connection or its end;
        'status' shows its permission, state and volume (TelSG)."""
        action = arg.strip()
        if action not in ("up", "down", "status"):
            self._usage("data")
            return
        if action == "status":
            for question in ("isDataConnectionPermitted", "isOfflineMode", "isAutomaticConnectionEstablishmentEnabled"):
                answer = self.telsg.call(question)
                print("  telsg: %s %s" % (question, "yes" if answer.get(0, (0, 0))[1] else "no"))
            self._show_access_point()
            return
        start = self.telsg.mark()
        # The data connection is allowed (or not) and the WCC peer asks for it (or for its end).
        up = action == "up"
        self.telsg.call("setDataConnectionPermission", {1: (telsgclient.wire.BOOL, 1 if up else 0)})
        if up:
            self.telsg.confirm_access_point()
        peers.feed(self.root, "wccsim", "connect" if up else "disconnect")
        wanted = telsgclient.CONNECTED if action == "up" else 0
        seen = self.telsg.wait_event(start, lambda name, fields: self._state_of(name, fields) == wanted,
                                     DATA_LIMIT)
        print("  telsg: data connection %s" % (("up" if action == "up" else "down") if seen else
                                               "still not %s after %.0f s" % (action, DATA_LIMIT)))

    @staticmethod
    def _state_of(name, fields):
        if name != "notifyInternetAccessPointChanged" or 1 not in fields:
            return None
        return fields[1][1].get(4, (0, None))[1]

    def _show_access_point(self):
        if self.telsg.access_point is None:
            print("  telsg: no access point notified yet")
            return
        print("  telsg: access point " + self.telsg._event_text(
            "notifyInternetAccessPointChanged", 0, {1: (telsgclient.wire.STRUCT, self.telsg.access_point)}))

    def complete_data(self, text, *_):
        return choices(("up", "down", "status"), text)

    def do_providers(self, _):
        """providers: the head unit asks for the list of mobile networks around (TelSG); the
        search takes a while."""
        start = self.telsg.mark()
        self.telsg.call("requestNetworkProviderList", {1: (telsgclient.wire.BYTE, 1)},
                        timeout=PROVIDER_SEARCH_LIMIT)
        # The list comes with the event that ends the search (status IDLE).
        seen = self.telsg.wait_event(
            start, lambda name, f: name == "replyNetworkProviderList" and f.get(3, (0, 1))[1] == 0,
            PROVIDER_SEARCH_LIMIT)
        if seen is None:
            print("  telsg: no provider list within %.0f s" % PROVIDER_SEARCH_LIMIT)

    # The vehicle and the unit.
    def do_shutdown(self, _):
        """shutdown: the vehicle processor asks the unit to shut down."""
        self._answer("vehicle", self.vehicle.ask("shutdown"))

    def do_kill(self, arg):
        """kill <daemon>: kills a daemon of this unit with SIGKILL (the supervisor then asks for a reset)."""
        name = arg.strip()
        pids = peers.unit_pids(self.root, name) if name in DAEMONS else []
        if not pids:
            print("no running daemon %r of this unit (daemons: %s)" % (name, ", ".join(DAEMONS)))
            return
        for pid in pids:
            os.kill(int(pid), signal.SIGKILL)
        print("killed %s (%s)" % (name, ", ".join(pids)))

    def complete_kill(self, text, *_):
        return choices(DAEMONS, text)

    def do_quit(self, _):
        """quit: leaves the console (the unit keeps running)."""
        return True

    def do_EOF(self, _):
        """EOF: (Ctrl-D) leaves the console as 'quit' does."""
        print()
        return True
