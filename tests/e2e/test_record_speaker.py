""""recordSpeaker" against a real sound server: the file is the sink's monitor, byte for byte, in
the sink's format (32-bit float at its rate and channel count)."""

import os
import shutil
import tempfile
import time
import unittest

import numpy

from sonicward_testing import harness, signals

RATE = 48000
CHANNELS = 2
BLOCK_ALIGN = 4 * CHANNELS
# How much less than the duration a recording may hold: the stream starts a little after the
# clock does, and the packets that arrive after the last drain are not read.
SHORTFALL_MS = 200
NO_SERVER_BOUND = 10.0


def floats(path):
    return numpy.fromfile(path, dtype="<f4")


def aligned_correlation(recorded, played):
    """The normalised correlation of played against recorded at their best alignment."""
    lag = signals.best_lag(recorded, played)
    segment = recorded[lag: lag + len(played)]
    reference = played[: len(segment)]
    denominator = numpy.linalg.norm(segment) * numpy.linalg.norm(reference)
    return float(numpy.dot(segment, reference) / denominator) if denominator > 0 else 0.0


class RecordSpeaker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="sw-record-")
        cls.server = harness.PulseServer(rate=RATE, channels=CHANNELS).start()
        cls.speech = harness.espeak_wav(os.path.join(cls.tmp, "speech.wav"),
                                        "The quick brown fox jumps over the lazy dog.")
        # What the sink makes of it: its rate, float, the mono voice on both channels.
        reference = os.path.join(cls.tmp, "speech.f32")
        harness.sox(cls.speech, "-t", "raw", "-e", "floating-point", "-b", "32", "-r",
                    str(RATE), "-c", str(CHANNELS), reference)
        cls.played = floats(reference).reshape(-1, CHANNELS)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def test_records_what_is_played(self):
        out = self.path("speech.raw")
        duration_ms = 4000
        recording = self.server.popen([harness.program(), "recordSpeaker", out,
                                       str(duration_ms)], stdout=harness.subprocess.PIPE)
        self.addCleanup(recording.wait)
        # The voice starts once the recording's stream is there.
        deadline = time.monotonic() + 10
        while self.server.recorded_sources().count("sw_sink.monitor") < 2:
            self.assertLess(time.monotonic(), deadline, "the recording did not start")
            time.sleep(0.02)
        time.sleep(0.1)
        player = self.server.play(self.speech)
        self.assertEqual(player.wait(timeout=30), 0)
        stdout, _ = recording.communicate(timeout=30)
        recording.stdout.close()
        self.assertEqual(recording.returncode, 0)
        self.assertEqual(stdout, out.encode() + b"\r\n")

        size = os.path.getsize(out)
        self.assertEqual(size % BLOCK_ALIGN, 0)
        expected = duration_ms * RATE // 1000 * BLOCK_ALIGN
        self.assertLessEqual(size, expected + 2 * 480 * BLOCK_ALIGN)
        self.assertGreaterEqual(size, expected - SHORTFALL_MS * RATE // 1000 * BLOCK_ALIGN)

        recorded = floats(out).reshape(-1, CHANNELS)
        self.assertGreater(len(recorded), len(self.played), "the recording misses the voice")
        for channel in range(CHANNELS):
            with self.subTest(channel=channel):
                correlation = aligned_correlation(recorded[:, channel].astype(numpy.float64),
                                                  self.played[:, channel].astype(numpy.float64))
                self.assertGreater(correlation, 0.9)

    def test_zero_milliseconds_gives_an_empty_file(self):
        out = self.path("empty.raw")
        with open(out, "wb") as f:
            f.write(b"old content")
        p = self.server.run(["recordSpeaker", out, "0"], timeout=30)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, out.encode() + b"\r\n", b""))
        self.assertEqual(os.path.getsize(out), 0)

    def test_a_folder_that_does_not_exist_fails_silently(self):
        out = self.path(os.path.join("missing", "x.raw"))
        p = self.server.run(["recordSpeaker", out, "100"], timeout=30)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (1, b"", b""))
        self.assertFalse(os.path.exists(out))


class WithoutServer(unittest.TestCase):
    def test_fails_silently_and_leaves_the_file_alone(self):
        tmp = tempfile.mkdtemp(prefix="sw-record-")
        self.addCleanup(shutil.rmtree, tmp, True)
        out = os.path.join(tmp, "kept.raw")
        with open(out, "wb") as f:
            f.write(b"keep me")
        start = time.monotonic()
        p = harness.run(["recordSpeaker", out, "1000"], env=harness.no_server_env(), timeout=30)
        self.assertLess(time.monotonic() - start, NO_SERVER_BOUND)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (1, b"", b""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"keep me")


if __name__ == "__main__":
    harness.main()
