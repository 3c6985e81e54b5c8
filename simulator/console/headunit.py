"""The head unit as the console plays it: its hands-free link (AT commands), its RDP link and its
phonebook and message clients, each through the bridge of marlend's kit."""
import time

import peers

FINAL = ("OK", "ERROR", "+CME ERROR", "NO CARRIER", "BUSY")
IDENTIFICATION = 'AT+I="Vexo55 Infotainment Head Unit QX","HU","v2.0"'
# The modem's SIM as the head unit names it: the pool address of any SIM.
MODEM_ADDRESS = "02:5a:c3:00:00:00"


def has_final(lines):
    return any(l == f or l.startswith(f + ":") for l in lines for f in FINAL)


class HeadUnit:
    def __init__(self, root):
        self.hfp = peers.Stream(root, "tarn_sim_hu_hfp", b"\r")
        self.rdp = peers.Stream(root, "tarn_sim_hu_rdp", b"\r")
        self.obex = peers.Requests(root, "tarn_sim_hu_obex", peers.last_line_is(b"ok", b"error"))
        self.identified = False

    def _exchange(self, link, line, timeout, check=has_final, settle=1.0):
        start = len(link.lines)
        link.send(line)
        link.wait_for(start, check, timeout)
        # Unsolicited results that the command brings about follow its final result.
        time.sleep(settle)
        return link.lines[start:]

    def at(self, line, timeout=35.0):
        """One AT command on the hands-free link: every line the head unit receives meanwhile."""
        return self._exchange(self.hfp, line, timeout)

    def listen(self, seconds):
        """Opens the hands-free link if needed; the lines that arrive within `seconds`."""
        start = len(self.hfp.lines)
        self.hfp.open()
        time.sleep(seconds)
        return self.hfp.lines[start:]

    def identify(self):
        if self.identified:
            return []
        lines = self._exchange(self.rdp, IDENTIFICATION, 10.0)
        self.identified = "OK" in lines
        return lines

    def connect(self, address):
        """AT+RCON= on the RDP link; waits for the outcome (+RCON: ...)."""
        lines = self.identify()
        return lines + self._exchange(self.rdp, "AT+RCON=" + address, 60.0,
                                      check=lambda ls: any(l.startswith("+RCON:") for l in ls) or "ERROR" in ls)

    def rdp_command(self, line):
        return self.identify() + self._exchange(self.rdp, line, 10.0)

    def obex_command(self, line):
        return self.obex.ask(line)

    def pull(self, book):
        """The phonebook object (vCards) of telecom/<book>.vcf, or the error text."""
        self.obex.ask("pbap connect")
        answer = self.obex.ask("pbap pull telecom/%s.vcf" % book)
        data = peers.data_of(answer)
        return (data, "") if data is not None else (None, answer.decode(errors="replace").strip())

    def messages(self, instance, folder="telecom/msg/inbox"):
        self.obex.ask("map connect %d" % instance)
        answer = self.obex.ask("map list %d %s" % (instance, folder))
        data = peers.data_of(answer)
        return (data, "") if data is not None else (None, answer.decode(errors="replace").strip())

    def map_instances(self):
        answer = self.obex.ask("map instances").decode().split("\n")
        return [int(a) for a in answer if a.isdigit()]
