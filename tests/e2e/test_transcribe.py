""""transcribe" against a real sound server and the real whisper.cpp with the test model.

The test model says "hello world" whatever it hears, so every run that reaches whisper.cpp with
audio has that text; a run without samples has none.
"""

import json
import os
import shutil
import tempfile
import unittest

from sonicward_testing import harness

from sonicward_testing.malformed_models import without_blank_token


def lines(stdout):
    """The event lines of a run, each checked for its CR LF end and parsed."""
    assert stdout.endswith(b"\r\n"), stdout
    raw = stdout[:-2].split(b"\r\n")
    for line in raw:
        assert b"\n" not in line and b"\r" not in line, stdout
    return [json.loads(line) for line in raw]


class Transcribe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.PulseServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def run_transcribe(self, model, ms):
        return self.server.run(["transcribe", model, str(ms)], timeout=120)

    def test_one_transcript_event_with_the_requested_duration(self):
        for ms, duration, text in [(0, 0, ""), (1500, 1.5, "hello world")]:
            with self.subTest(ms=ms):
                r = self.run_transcribe(harness.model_file(), ms)
                self.assertEqual(r.returncode, 0, r.stderr[-400:])
                events = lines(r.stdout)
                self.assertEqual(len(events), 1, r.stdout)
                self.assertEqual(list(events[0]), ["type", "text", "duration", "elapsed"])
                self.assertEqual(events[0]["type"], "transcript")
                self.assertEqual(events[0]["text"], text)
                self.assertEqual(events[0]["duration"], duration)
                self.assertGreaterEqual(events[0]["elapsed"], 0)

    def test_a_decoding_that_throws_gives_an_empty_text(self):
        d = tempfile.mkdtemp(prefix="sw-noblank-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "no-blank.bin")
        with open(harness.model_file(), "rb") as f, open(path, "wb") as out:
            out.write(without_blank_token(f.read()))
        r = self.run_transcribe(path, 1000)
        self.assertEqual(r.returncode, 0, r.stderr[-400:])
        events = lines(r.stdout)
        self.assertEqual(len(events), 1, r.stdout)
        self.assertEqual((events[0]["type"], events[0]["text"], events[0]["duration"]),
                         ("transcript", "", 1))

    def test_a_model_that_does_not_load_is_the_only_line(self):
        d = tempfile.mkdtemp(prefix="sw-paths-")
        self.addCleanup(shutil.rmtree, d, True)
        paths = {
            "missing": os.path.join(d, "no-such-model.bin"),
            "directory": d,
            "backslashes": "C:\\models\\ggml \"base\".bin",
        }
        for name, path in paths.items():
            with self.subTest(name):
                r = self.run_transcribe(path, 1500)
                escaped = path.replace("\\", "\\\\").replace('"', '\\"')
                self.assertEqual(r.stdout, b'{"type":"error","message":"failed to load model: '
                                 + escaped.encode() + b'"}\r\n')
                self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    harness.main()
