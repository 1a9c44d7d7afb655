"""The program under test and a private sound server, for the end-to-end tests and the tools.

Every test file is run as `python3 test_x.py PROGRAM`; `program()` is that path. A
`PulseServer` is a sound server of the test's own that speaks the PulseAudio protocol, in a
runtime directory of its own, with a null sink as the default playback device and a null source
as the default recording device. It dies with the test process on every exit path (context
manager, atexit, parent-death signal).

The environment variable E2E_SOUND_SERVER picks the server: "pulseaudio" (the default) or
"pipewire" (pipewire with wireplumber and pipewire-pulse).
"""

import atexit
import ctypes
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

_PROGRAM = None

# The top of the source tree.
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def program():
    return _PROGRAM


def model_file():
    """The tests' own Whisper model, which the build writes next to the program (tools/)."""
    return os.path.join(os.path.dirname(_PROGRAM), "tools", "test-model.bin")


def write_test_model(path, *options):
    """Writes a variant of the tests' own model: tools/make_test_model.py with these options."""
    subprocess.run([sys.executable, os.path.join(REPO, "tools", "make_test_model.py"), path]
                   + list(options), check=True)


def with_library_suppressions(env):
    """env for a run under the thread sanitizer: the races it reports inside the libraries that
    are not instrumented (libraries.tsan-suppressions) are left out; other builds ignore it."""
    env = dict(env)
    supp = os.path.join(REPO, "tests", "e2e", "libraries.tsan-suppressions")
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " suppressions=" + supp).strip()
    return env


def main():
    """Entry of every test file: takes the program path off the command line, runs the tests."""
    global _PROGRAM
    if len(sys.argv) < 2:
        sys.exit("usage: %s PROGRAM [unittest args]" % sys.argv[0])
    _PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def run(args, env=None, stdin=None, timeout=60, input_bytes=None):
    """Runs the program with args; returns the CompletedProcess with bytes stdout/stderr."""
    return subprocess.run(
        [program()] + list(args),
        env=env,
        input=input_bytes,
        stdin=stdin if input_bytes is None else None,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=timeout,
    )


def no_server_env():
    """An environment in which no sound server can be reached."""
    d = tempfile.mkdtemp(prefix="sw-noserver-")
    atexit.register(shutil.rmtree, d, True)
    env = dict(os.environ)
    env.pop("PULSE_SERVER", None)
    env.update(
        {
            "XDG_RUNTIME_DIR": d,
            "PULSE_RUNTIME_PATH": os.path.join(d, "pulse"),
            "HOME": d,
            "PULSE_SERVER": "unix:" + os.path.join(d, "none", "native"),
        }
    )
    return env


SERVER = os.environ.get("E2E_SOUND_SERVER", "pulseaudio")
if SERVER not in ("pulseaudio", "pipewire"):
    sys.exit("E2E_SOUND_SERVER: unknown server " + SERVER)


def on_pipewire():
    return SERVER == "pipewire"


def expected_failure_on_pipewire(test):
    """Marks a test that fails on PipeWire for a fault not mended yet."""
    return unittest.expectedFailure(test) if on_pipewire() else test


class PulseServer:
    """A private sound server: null sink "sw_sink" and null source "sw_source" as defaults.

    rewinds: whether the sink rewinds what it has rendered ahead when a stream joins (PulseAudio
    only; PipeWire renders one quantum ahead and never rewinds). low_latency_recorder: a 10 ms
    recorder on the sink's monitor for the server's whole life, which keeps the sink rendering
    in real time (see _keep_realtime). suspend_on_idle: the sink is suspended whenever nothing
    plays into it or records it, as on a desktop (PipeWire always suspends an idle sink).
    channel_map: the sink's channel positions, comma-separated, as pactl names them.
    microphone: whether there is a source besides the sink's monitor (without one, PulseAudio
    makes the monitor the default source, and PipeWire has no default source).
    """

    def __init__(self, rate=48000, channels=2, rewinds=False, low_latency_recorder=True,
                 suspend_on_idle=False, channel_map=None, microphone=True):
        self.rate = rate
        self.channels = channels
        self.rewinds = rewinds
        self.low_latency_recorder = low_latency_recorder
        self.suspend_on_idle = suspend_on_idle
        self.channel_map = channel_map
        self.microphone = microphone
        self.proc = None  # the process that serves the PulseAudio protocol
        self.helpers = []  # the processes it needs (PipeWire's daemon and session manager)
        self.keeper = None
        self.dir = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="sw-pulse-")
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(os.path.join(runtime, "pulse"), mode=0o700)
        self.socket = os.path.join(runtime, "pulse", "native")
        self.env = dict(os.environ)
        for name in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                     "DISPLAY"):
            self.env.pop(name, None)
        self.env.update(
            {
                "XDG_RUNTIME_DIR": runtime,
                "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
                "XDG_STATE_HOME": os.path.join(self.dir, "state"),
                "PULSE_RUNTIME_PATH": os.path.join(runtime, "pulse"),
                "PULSE_STATE_PATH": os.path.join(self.dir, "state"),
                "HOME": self.dir,
                "PULSE_SERVER": "unix:" + self.socket,
            }
        )
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        atexit.register(self.stop)
        if on_pipewire():
            self._start_pipewire()
        else:
            self._start_pulseaudio()
        if self.low_latency_recorder:
            self._keep_realtime()
        return self

    def _device_args(self):
        args = "rate=%d channels=%d" % (self.rate, self.channels)
        if self.channel_map:
            args += " channel_map=" + self.channel_map
        return args

    def _spawn(self, cmd):
        return subprocess.Popen(cmd, env=self.env, stdin=subprocess.DEVNULL, stdout=self.log,
                                stderr=self.log, preexec_fn=_die_with_parent)

    def _wait_for_answer(self, name):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            for proc in [self.proc] + self.helpers:
                if proc.poll() is not None:
                    raise RuntimeError(name + " exited: " + self.read_log())
            if self.pactl("info", check=False).returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError(name + " did not answer: " + self.read_log())

    def _start_pulseaudio(self):
        sink = "module-null-sink sink_name=sw_sink " + self._device_args()
        # No rewinds: a stream that joins then starts after what the sink has rendered,
        # instead of being mixed into it again after the monitor has passed it on, which
        # cuts the first milliseconds of every new stream out of the monitor's recording.
        if not self.rewinds:
            sink += " norewinds=1"
        cmd = [
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
            "--use-pid-file=no", "--system=no", "--disable-shm=yes", "--log-target=stderr",
            "--log-level=error",
            "-L", sink,
        ]
        if self.microphone:
            cmd += ["-L", "module-null-source source_name=sw_source " + self._device_args()]
        cmd += ["-L", "module-native-protocol-unix auth-anonymous=1 socket=" + self.socket]
        if self.suspend_on_idle:
            cmd += ["-L", "module-suspend-on-idle timeout=1"]
        self.proc = self._spawn(cmd)
        self._wait_for_answer("pulseaudio")
        self.pactl("set-default-sink", "sw_sink")
        if self.microphone:
            self.pactl("set-default-source", "sw_source")

    def _start_pipewire(self):
        """pipewire, wireplumber and pipewire-pulse, as root, without D-Bus or systemd (the
        D-Bus errors they log are harmless). The graph runs at the sink's rate, so that no
        stream is resampled on its way to the sink and its monitor."""
        conf = os.path.join(self.env["XDG_CONFIG_HOME"], "pipewire", "pipewire.conf.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "sonicward-tests.conf"), "w") as f:
            f.write("context.properties = {\n  default.clock.rate = %d\n"
                    "  default.clock.allowed-rates = [ %d ]\n}\n" % (self.rate, self.rate))
        self.helpers.append(self._spawn(["pipewire"]))
        deadline = time.monotonic() + 15
        while not os.path.exists(os.path.join(self.env["XDG_RUNTIME_DIR"], "pipewire-0")):
            if time.monotonic() > deadline or self.helpers[0].poll() is not None:
                raise RuntimeError("pipewire did not start: " + self.read_log())
            time.sleep(0.02)
        self.helpers.append(self._spawn(["wireplumber"]))
        self.proc = self._spawn(["pipewire-pulse"])
        self._wait_for_answer("pipewire-pulse")
        # pipewire-pulse has no null source: a virtual source made by its null sink module.
        device = self._device_args().split()
        self.pactl("load-module", "module-null-sink", "sink_name=sw_sink", *device)
        if self.microphone:
            self.pactl("load-module", "module-null-sink", "sink_name=sw_source",
                       "media.class=Audio/Source/Virtual", *device)
        # The session manager makes the defaults, once it has seen the new devices.
        deadline = time.monotonic() + 15
        while (self.pactl("get-default-sink").stdout.strip() != b"sw_sink" or
               (self.microphone and
                self.pactl("get-default-source").stdout.strip() != b"sw_source")):
            if time.monotonic() > deadline:
                raise RuntimeError("the defaults were not taken: " + self.read_log())
            self.pactl("set-default-sink", "sw_sink", check=False)
            if self.microphone:
                self.pactl("set-default-source", "sw_source", check=False)
            time.sleep(0.05)

    def _keep_realtime(self):
        """Makes the null sink play in real time, as a sound card does.

        Left alone, an idle PulseAudio null sink renders up to 2 s ahead of the clock, so its
        monitor delivers nothing for that long to a client that joins. A low-latency recorder
        on the monitor for the server's whole life, and a restart of the sink once it is there,
        keep it rendering only a few milliseconds ahead. It records the monitor, not the
        default source, so it is no session of the recording device.
        """
        self.keeper = self.popen(["parec", "--device=sw_sink.monitor", "--latency-msec=10",
                                  "--raw"])
        deadline = time.monotonic() + 10
        while "sw_sink.monitor" not in self.recorded_sources():
            if time.monotonic() > deadline or self.keeper.poll() is not None:
                raise RuntimeError("the monitor recorder did not start: " + self.read_log())
            time.sleep(0.02)
        if not on_pipewire():
            self.pactl("suspend-sink", "sw_sink", "1")
            self.pactl("suspend-sink", "sw_sink", "0")

    def recorded_sources(self):
        """The name of the source of every recording client, in the server's order."""
        sources = {}
        for line in self.pactl("list", "short", "sources").stdout.decode().splitlines():
            fields = line.split("\t")
            if len(fields) > 1:
                sources[fields[0]] = fields[1]
        outputs = self.pactl("list", "short", "source-outputs").stdout.decode().splitlines()
        return [sources.get(line.split("\t")[1], "") for line in outputs if "\t" in line]

    def sink_state(self):
        """The state of sw_sink as the server lists it: RUNNING, IDLE or SUSPENDED."""
        for line in self.pactl("list", "short", "sinks").stdout.decode().splitlines():
            fields = line.split("\t")
            if len(fields) > 4 and fields[1] == "sw_sink":
                return fields[4]
        return None

    def read_log(self):
        try:
            with open(os.path.join(self.dir, "server.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except (OSError, TypeError):
            return ""

    def stop(self):
        for proc in [self.keeper, self.proc] + self.helpers[::-1]:
            if proc is None or proc.poll() is not None:
                continue
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.keeper = None
        self.proc = None
        self.helpers = []
        if self.dir:
            self.log.close()
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def kill(self):
        """Ends the server abruptly, as a crash would."""
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()

    def pactl(self, *args, check=True):
        return subprocess.run(["pactl"] + list(args), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=10, check=check)

    def popen(self, args, **kw):
        """Starts a helper (paplay, parecord, ...) against this server; it dies with the test."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        return subprocess.Popen(args, env=self.env, preexec_fn=_die_with_parent, **kw)

    def run(self, args, **kw):
        """Runs the program under test against this server."""
        return run(args, env=self.env, **kw)

    def record_monitor(self, path, passive=False):
        """Starts recording the sink's monitor into path: raw 32-bit floats in the sink's own
        channel order, 10 ms at a time. passive: without keeping the sink from suspending. Uses
        monitor_recorder, built next to the tests' working directory. Closing the recorder's
        standard input stops it."""
        cmd = [os.path.abspath("monitor_recorder"), "sw_sink.monitor", str(self.rate),
               str(self.channels), path]
        rec = self.popen(cmd + (["--passive"] if passive else []), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
        if rec.stdout.readline() != b"ready\n":
            rec.wait()
            raise RuntimeError("the monitor recorder did not start: " + self.read_log())
        return rec

    def play(self, wav_path):
        return self.popen(["paplay", "--device=sw_sink", wav_path])


# Sound fixtures ------------------------------------------------------------------------------

def espeak_wav(path, text, voice="en", speed=160):
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", path, text], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def tone_wav(path, seconds, freq=440.0, rate=48000, channels=1, amplitude=0.5):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            v = int(amplitude * 32767 * math.sin(2 * math.pi * freq * i / rate))
            frames += struct.pack("<h", v) * channels
        w.writeframes(bytes(frames))
    return path


def read_wav_floats(path):
    """The samples of a 16-bit PCM WAV as floats in [-1, 1), interleaved; with rate, channels."""
    with wave.open(path, "rb") as w:
        n = w.getnframes()
        data = w.readframes(n)
        ch = w.getnchannels()
        rate = w.getframerate()
    count = len(data) // 2
    return [s / 32768.0 for s in struct.unpack("<%dh" % count, data)], rate, ch


def sox(*args):
    subprocess.run(["sox"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)
