"""The program's event lines: one JSON object a line, each ended by CR LF, flushed as written."""

import json
import queue
import threading
import time


def line(event):
    """The bytes the program writes for event (a dict), line end included."""
    return json.dumps(event, separators=(",", ":"), ensure_ascii=False).encode() + b"\r\n"


def status(message):
    return {"type": "status", "message": message}


def error(message):
    return {"type": "error", "message": message}


def parse(stdout):
    """The events of a whole standard output. Every line must end in CR LF and hold no other
    line end."""
    assert stdout.endswith(b"\r\n") or stdout == b"", stdout
    lines = stdout.split(b"\r\n")[:-1]
    for raw in lines:
        assert b"\n" not in raw and b"\r" not in raw, stdout
    return [json.loads(raw) for raw in lines]


def without_numbers(event):
    """An event without its timing numbers, for comparison."""
    return {k: v for k, v in event.items() if k not in ("duration", "elapsed")}


def transcripts(events):
    """The texts of the transcript events, in order."""
    return [ev["text"] for ev in events if ev.get("type") == "transcript"]


class Reader:
    """The events of a running program, each with the time it arrived, as they come.

    next() gives (arrival time, event), or None once standard output has ended; `raw` keeps
    the lines as they came, `timed` the (arrival time, event) pairs.
    """

    def __init__(self, proc):
        self.raw = []
        self.timed = []
        self._items = queue.Queue()
        self._thread = threading.Thread(target=self._read, args=(proc.stdout,), daemon=True)
        self._thread.start()

    def _read(self, stdout):
        for raw in iter(stdout.readline, b""):
            item = (time.monotonic(), json.loads(raw))
            self.raw.append(raw)
            self.timed.append(item)
            self._items.put(item)
        self._items.put(None)

    @property
    def all(self):
        """The events so far."""
        return [event for _, event in self.timed]

    def next(self, timeout=60):
        return self._items.get(timeout=timeout)

    def next_event(self, timeout=60):
        """The next event itself; an error once standard output has ended."""
        item = self.next(timeout)
        if item is None:
            raise AssertionError("standard output ended; so far: %r" % self.raw)
        return item[1]

    def wait_end(self, timeout=10):
        self._thread.join(timeout)
