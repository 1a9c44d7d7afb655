"""The Windows program under wine, against a private PulseAudio server.

Run inside the wine root:
    python3 tests/windows/test_wine.py build-windows/sonicward.exe DLLS
where DLLS is the bin/ folder of whisper.cpp's Windows build (scripts/whisper-dlls): its DLLs and
the MinGW runtime DLLs they need.

What wine's Core Audio does here (wine 10, winepulse): the loopback stream of the default
playback device delivers what the sink plays, after a start-up latency of its own (a recording
holds up to its duration); the device refuses IAudioMeterInformation (E_NOINTERFACE), so the
speaker probe takes its failure path and answers 0; the session enumerator of the recording
device lists only sessions of wine processes, so other programs' recordings are not seen; the
render stream plays a clip on the sink as the Windows audio engine would, through PulseAudio's
resampler (a variable-rate stream), which takes off the top of the band.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import numpy as np

from sonicward_testing import events, harness, signals
from sonicward_testing.command_line import usage  # the Linux program's bytes
from sonicward_testing.recognition import MODEL, START_DELAY, listen_through
from sonicward_testing.server_events import CaptureWatch

RATE = 48000
CHANNELS = 2
BLOCK_ALIGN = CHANNELS * 4  # the mix format is 32-bit float

DLLS = None  # whisper.cpp's Windows build: the second argument
WHISPER_DLLS = ("libwhisper.dll", "ggml.dll", "ggml-base.dll", "ggml-cpu.dll")
MINGW_RUNTIME = ("libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll", "libgomp-1.dll")


def windows_path(unix_path):
    """The path as wine's Z: drive names it."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


class WinePrefix:
    """A wine prefix of this run: booted once, audio pinned to PulseAudio, no display.

    One wine process (cmd.exe, waiting on its input) stays alive for the whole run: a program
    started a few seconds after the last wine process has ended can otherwise stall 10 s while
    wine starts its RpcSs service again.
    """

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="sw-wine-")
        self.boot_seconds = None
        self.keeper = None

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
        self.keeper = subprocess.Popen(["wine", "cmd.exe"], env=env, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.boot_seconds = time.monotonic() - start

    def close(self):
        if self.keeper is not None:
            self.keeper.stdin.close()
            try:
                self.keeper.wait(30)
            except subprocess.TimeoutExpired:
                self.keeper.kill()
                self.keeper.wait()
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


def run_wine(args, env, program=None, timeout=120, cwd=None, path=()):
    """Runs the program under wine; path: folders that wine's PATH then holds."""
    program = program or harness.program()
    env = PREFIX.env(env)
    if path:
        env["WINEPATH"] = ";".join(windows_path(d) for d in path)
    return subprocess.run(["wine", program] + list(args), env=env, cwd=cwd,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


def folder_with(test, files):
    """A folder of the test's own holding files: {name: path of the file to copy}."""
    folder = tempfile.mkdtemp(prefix="sw-dlls-")
    test.addCleanup(shutil.rmtree, folder, True)
    for name, source in files.items():
        shutil.copy(source, os.path.join(folder, name))
    return folder


def whisper_build(names=WHISPER_DLLS + MINGW_RUNTIME):
    """The DLLs of whisper.cpp's Windows build, by name."""
    return {name: os.path.join(DLLS, name) for name in names}


def built_dll(folder, name):
    """One of the build's DLLs for this test (tests/windows/CMakeLists.txt)."""
    return os.path.join(os.path.dirname(harness.program()), "tests", "windows", folder, name)


def program_with(test, dlls):
    """sonicward.exe in a folder of its own, beside the given DLLs; its path."""
    folder = folder_with(test, dict(dlls, **{"sonicward.exe": harness.program()}))
    return os.path.join(folder, "sonicward.exe")


def built_whisper_version():
    """The version that whisper.cpp's build reports, which the program was built for."""
    config = os.path.join(DLLS, "..", "lib", "cmake", "whisper", "whisper-config.cmake")
    with open(config) as f:
        return re.search(r"set\(WHISPER_VERSION\s+(\S+)\)", f.read()).group(1)


def marks(*folders):
    """The marks that loaded copies of planted.dll left in these folders."""
    return sorted(m for f in folders for m in glob.glob(os.path.join(f, "*.loaded")))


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


def failed_load(model):
    return {"type": "error", "message": "failed to load model: " + model}


class WineCaptureWatch(CaptureWatch):
    """Reports each capture of a wine program. When a process first uses the sound devices,
    wine's driver opens and at once closes record streams of its own to probe them; a capture's
    stream is the one that is started (its first change), not closed."""

    def __init__(self, server):
        self.opened = set()
        super().__init__(server)

    def on_event(self, kind, facility, index, at):
        if facility != "source-output":
            return
        if kind == "new":
            self.opened.add(index)
        elif index in self.opened:
            self.opened.discard(index)
            if kind == "change":
                self.captures.put(at)


class Recognition(unittest.TestCase):
    """whisper.cpp's own DLLs beside the program, the project's model, speech from espeak-ng
    played into the server as each capture starts (test_recognition.py)."""

    def setUp(self):
        self.program = program_with(self, whisper_build())
        self.model = windows_path(MODEL)
        self.speech = folder_with(self, {})

    def play_after(self, server, capture_start, text):
        wav = harness.espeak_wav(os.path.join(self.speech, text + ".wav"), text)
        time.sleep(max(0.0, capture_start + START_DELAY - time.monotonic()))
        return server.play(wav)

    def wine_popen(self, server, args, **kw):
        return subprocess.Popen(["wine", self.program] + args, env=PREFIX.env(server.env),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kw)

    def test_transcribe_prints_the_phrase_that_plays(self):
        phrase = "warning three alarm"
        with harness.PulseServer(RATE, CHANNELS) as server:
            watch = WineCaptureWatch(server)
            proc = self.wine_popen(server, ["transcribe", self.model, "4000"],
                                   stdin=subprocess.DEVNULL)
            try:
                player = self.play_after(server, watch.next_capture(timeout=60), phrase)
                out, _ = proc.communicate(timeout=60)
                player.wait(10)
            finally:
                watch.close()
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        self.assertEqual(proc.returncode, 0)
        printed = events.parse(out)
        self.assertEqual([ev["type"] for ev in printed], ["transcript"])
        self.assertEqual((printed[0]["text"], printed[0]["duration"]), (phrase, 4))

    def test_transcribe_of_silence_gives_an_empty_text(self):
        with harness.PulseServer(RATE, CHANNELS) as server:
            r = run_wine(["transcribe", self.model, "2000"], server.env, program=self.program)
        self.assertEqual(r.returncode, 0, r.stderr)
        printed = events.parse(r.stdout)
        self.assertEqual([(ev["type"], ev["text"]) for ev in printed], [("transcript", "")])

    def test_listen_prints_each_phrase_then_exiting_on_stop(self):
        phrases = ["open system check", "call nine now", "seven two nine"]
        with harness.PulseServer(RATE, CHANNELS) as server:
            watch = WineCaptureWatch(server)
            proc = self.wine_popen(server, ["listen", self.model, "3000"],
                                   stdin=subprocess.PIPE)
            try:
                # A line ended as text mode ends it: the CR is not part of the line.
                first, heard, last, _ = listen_through(
                    proc, watch, lambda start, text: self.play_after(server, start, text),
                    phrases, stop_line=b"STOP\r\n", timeout=60)
            finally:
                watch.close()
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stdin.close()
                proc.stdout.close()
        self.assertEqual(first, [{"type": "status", "message": "model_loading"},
                                 {"type": "status", "message": "model_ready"}])
        self.assertEqual([(ev["type"], ev.get("text"), ev.get("duration")) for ev in heard],
                         [("transcript", p, 3) for p in phrases])
        self.assertEqual(last, {"type": "status", "message": "exiting"})
        self.assertEqual(proc.returncode, 0)


class DllSearch(unittest.TestCase):
    """whisper.cpp's and ggml's DLLs, and the DLLs they import, come only from the program's own
    folder (or the system folder): copies of planted.dll elsewhere leave no mark."""

    def setUp(self):
        self.model = windows_path(MODEL)
        self.planted = built_dll("planted", "planted.dll")

    def plant(self, names):
        return folder_with(self, {name: self.planted for name in names})

    def test_without_dlls_beside_the_program_none_is_taken_from_the_working_directory_or_path(
            self):
        program = program_with(self, {})
        names = ("libwhisper.dll", "whisper.dll", "ggml.dll", "ggml-base.dll")
        cwd, on_path = self.plant(names), self.plant(names)
        with harness.PulseServer() as server:
            for model in (self.model, self.model + ".missing"):
                with self.subTest(command="transcribe", model=model):
                    r = run_wine(["transcribe", model, "500"], server.env, program=program,
                                 cwd=cwd, path=[on_path])
                    self.assertEqual((r.returncode, r.stderr), (1, b""))
                    self.assertEqual(events.parse(r.stdout), [failed_load(model)])
                with self.subTest(command="listen", model=model):
                    r = run_wine(["listen", model, "500"], server.env, program=program,
                                 cwd=cwd, path=[on_path])
                    self.assertEqual((r.returncode, r.stderr), (1, b""))
                    self.assertEqual(events.parse(r.stdout),
                                     [{"type": "status", "message": "model_loading"},
                                      failed_load(model)])
        self.assertEqual(marks(cwd, on_path), [])

    def test_no_back_end_is_taken_from_the_working_directory(self):
        # The names that ggml's own search for back ends would load.
        cwd = self.plant(("ggml-cpu.dll", "ggml-cpu-planted.dll", "ggml-blas.dll"))
        program = program_with(self, whisper_build())
        with harness.PulseServer(RATE, CHANNELS) as server:
            r = run_wine(["transcribe", self.model, "500"], server.env, program=program, cwd=cwd)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([ev["type"] for ev in events.parse(r.stdout)], ["transcript"])
        self.assertEqual(marks(cwd), [])

    def test_a_missing_runtime_dll_is_not_taken_from_the_working_directory_and_is_reported(self):
        cwd = folder_with(self, whisper_build(MINGW_RUNTIME))
        program = program_with(self, whisper_build(WHISPER_DLLS))
        with harness.PulseServer() as server:
            r = run_wine(["transcribe", self.model, "500"], server.env, program=program, cwd=cwd)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(events.parse(r.stdout), [failed_load(self.model)])
        self.assertEqual(r.stderr, b"loadWhisperRuntime: libwhisper.dll does not load: a DLL it "
                         b"needs is missing beside the program (error 126)\r\n")


class RefusedDlls(unittest.TestCase):
    """DLLs beside the program that are not the whisper.cpp it was built for: the model does not
    load, and one line on standard error says why."""

    def test_each_is_refused_with_its_reason(self):
        model = windows_path(MODEL)
        ggml = whisper_build(WHISPER_DLLS[1:] + MINGW_RUNTIME)
        cases = [
            # planted.dll, which is loaded (it leaves its mark) and then refused.
            ("lacks whisper.cpp's functions",
             dict(ggml, **{"libwhisper.dll": built_dll("planted", "planted.dll")}),
             "libwhisper.dll does not export whisper_version", ["libwhisper.dll.loaded"]),
            ("another version",
             dict(ggml, **{"libwhisper.dll": built_dll("other-version", "libwhisper.dll")}),
             "libwhisper.dll is whisper.cpp 0.0.0-other, this program was built for "
             + built_whisper_version(), []),
            # An MSVC build's name, found as well.
            ("ggml without a CPU back end",
             {"whisper.dll": built_dll("stand-in", "whisper.dll"),
              "ggml.dll": built_dll("stand-in", "ggml.dll")},
             "ggml.dll has no CPU back end built in", []),
        ]
        with harness.PulseServer() as server:
            for case, dlls, reason, marked in cases:
                with self.subTest(case=case):
                    program = program_with(self, dlls)
                    r = run_wine(["transcribe", model, "500"], server.env, program=program)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(events.parse(r.stdout), [failed_load(model)])
                    self.assertEqual(r.stderr, b"loadWhisperRuntime: " + reason.encode()
                                     + b"\r\n")
                    folder = os.path.dirname(program)
                    self.assertEqual(marks(folder), [os.path.join(folder, m) for m in marked])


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
                # Still 0 under wine: it refuses the peak meter, and lists only its own
                # processes' sessions, not parec's recording.
                for word in ("IsSpeakerActive", "IsMicActive"):
                    with self.subTest(word=word, case="busy"):
                        r = run_wine([word, "extra"], server.env)
                        self.assertEqual((r.returncode, r.stdout), (0, b"0\r\n"))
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
        frames = size // BLOCK_ALIGN
        sys.stderr.write("wine delivered %.3f s of a %.2f s recording\n"
                         % (frames / RATE, duration_ms / 1000))
        # What wine delivers, measured: 1.95 to 2.01 s of 2 s (its stream starts up to a few
        # tens of milliseconds late, and the last pass drains what came meanwhile).
        self.assertGreaterEqual(frames, 1950 * RATE // 1000)
        self.assertLessEqual(frames, 2010 * RATE // 1000)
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
        self.assertEqual(events.parse(r.stdout), [{"type": "status", "message": "warn_complete"}])
        self.assertEqual(r.stderr, b"")

        recorded = np.fromfile(monitor, dtype="<f4").reshape(-1, CHANNELS)
        played = clip.astype(np.float64) / 32768.0
        ch0 = recorded[:, 0].astype(np.float64)
        self.assertGreater(len(ch0), len(played))
        # Where the clip starts in the recording: the peak of the cross-correlation.
        lag = signals.best_lag(ch0, played, whole=True)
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
        self.assertEqual(events.parse(r.stdout),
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
        self.assertEqual(events.parse(r.stdout), [{"type": "error", "message": "playback failed"}])


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: %s PROGRAM DLLS [unittest args]" % sys.argv[0])
    DLLS = os.path.abspath(sys.argv.pop(2))
    harness.main()
