"""What the sound server reports of itself (`pactl subscribe`): the streams that clients open,
for tests that must time playback to the program's captures or count its streams."""

import queue
import re
import subprocess
import threading
import time

_EVENT = re.compile(rb"Event '(new|change|remove)' on ([a-z-]+) #(\d+)")


class ServerEvents:
    """The server's event lines from the moment the subscription is live (the constructor
    returns only then, so that nothing the caller does next is missed)."""

    def __init__(self, server):
        self.server = server
        self._lines = []
        self._seen = threading.Condition()
        self.proc = server.popen(["stdbuf", "-oL", "pactl", "subscribe"], stdout=subprocess.PIPE)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        self.caught_up()

    def _read(self):
        for raw in self.proc.stdout:
            event = _EVENT.search(raw)
            with self._seen:
                self._lines.append(raw)
                self._seen.notify_all()
            if event is not None:
                kind, facility, index = event.groups()
                self.on_event(kind.decode(), facility.decode(), int(index), time.monotonic())

    def on_event(self, kind, facility, index, at):
        """Called on the reading thread for every event line."""

    def caught_up(self, timeout=10):
        """Returns once every event up to now has been read: the removal of a client of our
        own is the last of them (the first clients may come before the subscription)."""
        deadline = time.monotonic() + timeout
        while True:
            info = self.server.pactl("info").stdout.decode()
            index = info.split("Client Index: ", 1)[1].split()[0]
            removed = b"Event 'remove' on client #%s\n" % index.encode()
            with self._seen:
                if self._seen.wait_for(lambda: removed in self._lines, timeout=0.5):
                    return
            if time.monotonic() > deadline:
                raise RuntimeError("pactl subscribe reports nothing")

    def lines(self):
        with self._seen:
            return list(self._lines)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self._thread.join(10)
        self.proc.stdout.close()


class CaptureWatch(ServerEvents):
    """The time at which each record stream appears on the server: each one is a capture of the
    program starting (every capture opens a stream of its own)."""

    def __init__(self, server):
        self.captures = queue.Queue()
        super().__init__(server)

    def on_event(self, kind, facility, index, at):
        if kind == "new" and facility == "source-output":
            self.captures.put(at)

    def next_capture(self, timeout=20):
        return self.captures.get(timeout=timeout)
