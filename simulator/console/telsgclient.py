"""The head unit's TelSG client as the console plays it: a connection to brisklet's telephone
service (reopened when the unit starts again), its calls, and every event it sends, shown as it
arrives."""
import ctypes
import os
import socket
import struct
import threading
import time

import peers
import telsgwire as wire

PORT = 12651
# Where brisklet serves the head unit: in the unit's network namespace, or on loopback.
NAMESPACE_ADDRESS = "192.168.220.10"
LOOPBACK_ADDRESS = "127.0.0.1"
CLIENT_ID = 5
SERVICE = 0
CLONE_NEWNET = 0x40000000
CONNECTED = 1


class TelSGError(Exception):
    pass


def enter_network_of(pid):
    """Moves the calling thread into the network namespace of the process; the address brisklet
    serves on from there."""
    here = os.stat("/proc/self/ns/net").st_ino
    there = os.stat("/proc/%s/ns/net" % pid).st_ino
    if here == there:
        return LOOPBACK_ADDRESS
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/proc/%s/ns/net" % pid) as ns:
        if libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "cannot enter the unit's network namespace (run as root)")
    return NAMESPACE_ADDRESS


class TelSGClient:
    def __init__(self, root, show):
        self.root = root
        self.show = show
        self.names = wire.Definition()
        self.link = None
        self.sequence = 0
        self.replies = {}
        self.events = []  # (name, fields)
        self.changed = threading.Condition()
        self.access_point = None  # the fields of the last InternetAccessPoint notified
        self.complaint = None

    def start(self):
        threading.Thread(target=self._run, daemon=True).start()

    # The connection.
    def _run(self):
        while True:
            link = self._connect()
            if link is None:
                time.sleep(0.2)
                continue
            with self.changed:
                self.link = link
                self.changed.notify_all()
            self.show("telsg: connected to brisklet")
            threading.Thread(target=self._subscribe, daemon=True).start()
            self._read(link)
            with self.changed:
                self.link = None
                self.replies.clear()
                self.changed.notify_all()
            self.show("telsg: brisklet closed the connection")

    def _connect(self):
        pids = peers.unit_pids(self.root, "brisklet")
        if not pids:
            return None
        try:
            address = enter_network_of(pids[0])
        except OSError as error:
            if str(error) != self.complaint:
                self.complaint = str(error)
                self.show("telsg: %s" % error)
            return None
        try:
            return socket.create_connection((address, PORT), timeout=1.0)
        except OSError:
            return None

    def _read(self, link):
        link.settimeout(None)
        try:
            while True:
                length = struct.unpack(">I", self._receive(link, 4))[0]
                self._dispatch(wire.parse_message(self._receive(link, length)))
        except (OSError, ValueError, ConnectionError):
            link.close()

    @staticmethod
    def _receive(link, n):
        data = b""
        while len(data) < n:
            chunk = link.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def _dispatch(self, parsed):
        kind, _, function, sequence, fields = parsed
        name = self.names.name(function)
        if kind == wire.EVENT:
            if name == "notifyInternetAccessPointChanged" and 1 in fields:
                self.access_point = fields[1][1]
            self.show("telsg < %s %s" % (name, self._event_text(name, function, fields)))
            with self.changed:
                self.events.append((name, fields))
                self.changed.notify_all()
        elif kind in (wire.REPLY, wire.EXCEPTION):
            with self.changed:
                self.replies[sequence] = (kind, fields)
                self.changed.notify_all()

    def _event_text(self, name, function, fields):
        if name != "notifyInternetAccessPointChanged" or 1 not in fields:
            return self.names.arguments(function, fields)
        # The access point in short: which one, its state and its data volume.
        iap = fields[1][1]
        settings = iap.get(6, (0, {}))[1]
        state = self.names.text("DeviceConnectionState", wire.I32, iap.get(4, (0, 0))[1])
        counter = self.names.text("DataVolumeCounter", wire.STRUCT, iap.get(11, (0, {}))[1])
        return "apn=%s state=%s available=%d configured=%d roaming=%d volume=%s deleted=%d" % (
            settings.get(4, (0, ""))[1], state, iap.get(7, (0, 0))[1], iap.get(8, (0, 0))[1],
            iap.get(16, (0, 0))[1], counter, fields.get(2, (0, 0))[1])

    def _subscribe(self):
        try:
            self.call("subscribe")
        except TelSGError as error:
            self.show("telsg: subscribe failed: %s" % error)

    # Calls.
    def connected(self):
        return self.link is not None

    def call(self, method, fields=None, timeout=20.0):
        """One call of the telephone service; the reply's fields. Raises TelSGError."""
        fields = dict(fields or {})
        fields[wire.CLIENT_FIELD] = (wire.I16, CLIENT_ID)
        with self.changed:
            link = self.link
            if link is None:
                raise TelSGError("brisklet is not reachable (yet): it serves the head unit once the WLAN is up")
            self.sequence += 1
            sequence = self.sequence
        link.sendall(wire.message(wire.CALL, SERVICE, wire.function_id(method), sequence, fields))
        deadline = time.monotonic() + timeout
        with self.changed:
            while sequence not in self.replies and self.link is link and time.monotonic() < deadline:
                self.changed.wait(deadline - time.monotonic())
            reply = self.replies.pop(sequence, None)
        if reply is None:
            raise TelSGError("no answer to %s within %.0f s" % (method, timeout))
        kind, answer = reply
        if kind == wire.EXCEPTION:
            raise TelSGError("%s refused: %s" % (method, " ".join(str(v) for _, v in answer.values())))
        return answer

    def mark(self):
        with self.changed:
            return len(self.events)

    def wait_event(self, start, check, timeout):
        """The first event since `start` (a mark) for which check(name, fields) holds, or None."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for name, fields in self.events[start:]:
                    if check(name, fields):
                        return name, fields
                if time.monotonic() >= deadline:
                    return None
                self.changed.wait(deadline - time.monotonic())

    def confirm_access_point(self):
        """Takes the access point last notified (the predefined one) as the user's choice."""
        if self.access_point is None:
            raise TelSGError("brisklet has notified no access point yet (the SIM's network is not known yet)")
        iap = dict(self.access_point)
        iap[8] = (wire.BOOL, 1)
        iap[18] = (wire.BOOL, 1)
        self.call("setInternetAccessPoint", {1: (wire.STRUCT, iap)})
