"""The console's terminal: what any thread prints, in whole lines, written at once while no prompt
is shown and above the prompt while one is, the prompt drawn again below it."""
import asyncio
import threading

from prompt_toolkit.application import run_in_terminal
from prompt_toolkit.output import create_output


class Screen:
    """Stands in for sys.stdout (and sys.stderr). One lock orders every line against the start and
    the end of the prompt: a line written before the prompt is first drawn stays above it, a line
    written while the prompt is shown goes through the prompt's loop, which hides the prompt,
    writes the line and draws the prompt again."""

    def __init__(self, terminal):
        self.terminal = terminal  # the real stdout
        self.output = create_output(stdout=terminal)  # what the prompt draws with
        self.lock = threading.Lock()
        self.partial = threading.local()  # each thread's line until its newline
        self.loop = None  # the prompt's loop while the prompt is shown
        self.pending = []  # lines for the prompt's loop to write above the prompt

    # The part of a file that print() and tracebacks use.
    def write(self, text):
        head, newline, rest = (getattr(self.partial, "text", "") + text).rpartition("\n")
        self.partial.text = rest
        if newline:
            self._put(head + newline)
        return len(text)

    def flush(self):
        text = getattr(self.partial, "text", "")
        self.partial.text = ""
        if text:
            self._put(text)

    def prompt(self, session, message):
        """session.prompt(message) with what other threads print meanwhile above it."""

        async def prompting():
            try:
                return await session.prompt_async(message, pre_run=self._shown)
            finally:
                self._hidden()

        return asyncio.run(prompting())

    def _put(self, text):
        with self.lock:
            if self.loop is None:
                self._write(text)
                return
            self.pending.append(text)
            if len(self.pending) == 1:
                self.loop.call_soon_threadsafe(run_in_terminal, self._write_pending)

    def _write_pending(self):
        with self.lock:
            self._drain()

    def _shown(self):
        # In the prompt's loop, before the prompt is first drawn.
        with self.lock:
            self.loop = asyncio.get_running_loop()

    def _hidden(self):
        # In the prompt's loop, once it took its line (or gave up): what is still pending is
        # written now, before any later line.
        with self.lock:
            self.loop = None
            self._drain()

    def _drain(self):
        text = "".join(self.pending)
        self.pending = []
        self._write(text)

    def _write(self, text):
        if text:
            self.terminal.buffer.write(text.encode(self.terminal.encoding or "utf-8", "replace"))
            self.terminal.buffer.flush()
