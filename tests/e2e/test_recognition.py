"""Recognition end to end: espeak-ng speech played into a private sound server, captured from
the loopback by "transcribe" and "listen", recognised by whisper.cpp with the project's model.

Playback is timed to the program's captures: every capture opens a record stream on the
server, and `pactl subscribe` reports it the moment it appears; each phrase starts shortly
after the stream of the capture that should hear it, and is short enough to end well inside it.
"""

import json
import os
import queue
import subprocess
import tempfile
import threading
import time
import unittest

import harness

MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "models",
                     "sonicward-en-tiny.bin")
VOICE = "en"
SPEED = 160
START_DELAY = 0.25  # seconds from a capture stream's appearance to the start of playback


class CaptureWatch:
    """Reports each record stream that appears on the server (one per capture)."""

    def __init__(self, server):
        self.server = server
        self.captures = queue.Queue()
        self.any_line = threading.Event()
        self.proc = server.popen(["stdbuf", "-oL", "pactl", "subscribe"], stdout=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()
        # Subscribed once an event of our own making comes through.
        deadline = time.monotonic() + 10
        while not self.any_line.wait(0.2):
            if time.monotonic() > deadline:
                raise RuntimeError("pactl subscribe reports nothing")
            server.pactl("set-sink-volume", "sw_sink", "100%")

    def _read(self):
        for line in self.proc.stdout:
            self.any_line.set()
            if b"'new' on source-output" in line:
                self.captures.put(time.monotonic())

    def next_capture(self, timeout=20):
        return self.captures.get(timeout=timeout)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Events:
    """The program's standard output, one parsed event line at a time."""

    def __init__(self, proc):
        self.lines = queue.Queue()
        self.all = []
        self.reader = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self.reader.start()

    def _read(self, proc):
        for raw in proc.stdout:
            ev = json.loads(raw.decode("utf-8"))
            self.all.append(ev)
            self.lines.put(ev)

    def next(self, timeout=20):
        return self.lines.get(timeout=timeout)

    def wait_end(self):
        self.reader.join(10)


def listen_through(proc, watch, play, phrases, stop_line=b"STOP\n", timeout=30):
    """Drives a running "listen": plays each phrase with play(capture_start, text) as a capture
    starts, then writes stop_line. Returns the two events before the first capture, the next
    event after each phrase, the one after the stop line, and the Events."""
    events = Events(proc)
    first = [events.next(timeout), events.next(timeout)]
    players = [play(watch.next_capture(timeout), p) for p in phrases]
    heard = [events.next(timeout) for _ in phrases]
    proc.stdin.write(stop_line)
    proc.stdin.flush()
    last = events.next(timeout)
    proc.wait(timeout)
    events.wait_end()
    for player in players:
        player.wait(10)
    return first, heard, last, events


def transcripts(events):
    return [ev["text"] for ev in events if ev.get("type") == "transcript"]


@unittest.skipUnless(os.path.exists(MODEL), "model file missing")
class RecognitionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sw-recognition-")
        cls.wavs = {}

    @classmethod
    def tearDownClass(cls):
        import shutil

        shutil.rmtree(cls.dir, ignore_errors=True)

    def speech(self, text):
        if text not in self.wavs:
            path = os.path.join(self.dir, "%d.wav" % len(self.wavs))
            self.wavs[text] = harness.espeak_wav(path, text, voice=VOICE, speed=SPEED)
        return self.wavs[text]

    def play_after(self, server, capture_start, text):
        time.sleep(max(0.0, capture_start + START_DELAY - time.monotonic()))
        return server.play(self.speech(text))

    def test_transcribe_prints_the_phrase_that_plays(self):
        phrase = "warning three alarm"
        with harness.PulseServer() as server:
            watch = CaptureWatch(server)
            proc = server.popen([harness.program(), "transcribe", MODEL, "4000"],
                                stdout=subprocess.PIPE)
            player = self.play_after(server, watch.next_capture(), phrase)
            out, _ = proc.communicate(timeout=60)
            player.wait(10)
            watch.close()
            proc.stdout.close()
        self.assertEqual(proc.returncode, 0)
        events = [json.loads(line) for line in out.decode("utf-8").splitlines()]
        self.assertEqual(transcripts(events), [phrase])
        self.assertEqual(len(events), 1)

    def test_listen_prints_three_phrases_in_order_then_exiting(self):
        phrases = ["hello start meeting", "stop alarm now", "seven two nine"]
        with harness.PulseServer() as server:
            watch = CaptureWatch(server)
            proc = server.popen([harness.program(), "listen", MODEL, "3000"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            first, heard, last, events = listen_through(
                proc, watch, lambda start, text: self.play_after(server, start, text), phrases)
            watch.close()
            proc.stdin.close()
            proc.stdout.close()
        self.assertEqual(first, [{"type": "status", "message": "model_loading"},
                                 {"type": "status", "message": "model_ready"}])
        self.assertEqual([ev.get("text") for ev in heard], phrases)
        for ev in heard:
            self.assertEqual(ev["type"], "transcript")
            self.assertEqual(ev["duration"], 3)
        self.assertEqual(last, {"type": "status", "message": "exiting"})
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(transcripts(events.all), phrases)

    def test_silence_gives_no_transcript_in_listen(self):
        with harness.PulseServer() as server:
            watch = CaptureWatch(server)
            proc = server.popen([harness.program(), "listen", MODEL, "2000"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            events = Events(proc)
            for _ in range(3):
                watch.next_capture()  # two whole chunks transcribed, a third under way
            proc.stdin.write(b"STOP\n")
            proc.stdin.flush()
            proc.wait(30)
            events.wait_end()
            watch.close()
            proc.stdin.close()
            proc.stdout.close()
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(events.all, [{"type": "status", "message": "model_loading"},
                                      {"type": "status", "message": "model_ready"},
                                      {"type": "status", "message": "exiting"}])

    def test_silence_gives_an_empty_text_in_transcribe(self):
        with harness.PulseServer() as server:
            result = server.run(["transcribe", MODEL, "2000"])
        self.assertEqual(result.returncode, 0)
        events = [json.loads(line) for line in result.stdout.decode("utf-8").splitlines()]
        self.assertEqual(transcripts(events), [""])
        self.assertEqual(len(events), 1)


if __name__ == "__main__":
    harness.main()
