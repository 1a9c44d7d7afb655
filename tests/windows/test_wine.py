"""The Windows program under wine, against a private PulseAudio server.

Run inside the wine root: python3 tests/windows/test_wine.py build-windows/sonicward.exe

What wine's Core Audio does here (wine 10, winepulse): the loopback stream of the default
playback device delivers what the sink plays, after a start-up latency of its own (a recording
holds up to its duration); the device refuses IAudioMeterInformation (E_NOINTERFACE), so the
speaker probe takes its failure path and answers 0; the session enumerator of the recording
device lists only sessions of wine processes, so other programs' recordings are not seen; the
render stream plays a clip on the sink as the Windows audio engine would, through PulseAudio's
resampler (a variable-rate stream), which takes off the top of the band.
"""

import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from test_command_line import usage  # noqa: E402  (the Linux program's bytes)

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
RATE = 48000
CHANNELS = 2
BLOCK_ALIGN = CHANNELS * 4  # the mix format is 32-bit float


def windows_path(unix_path):
    """The path as wine's Z: drive names it."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


class WinePrefix:
    """A wine prefix of this run: booted once, audio pinned to PulseAudio, no display."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="sw-wine-")
        self.boot_seconds = None

    def env(self, base):
        env = dict(base)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update({
            "WINEPREFIX": self.dir,
            "WINEDEBUG": "-all",
            # No Mono or Gecko installer, no menu entries.
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
        })
        return env

    def boot(self):
        env = self.env(harness.no_server_env())
        start = time.monotonic()
        # One server for every run of this prefix, so each run starts quickly.
        subprocess.run(["wineserver", "-p"], env=env, timeout=60, check=True)
        subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=True)
        # Only PulseAudio: with no server, wine would otherwise fall back to ALSA.
        for name, value in (("Audio", "pulse"), ("Graphics", "null")):
            subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", name,
                            "/d", value, "/f"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120, check=True)
        self.boot_seconds = time.monotonic() - start

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env(os.environ), timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


PREFIX = None


def setUpModule():
    global PREFIX
    PREFIX = WinePrefix()
    PREFIX.boot()
    sys.stderr.write("wine prefix booted in %.1f s\n" % PREFIX.boot_seconds)


def tearDownModule():
    if PREFIX is not None:
        PREFIX.close()


def run_wine(args, env, program=None, timeout=120):
    program = program or harness.program()
    return subprocess.run(["wine", program] + list(args), env=PREFIX.env(env),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


def event_lines(stdout):
    """The JSON objects of stdout; every line must end in CR LF."""
    assert stdout.endswith(b"\r\n") or stdout == b"", stdout
    lines = stdout.split(b"\r\n")[:-1]
    for line in lines:
        assert b"\n" not in line and b"\r" not in line, stdout
    return [json.loads(line) for line in lines]


def write_clip(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.astype("<i2").tobytes())


def band_limited_noise(frames, top_hz, peak):
    """16-bit noise with nothing above top_hz: winepulse's stream runs through PulseAudio's
    resampler, whose filter takes off the top of the band even at the sink's own rate."""
    spectrum = np.fft.rfft(np.random.default_rng(7).standard_normal(frames))
    spectrum[np.fft.rfftfreq(frames, 1.0 / RATE) > top_hz] = 0
    signal = np.fft.irfft(spectrum, frames)
    return np.round(signal * (peak * 32767 / np.max(np.abs(signal)))).astype(np.int16)


def dominant_frequency(signal, rate):
    spectrum = np.abs(np.fft.rfft(signal * np.hanning(len(signal))))
    return np.argmax(spectrum) * rate / len(signal)


class CommandLine(unittest.TestCase):
    """The bytes on standard error are the Linux program's: text mode makes the CR LF."""

    def setUp(self):
        self.env = harness.no_server_env()

    def test_no_argument_prints_only_the_usage(self):
        r = run_wine([], self.env)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr, usage(windows_path(harness.program())))

    def test_unrecognised_or_incomplete_commands(self):
        program = windows_path(harness.program())
        for args in ([""], ["LISTEN", "m", "1"], ["transcrib", "m", "1"], ["listen", "m"],
                     ["recordSpeaker", "out.raw"], ["warn"], ["-h"]):
            with self.subTest(args=args):
                r = run_wine(args, self.env)
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertEqual(r.stderr, b"Unknown command: " + args[0].encode() + b"\r\n"
                                 + usage(program))

    def test_program_path_with_blanks_is_repeated_as_received(self):
        d = tempfile.mkdtemp(prefix="sw dir with blanks ")
        self.addCleanup(shutil.rmtree, d, True)
        program = os.path.join(d, "sonic ward.exe")
        shutil.copy(harness.program(), program)
        r = run_wine(["Nope"], self.env, program=program)
        self.assertEqual(r.stderr, b"Unknown command: Nope\r\n" + usage(windows_path(program)))


class WithoutWhisperDlls(unittest.TestCase):
    """No whisper.dll beside the program: a model never loads, and nothing crashes."""

    def setUp(self):
        here = os.path.dirname(harness.program())
        for dll in ("whisper.dll", "libwhisper.dll", "ggml.dll", "libggml.dll"):
            self.assertFalse(os.path.exists(os.path.join(here, dll)), dll)
        self.tmp = tempfile.mkdtemp(prefix="sw-model-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # A model that the Linux program loads, so that the load reaches whisper.cpp's functions.
        self.model = os.path.join(self.tmp, "model.bin")
        subprocess.run([sys.executable, os.path.join(REPO, "tools", "make_test_model.py"),
                        self.model], check=True, timeout=120)

    def test_transcribe_and_listen_end_as_a_model_that_does_not_load(self):
        with harness.PulseServer() as server:
            for model in (windows_path(self.model), windows_path(self.model) + ".missing"):
                failed = {"type": "error", "message": "failed to load model: " + model}
                with self.subTest(command="transcribe", model=model):
                    r = run_wine(["transcribe", model, "1000"], server.env)
                    self.assertEqual((r.returncode, r.stderr), (1, b""))
                    self.assertEqual(event_lines(r.stdout), [failed])
                with self.subTest(command="listen", model=model):
                    r = run_wine(["listen", model, "1000"], server.env)
                    self.assertEqual((r.returncode, r.stderr), (1, b""))
                    self.assertEqual(event_lines(r.stdout),
                                     [{"type": "status", "message": "model_loading"}, failed])


class WithWhisperDlls(unittest.TestCase):
    """whisper.dll and ggml.dll beside the program (the build's stand-ins, which answer with
    what they were given): the program resolves them at the model load and feeds them."""

    TEXT = re.compile(r"greedy en 4 threads (\d+) samples")

    def setUp(self):
        stand_in = os.path.join(os.path.dirname(harness.program()), "tests", "windows",
                                "stand-in")
        self.tmp = tempfile.mkdtemp(prefix="sw-dlls-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.program = os.path.join(self.tmp, "sonicward.exe")
        shutil.copy(harness.program(), self.program)
        for dll in ("whisper.dll", "ggml.dll"):
            shutil.copy(os.path.join(stand_in, dll), self.tmp)
        self.model = os.path.join(self.tmp, "model.bin")
        subprocess.run([sys.executable, os.path.join(REPO, "tools", "make_test_model.py"),
                        self.model], check=True, timeout=120)

    def samples_of(self, event):
        self.assertEqual(event["type"], "transcript")
        match = self.TEXT.fullmatch(event["text"])
        self.assertIsNotNone(match, event)
        return int(match.group(1))

    def test_transcribe_feeds_the_capture_to_whisper(self):
        with harness.PulseServer(RATE, CHANNELS) as server:
            player = server.play(harness.tone_wav(os.path.join(server.dir, "t.wav"), 4))
            try:
                time.sleep(0.5)
                r = run_wine(["transcribe", windows_path(self.model), "1000"], server.env,
                             program=self.program)
                missing = run_wine(["transcribe", windows_path(self.model) + ".x", "1000"],
                                   server.env, program=self.program)
            finally:
                player.terminate()
                player.wait(10)
        self.assertEqual(r.returncode, 0, r.stderr)
        events = event_lines(r.stdout)
        self.assertEqual(len(events), 1, events)
        self.assertEqual(events[0]["duration"], 1.0)
        # About the second asked for at 16 kHz mono, never much more (the last pass of the
        # capture drains what came meanwhile); wine's stream may start late.
        samples = self.samples_of(events[0])
        sys.stderr.write("whisper.dll was given %d samples for 1 s\n" % samples)
        self.assertTrue(0 < samples <= 16000 + 1600, events)
        self.assertEqual(missing.returncode, 1)
        self.assertEqual(event_lines(missing.stdout), [
            {"type": "error", "message": "failed to load model: " + windows_path(self.model)
             + ".x"}])

    def test_listen_transcribes_chunks_until_stop(self):
        with harness.PulseServer(RATE, CHANNELS) as server:
            player = server.play(harness.tone_wav(os.path.join(server.dir, "t.wav"), 10))
            listener = subprocess.Popen(
                ["wine", self.program, "listen", windows_path(self.model), "500"],
                env=PREFIX.env(server.env), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE)
            try:
                lines = []
                deadline = time.monotonic() + 60
                while not any(b"transcript" in line for line in lines):
                    self.assertLess(time.monotonic(), deadline, lines)
                    ready, _, _ = select.select([listener.stdout], [], [], 1.0)
                    if ready:
                        line = listener.stdout.readline()
                        self.assertNotEqual(line, b"", lines)
                        lines.append(line)
                # A line ended as text mode ends it: the CR is not part of the line.
                out, err = listener.communicate(b"STOP\r\n", timeout=60)
            finally:
                if listener.poll() is None:
                    listener.kill()
                    listener.wait()
                player.terminate()
                player.wait(10)
        self.assertEqual(listener.returncode, 0, err)
        events = event_lines(b"".join(lines) + out)
        self.assertEqual(events[:2], [{"type": "status", "message": "model_loading"},
                                      {"type": "status", "message": "model_ready"}])
        self.assertEqual(events[-1], {"type": "status", "message": "exiting"})
        transcripts = events[2:-1]
        self.assertGreaterEqual(len(transcripts), 1)
        for event in transcripts:
            self.assertEqual(event["duration"], 0.5)
            self.assertTrue(0 < self.samples_of(event) <= 8000 + 1600, event)


class Probes(unittest.TestCase):
    def test_probes_answer_with_a_line_and_exit_code_0(self):
        with harness.PulseServer(RATE, CHANNELS) as server:
            # In silence and with nobody recording, both are 0 (wine: the meter is refused,
            # and there is no session).
            for word in ("IsSpeakerActive", "IsMicActive"):
                with self.subTest(word=word, case="idle"):
                    r = run_wine([word], server.env)
                    self.assertEqual((r.returncode, r.stdout), (0, b"0\r\n"))

            tone = harness.tone_wav(os.path.join(server.dir, "tone.wav"), 4)
            player = server.play(tone)
            recorder = server.popen(["parec", "--device=sw_source", "--raw"])
            try:
                time.sleep(0.5)
                # What wine answers here is its own: it has no peak meter, and lists only its
                # own processes' sessions. The Part's shape holds either way.
                for word in ("IsSpeakerActive", "IsMicActive"):
                    with self.subTest(word=word, case="busy"):
                        r = run_wine([word, "extra"], server.env)
                        self.assertEqual(r.returncode, 0)
                        self.assertIn(r.stdout, (b"0\r\n", b"1\r\n"))
            finally:
                for helper in (recorder, player):
                    helper.terminate()
                    helper.wait(10)

    def test_probes_without_a_server_answer_0(self):
        env = harness.no_server_env()
        for word in ("IsSpeakerActive", "IsMicActive"):
            with self.subTest(word=word):
                r = run_wine([word], env)
                self.assertEqual((r.returncode, r.stdout), (0, b"0\r\n"))


class RecordSpeaker(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sw-rec-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_recording_of_a_tone(self):
        out = os.path.join(self.tmp, "tone.raw")
        duration_ms = 2000
        with harness.PulseServer(RATE, CHANNELS) as server:
            tone = harness.tone_wav(os.path.join(server.dir, "tone.wav"), 5, amplitude=0.5)
            player = server.play(tone)
            try:
                time.sleep(0.5)
                r = run_wine(["recordSpeaker", windows_path(out), str(duration_ms)], server.env)
            finally:
                player.terminate()
                player.wait(10)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, windows_path(out).encode() + b"\r\n")
        size = os.path.getsize(out)
        self.assertEqual(size % BLOCK_ALIGN, 0)
        # Never much more than asked for: the last pass drains what came meanwhile.
        self.assertLessEqual(size, (duration_ms + 100) * RATE // 1000 * BLOCK_ALIGN)
        sys.stderr.write("wine delivered %.2f s of a %.2f s recording\n"
                         % (size / BLOCK_ALIGN / RATE, duration_ms / 1000))
        # At least half of it: wine's stream starts late by a latency of its own.
        self.assertGreaterEqual(size, duration_ms * RATE // 2000 * BLOCK_ALIGN)
        # What wine delivered is the tone, on both channels.
        frames = np.fromfile(out, dtype="<f4").reshape(-1, CHANNELS)
        sounding = frames[np.abs(frames[:, 0]) > 0]
        self.assertGreater(len(sounding), RATE // 2)
        self.assertAlmostEqual(dominant_frequency(sounding[:, 0], RATE), 440.0, delta=5.0)
        self.assertAlmostEqual(float(np.max(np.abs(sounding))), 0.5, delta=0.02)
        np.testing.assert_allclose(sounding[:, 0], sounding[:, 1], atol=1e-3)

    def test_without_a_server_fails_and_leaves_the_file_alone(self):
        out = os.path.join(self.tmp, "kept.raw")
        with open(out, "wb") as f:
            f.write(b"keep me")
        r = run_wine(["recordSpeaker", windows_path(out), "500"], harness.no_server_env())
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"keep me")


class Warn(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sw-warn-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_clip_is_played_on_channel_0_with_the_warning_gain(self):
        clip = band_limited_noise(RATE // 2, 2000.0, 0.4)  # 0.5 s, far from the clamp
        path = os.path.join(self.tmp, "clip.wav")
        write_clip(path, clip)
        monitor = os.path.join(self.tmp, "monitor.raw")
        with harness.PulseServer(RATE, CHANNELS) as server:
            with open(monitor, "wb") as sink_out:
                recorder = server.popen(
                    ["parec", "--device=sw_sink.monitor", "--raw", "--format=float32le",
                     "--rate=%d" % RATE, "--channels=%d" % CHANNELS, "--latency-msec=20"],
                    stdout=sink_out)
                try:
                    time.sleep(0.5)
                    r = run_wine(["warn", windows_path(path)], server.env)
                    time.sleep(0.5)
                finally:
                    recorder.terminate()
                    recorder.wait(10)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(event_lines(r.stdout), [{"type": "status", "message": "warn_complete"}])
        self.assertEqual(r.stderr, b"")

        recorded = np.fromfile(monitor, dtype="<f4").reshape(-1, CHANNELS)
        played = clip.astype(np.float64) / 32768.0
        ch0 = recorded[:, 0].astype(np.float64)
        self.assertGreater(len(ch0), len(played))
        # Where the clip starts in the recording: the peak of the cross-correlation.
        n = 1 << int(np.ceil(np.log2(len(ch0) + len(played))))
        corr = np.fft.irfft(np.fft.rfft(ch0, n) * np.conj(np.fft.rfft(played, n)), n)
        lag = int(np.argmax(corr[: len(ch0) - len(played) + 1]))
        segment = ch0[lag: lag + len(played)]
        gain = float(np.dot(segment, played) / np.dot(played, played))
        self.assertAlmostEqual(gain, 1.05, delta=0.01)
        # Sample for sample, but for the resampler's filter settling in the first and the last
        # few milliseconds of the stream.
        edge = RATE // 200
        residual = (segment - gain * played)[edge:-edge]
        self.assertLess(float(np.sqrt(np.mean(residual ** 2))),
                        0.02 * float(np.sqrt(np.mean(segment ** 2))))
        # A mono clip sounds on the first channel only.
        self.assertLess(float(np.max(np.abs(recorded[:, 1]))), 1e-3)

    def test_missing_file(self):
        missing = windows_path(os.path.join(self.tmp, "no such.wav"))
        with harness.PulseServer(RATE, CHANNELS) as server:
            r = run_wine(["warn", missing], server.env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(event_lines(r.stdout),
                         [{"type": "error", "message": "failed to load WAV: " + missing}])
        self.assertIn(b"\\\\", r.stdout)  # the backslashes of the path, escaped

    def test_stopped_server(self):
        path = os.path.join(self.tmp, "clip.wav")
        write_clip(path, np.zeros(RATE // 10, dtype=np.int16))
        server = harness.PulseServer(RATE, CHANNELS).start()
        env = server.env
        server.stop()
        r = run_wine(["warn", windows_path(path)], env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(event_lines(r.stdout), [{"type": "error", "message": "playback failed"}])


if __name__ == "__main__":
    harness.main()
