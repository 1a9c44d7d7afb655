""""warn" against a real sound server: what reaches the sink's monitor is the clip, with the gain
1.05 and the clamp, on the sink's first channel; the status comes after the clip has played."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import wave

import numpy

import harness

RATE = 22050  # espeak-ng's own rate: warn does no rate conversion
CHANNELS = 2
GAIN = numpy.float32(1.05)
# The sink mixes in 16 bits: a few steps of 2^-15 either way.
TOLERANCE = 2e-4
NO_SERVER_BOUND = 15.0


def clip_samples(path):
    with wave.open(path, "rb") as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2
        return numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def expected_channel0(samples):
    x = samples.astype(numpy.float32) * numpy.float32(2.0 ** -15) * GAIN
    return numpy.clip(x, numpy.float32(-1.0), numpy.float32(1.0))


def best_offset(recorded, wanted):
    n = len(recorded) + len(wanted)
    size = 1 << (n - 1).bit_length()
    spectrum = numpy.fft.rfft(recorded, size) * numpy.conj(numpy.fft.rfft(wanted, size))
    return int(numpy.argmax(numpy.fft.irfft(spectrum, size)[: len(recorded)]))


def event(line_bytes):
    assert line_bytes.endswith(b"\r\n"), line_bytes
    return json.loads(line_bytes[:-2])


class Warn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="sw-warn-")
        cls.server = harness.PulseServer(rate=RATE, channels=CHANNELS).start()
        speech = harness.espeak_wav(os.path.join(cls.tmp, "speech.wav"),
                                    "Warning. Somebody is listening.")
        # Full scale, so that the loudest samples meet the clamp.
        cls.clip = os.path.join(cls.tmp, "clip.wav")
        harness.sox(speech, cls.clip, "gain", "-n")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def monitor_recorder(self, path):
        def monitor_clients():
            return self.server.recorded_sources().count("sw_sink.monitor")

        before = monitor_clients()
        rec = self.server.popen(["parecord", "--raw", "--device=sw_sink.monitor",
                                 "--format=float32le", "--rate=%d" % RATE,
                                 "--channels=%d" % CHANNELS, "--latency-msec=10", path])
        self.addCleanup(rec.wait)
        self.addCleanup(rec.terminate)
        deadline = time.monotonic() + 10
        while monitor_clients() == before:
            self.assertLess(time.monotonic() - deadline, 0, "the recorder did not start")
            time.sleep(0.02)
        return rec

    def play_and_record(self, clip):
        """Runs "warn" on clip while the monitor is recorded: the run, its wall time, and the
        frames of the recording where the clip is found."""
        recording = os.path.join(self.tmp, "monitor.f32")
        rec = self.monitor_recorder(recording)
        start = time.monotonic()
        p = self.server.run(["warn", clip], timeout=60)
        elapsed = time.monotonic() - start
        time.sleep(0.3)
        rec.terminate()
        rec.wait()
        recorded = numpy.fromfile(recording, dtype="<f4").reshape(-1, CHANNELS)
        wanted = expected_channel0(clip_samples(clip))
        offset = best_offset(recorded[:, 0].astype(numpy.float64), wanted.astype(numpy.float64))
        return p, elapsed, recorded[offset: offset + len(wanted)]

    def assert_played(self, clip):
        p, elapsed, played = self.play_and_record(clip)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(p.stdout, b'{"type":"status","message":"warn_complete"}\r\n')
        self.assertEqual(p.stderr, b"")
        wanted = expected_channel0(clip_samples(clip))
        self.assertGreaterEqual(elapsed, len(wanted) / RATE)
        self.assertEqual(len(played), len(wanted), "the recording misses the end of the clip")
        self.assertLess(float(numpy.max(numpy.abs(played[:, 0] - wanted))), TOLERANCE)
        self.assertLess(float(numpy.max(numpy.abs(played[:, 1]))), TOLERANCE)

    # pipewire-pulse holds back a tail shorter than one graph request.
    @harness.expected_failure_on_pipewire
    def test_plays_the_clip_with_the_gain_on_the_first_channel(self):
        wanted = expected_channel0(clip_samples(self.clip))
        self.assertGreater(int(numpy.count_nonzero(wanted >= 1.0)), 0, "no sample is clamped")
        self.assert_played(self.clip)

    # pipewire-pulse holds back a tail shorter than one graph request.
    @harness.expected_failure_on_pipewire
    def test_a_clip_shorter_than_the_servers_prebuffer_plays_whole(self):
        short = harness.tone_wav(os.path.join(self.tmp, "short.wav"), 0.05, freq=700.0,
                                 rate=RATE)
        self.assert_played(short)

    def test_a_file_that_is_no_wav_is_refused_with_its_path(self):
        text = os.path.join(self.tmp, "notes.txt")
        with open(text, "wb") as f:
            f.write(b"this is not a sound\n" * 10)
        for path in (text, os.path.join(self.tmp, "missing.wav"), "C:\\no\\such\\file.wav"):
            with self.subTest(path=path):
                p = self.server.run(["warn", path], timeout=30)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stderr, b"")
                escaped = path.replace("\\", "\\\\").encode()
                self.assertEqual(p.stdout, b'{"type":"error","message":"failed to load WAV: '
                                 + escaped + b'"}\r\n')
                self.assertEqual(event(p.stdout)["message"], "failed to load WAV: " + path)


class WithoutServer(unittest.TestCase):
    def test_playback_fails_within_the_bound(self):
        tmp = tempfile.mkdtemp(prefix="sw-warn-")
        self.addCleanup(shutil.rmtree, tmp, True)
        clip = harness.tone_wav(os.path.join(tmp, "tone.wav"), 0.5, rate=RATE)
        start = time.monotonic()
        p = harness.run(["warn", clip], env=harness.no_server_env(), timeout=60)
        self.assertLess(time.monotonic() - start, NO_SERVER_BOUND)
        self.assertEqual((p.returncode, p.stderr), (1, b""))
        self.assertEqual(p.stdout, b'{"type":"error","message":"playback failed"}\r\n')


if __name__ == "__main__":
    harness.main()
