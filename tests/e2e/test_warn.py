""""warn" against a real sound server: what reaches the sink's monitor is the clip, with the gain
1.05 and the clamp, on the sink's first channel; the status comes after the clip has played."""

import os
import shutil
import tempfile
import time
import unittest
import wave

import numpy

from sonicward_testing import events, harness, signals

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


def noise_wav(path, seconds, seed, rate=RATE):
    """A clip that no shift of it resembles, so that it is found where it is."""
    rng = numpy.random.default_rng(seed)
    samples = (rng.uniform(-0.5, 0.5, int(seconds * rate)) * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())
    return path


def wait_until(condition, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(what)
        time.sleep(0.02)


def warn_while_recording(server, tmp, clip, recorder="active"):
    """Runs "warn" on clip: the run, its wall time, and what the sink's monitor recorded of it
    (frames by channels). recorder: "active" records the monitor at 10 ms; "passive" does too,
    but leaves the sink to suspend, and the run starts once it has; None records nothing, so
    that no client asks the sink for a low latency (the run starts once the sink has suspended
    if the server suspends idle sinks)."""
    path = os.path.join(tmp, "monitor.f32")
    rec = server.record_monitor(path, recorder == "passive") if recorder else None
    try:
        if recorder == "active":
            # A sink that had rendered ahead gives the monitor nothing until its clock is there.
            wait_until(lambda: os.path.getsize(path) > 0, "the monitor delivers nothing")
        elif server.suspend_on_idle:
            wait_until(lambda: server.sink_state() == "SUSPENDED", "the sink did not suspend")
        start = time.monotonic()
        p = server.run(["warn", clip], timeout=60)
        elapsed = time.monotonic() - start
        if rec is not None:
            time.sleep(0.5)
    finally:
        if rec is not None:
            rec.stdin.close()
            rec.wait()
    if rec is None:
        return p, elapsed, None
    recorded = numpy.fromfile(path, dtype="<f4")
    return p, elapsed, recorded[: len(recorded) // server.channels * server.channels].reshape(
        -1, server.channels)


class WarnTest(unittest.TestCase):
    def assert_completed_after(self, p, elapsed, clip, rate=RATE):
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(p.stdout, b'{"type":"status","message":"warn_complete"}\r\n')
        self.assertEqual(p.stderr, b"")
        self.assertGreaterEqual(elapsed, len(clip_samples(clip)) / rate,
                                "warn_complete came before the clip could have been played")

    def assert_whole(self, recorded, clip):
        """The clip on the first channel, sample for sample and without a gap; the others
        silent."""
        wanted = expected_channel0(clip_samples(clip))
        offset = signals.best_lag(recorded[:, 0].astype(numpy.float64), wanted.astype(numpy.float64))
        played = recorded[offset: offset + len(wanted)]
        self.assertEqual(len(played), len(wanted), "the recording misses the end of the clip")
        self.assertLess(float(numpy.max(numpy.abs(played[:, 0] - wanted))), TOLERANCE)
        self.assertLess(float(numpy.max(numpy.abs(played[:, 1:]))), TOLERANCE)


class Warn(WarnTest):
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

    def assert_played(self, clip):
        p, elapsed, recorded = warn_while_recording(self.server, self.tmp, clip)
        self.assert_completed_after(p, elapsed, clip)
        self.assert_whole(recorded, clip)

    def test_plays_the_clip_with_the_gain_on_the_first_channel(self):
        wanted = expected_channel0(clip_samples(self.clip))
        self.assertGreater(int(numpy.count_nonzero(wanted >= 1.0)), 0, "no sample is clamped")
        self.assert_played(self.clip)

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
                self.assertEqual(events.parse(p.stdout),
                                 [events.error("failed to load WAV: " + path)])


# The kinds of server that every clip must play whole on, with "warn_complete" only after it:
# (name, server arguments, how the monitor is recorded). A recorder of the monitor is a client
# that asks the sink for a low latency, which changes the kind: where there must be none, only
# the timing is checked. PipeWire never rewinds, so it has the first three only.
SERVER_KINDS = [
    ("the harness's real-time sink", {}, "active"),
    ("no low-latency client", dict(low_latency_recorder=False), None),
    ("suspended while idle", dict(low_latency_recorder=False, suspend_on_idle=True), "passive"),
    ("rewinding sink", dict(rewinds=True), "active"),
    ("rewinding sink, no low-latency client", dict(rewinds=True, low_latency_recorder=False),
     None),
    ("rewinding sink suspended while idle, as on a desktop",
     dict(rewinds=True, low_latency_recorder=False, suspend_on_idle=True), None),
]
# 220 frames: less than one graph request of PipeWire's. 2 s: longer than the stream's buffer;
# 44100 frames, not a whole number of requests.
CLIP_SECONDS = (0.01, 2.0)
# A rewinding sink's monitor has passed on what the sink renders again for a stream that joins,
# so the first milliseconds of a clip are missing from its recording (paplay's too). There, and
# where the recorder joins late, the recording may miss that much of the clip, but never of its
# tail.
REWIND_CUT_FRAMES = int(0.015 * RATE)
TAIL_FRAMES = int(0.05 * RATE)


class OnEveryKindOfServer(WarnTest):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sw-warn-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def assert_tail_heard(self, recorded, clip):
        """The tail of the clip whole, and at most REWIND_CUT_FRAMES of the rest missing."""
        wanted = expected_channel0(clip_samples(clip)).astype(numpy.float64)
        channel0 = recorded[:, 0].astype(numpy.float64)
        tail = wanted[-TAIL_FRAMES:]
        at = signals.best_lag(channel0, tail)
        self.assertLess(float(numpy.max(numpy.abs(channel0[at: at + len(tail)] - tail),
                                        initial=1.0 if at + len(tail) > len(channel0) else 0.0)),
                        TOLERANCE, "the tail of the clip was not heard")
        offset = signals.best_lag(channel0, wanted)
        played = channel0[offset: offset + len(wanted)]
        missing = len(wanted) - int(numpy.count_nonzero(
            numpy.abs(played - wanted[: len(played)]) < TOLERANCE))
        self.assertLessEqual(missing, REWIND_CUT_FRAMES)

    def test_every_clip_plays_whole_and_ends_after_it_has_been_heard(self):
        for name, kind, recorder in SERVER_KINDS:
            if harness.on_pipewire() and kind.get("rewinds"):
                continue
            with self.subTest(server=name), \
                    harness.PulseServer(rate=RATE, channels=CHANNELS, **kind) as server:
                for seconds in CLIP_SECONDS:
                    with self.subTest(seconds=seconds):
                        clip = noise_wav(os.path.join(self.tmp, "%g.wav" % seconds), seconds,
                                         seed=int(seconds * 1000))
                        p, elapsed, recorded = warn_while_recording(server, self.tmp, clip,
                                                                    recorder)
                        self.assert_completed_after(p, elapsed, clip)
                        if recorder is None:
                            continue
                        # PipeWire links a passive recorder only once the sink runs, by
                        # which time the first milliseconds of the clip have passed it.
                        late = kind.get("rewinds") or (harness.on_pipewire() and
                                                       recorder == "passive")
                        if not late:
                            self.assert_whole(recorded, clip)
                        elif seconds * RATE > REWIND_CUT_FRAMES + TAIL_FRAMES:
                            # (a recording that misses the start cannot show a shorter one)
                            self.assert_tail_heard(recorded, clip)


class OnSinksOfMoreThan4MiBASecond(WarnTest):
    """The server queues at most 4 MiB of a stream, less than the 1 s buffer asked for here."""

    def test_the_clip_plays_whole(self):
        tmp = tempfile.mkdtemp(prefix="sw-warn-")
        self.addCleanup(shutil.rmtree, tmp, True)
        for rate, channels in ((192000, 8), (48000, 32)):
            with self.subTest(rate=rate, channels=channels), \
                    harness.PulseServer(rate=rate, channels=channels) as server:
                clip = noise_wav(os.path.join(tmp, "clip.wav"), 1.5, seed=channels, rate=rate)
                p, elapsed, recorded = warn_while_recording(server, tmp, clip)
                self.assert_completed_after(p, elapsed, clip, rate)
                self.assert_whole(recorded, clip)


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
