"""The head unit as the console plays it: its hands-free link (AT commands), its RDP link, the
handset's RHP link and the head unit's phonebook and message clients, each through the bridge of
marlend's kit. Every line a link receives is shown as it arrives."""
import threading

import peers

# "+ERROR" is the handset link's (RHP) refusal.
FINAL = ("OK", "ERROR", "+CME ERROR", "NO CARRIER", "BUSY", "+RERR", "+ERROR")
IDENTIFICATION = 'AT+I="Vexo55 Infotainment Head Unit QX","HU","v2.0"'
HANDSET_IDENTIFICATION = 'AT+I="QX-BTH-HANDSET-VEXO55-MK5-A","BTH","0.5","5.5CY17High"'
# The modem's SIM as the head unit names it: the pool address of any SIM.
MODEM_ADDRESS = "02:5a:c3:00:00:00"
# The last line of the hands-free service level connection: the gateway's hold features.
SLC_DONE = "+CHLD:"
# What a head unit's phonebook client asks for: version, name, numbers, e-mail, call time
# (the PBAP property bits of VERSION, FN, N, TEL and X-IRMC-CALL-DATETIME).
PBAP_FILTER = "10000087"
COMMAND_LIMIT = 40.0
OBEX_LIMIT = 70.0


def is_final(line):
    return any(line == f or line.startswith(f + ":") or line.startswith(f + " ") for f in FINAL)


def has_final(lines):
    return any(is_final(line) for line in lines)


def connection_outcome(lines):
    """The +RCON line that ends a connection attempt: a connected device (types 0 to 3; 4 and 5
    only say it is being prepared) or "failed" ("none" reports that the earlier device went), or
    an error."""
    for line in lines:
        if line.startswith("+RCON:") and line != '+RCON:"none"' and line.rsplit(",", 1)[-1] not in ("4", "5"):
            return True
        if line == "ERROR" or line.startswith("+RERR"):
            return True
    return False


class HeadUnit:
    def __init__(self, root, show):
        self.show = show
        self.hfp = peers.Link(root, "tarn_sim_hu_hfp", "hf", b"\r", show, opened=self._slc)
        self.rdp = peers.Link(root, "tarn_sim_hu_rdp", "rdp", b"\r", show,
                              opened=lambda: self.identified.discard(self.rdp), heard=self._telephone_report)
        self.rhp = peers.Link(root, "tarn_sim_bth_rhp", "rhp", b"\r", show,
                              opened=lambda: self.identified.discard(self.rhp))
        done = peers.framed(peers.last_line_is(b"ok", b"error"))
        self.obex = peers.Requests(root, "tarn_sim_hu_obex", done, "the head unit's OBEX bridge")
        # The links that said who they are since they (re)opened: the unit takes commands only then.
        self.identified = set()

    def start(self):
        for link in (self.hfp, self.rdp, self.rhp):
            link.start()

    def _slc(self):
        """At its service level connection the head unit asks for the caller's number (+CLIP)."""
        start = self.hfp.mark_now()
        _, done = self.hfp.wait_for(
            start, lambda ls: any(l.startswith(SLC_DONE) for l in ls) and ls[-1] == "OK", COMMAND_LIMIT)
        if done:
            self._enable_caller_id()

    def _enable_caller_id(self):
        try:
            self.at("AT+CLIP=1")
        except peers.PeerError:
            pass

    def _telephone_report(self, line):
        """A telephone connected (+RCON with types 0 to 3): the head unit asks it for the caller's
        number, which it refused while there was none."""
        if line.startswith("+RCON:") and line.rsplit(",", 1)[-1] in ("0", "1", "2", "3"):
            threading.Thread(target=self._enable_caller_id, daemon=True).start()

    def at(self, line, timeout=COMMAND_LIMIT):
        """One AT command on the hands-free link; the lines up to its final result, and whether
        it came."""
        return self.hfp.exchange(line, has_final, timeout)

    def _identify(self, link, identification):
        if link not in self.identified:
            lines, _ = link.exchange(identification, has_final, COMMAND_LIMIT)
            if "OK" in lines:
                self.identified.add(link)

    def rdp_command(self, line, check=has_final, timeout=COMMAND_LIMIT):
        self._identify(self.rdp, IDENTIFICATION)
        return self.rdp.exchange(line, check, timeout)

    def connect(self, address):
        """AT+RCON= on the RDP link; waits for the outcome (+RCON: ...)."""
        return self.rdp_command("AT+RCON=" + address, connection_outcome, 90.0)

    def rhp_command(self, line):
        self._identify(self.rhp, HANDSET_IDENTIFICATION)
        return self.rhp.exchange(line, has_final, COMMAND_LIMIT)

    def obex_command(self, line):
        return self.obex.ask(line, OBEX_LIMIT)

    def pull(self, book):
        """The phonebook object (vCards) of telecom/<book>.vcf, or the error text."""
        self.obex.ask("pbap connect", OBEX_LIMIT)
        return self._data(self.obex.ask("pbap pull telecom/%s.vcf %s" % (book, PBAP_FILTER), OBEX_LIMIT))

    def map_instances(self):
        answer = self.obex.ask("map instances", OBEX_LIMIT).decode().split("\n")
        return [int(a) for a in answer if a.isdigit()]

    def map_connect(self, instance):
        answer = self.obex.ask("map connect %d" % instance, OBEX_LIMIT).decode(errors="replace").strip()
        return "" if answer == "ok" else answer

    def map_list(self, instance, folder):
        return self._data(self.obex.ask("map list %d %s" % (instance, folder), OBEX_LIMIT))

    def map_get(self, instance, handle):
        return self._data(self.obex.ask("map get %d %s" % (instance, handle), OBEX_LIMIT))

    @staticmethod
    def _data(answer):
        data = peers.data_of(answer)
        return (data, "") if data is not None else (None, answer.decode(errors="replace").strip())
