"""Watches the unit as a whole: its daemons that end or start, the vehicle processor's resets of
the unit, and the unit's end."""
import threading
import time

import peers

STEP = 0.25


class UnitWatch:
    def __init__(self, root, vehicle, show, daemons):
        self.root = root
        self.vehicle = vehicle
        self.show = show
        self.daemons = daemons

    def start(self):
        threading.Thread(target=self._run, daemon=True).start()

    def _resets(self):
        """(resets so far, resetting) from the vehicle processor, or None without a unit."""
        try:
            words = self.vehicle.ask("resets", timeout=5.0).decode().split()
            return int(words[1]), "resetting" in words
        except (peers.PeerError, OSError, ValueError, IndexError):
            return None

    def _run(self):
        resets = self._resets()
        running = peers.unit_processes(self.root, self.daemons)
        while True:
            time.sleep(STEP)
            now = self._resets()
            if resets is not None and now is None:
                self.show("unit: the unit has stopped (its vehicle processor is gone)")
            elif resets is None and now is not None:
                self.show("unit: a unit runs below %s" % self.root)
            elif now is not None and now[0] > resets[0]:
                self.show("vehicle: the unit was reset (reset %d of this run): every daemon and simulated peer"
                          " ended, the unit starts again" % now[0])
            resets = now
            current = peers.unit_processes(self.root, self.daemons)
            for name in self.daemons:
                gone = set(running.get(name, [])) - set(current.get(name, []))
                came = set(current.get(name, [])) - set(running.get(name, []))
                for pid in sorted(gone):
                    self.show("unit: %s (pid %s) ended" % (name, pid))
                for pid in sorted(came):
                    self.show("unit: %s runs (pid %s)" % (name, pid))
            running = current
