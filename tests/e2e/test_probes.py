"""The activity probes against a real sound server: "IsSpeakerActive" reads what the default
sink plays, "IsMicActive" looks for a running recording client on the default source."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from sonicward_testing import harness
from sonicward_testing.server_events import ServerEvents

# Bound for a probe that has no server to ask; its own waits are far shorter.
NO_SERVER_BOUND = 10.0


def probe(server_env, word):
    p = harness.run([word], env=server_env, timeout=30)
    return p.returncode, p.stdout, p.stderr


class StreamsOpened(ServerEvents):
    """Counts the record streams that the server creates while the block runs, from its event
    lines: a stream that lives for milliseconds is counted too."""

    def __init__(self, server):
        self.opened = 0
        super().__init__(server)

    def __enter__(self):
        self.opened = 0  # what came before the subscription was live is not counted
        return self

    def __exit__(self, *exc):
        self.caught_up()
        self.close()

    def on_event(self, kind, facility, index, at):
        if kind == "new" and facility == "source-output":
            self.opened += 1

    def count(self):
        return self.opened


class OnOneServer(unittest.TestCase):
    """One private server for all the tests of a class, made with server_options."""

    server_options = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="sw-probes-")
        cls.server = harness.PulseServer(**cls.server_options).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)


class SpeakerProbe(OnOneServer):
    resting_state = "IDLE"  # of the sink while nothing plays

    def playing(self, amplitude):
        path = os.path.join(self.tmp, "tone-%g.wav" % amplitude)
        harness.tone_wav(path, 6.0, amplitude=amplitude)
        player = self.server.play(path)
        self.addCleanup(player.wait)
        self.addCleanup(player.terminate)
        deadline = time.monotonic() + 10
        while not self.server.pactl("list", "short", "sink-inputs").stdout.strip():
            self.assertLess(time.monotonic(), deadline, "the tone did not start")
            time.sleep(0.02)
        time.sleep(0.3)  # well into the tone
        return player

    def test_silence_reads_0(self):
        self.assertEqual(probe(self.server.env, "IsSpeakerActive"), (0, b"0\r\n", b""))

    def test_a_sink_that_is_not_running_reads_0_without_a_stream(self):
        deadline = time.monotonic() + 15
        while self.server.sink_state() != self.resting_state:
            self.assertLess(time.monotonic(), deadline, "the sink did not come to rest")
            time.sleep(0.05)
        with StreamsOpened(self.server) as opened:
            self.assertEqual(probe(self.server.env, "IsSpeakerActive"), (0, b"0\r\n", b""))
        self.assertEqual(opened.count(), 0)
        self.assertEqual(self.server.sink_state(), self.resting_state)

    def test_tone_against_the_threshold(self):
        # The threshold is 0.01 of full scale.
        for amplitude, expected in ((0.5, b"1\r\n"), (0.05, b"1\r\n"), (0.004, b"0\r\n")):
            with self.subTest(amplitude=amplitude):
                player = self.playing(amplitude)
                self.assertEqual(probe(self.server.env, "IsSpeakerActive"), (0, expected, b""))
                player.terminate()
                player.wait()

    @unittest.skipUnless(harness.on_pipewire(), "a setting of PipeWire's graph")
    def test_a_tone_reads_1_when_a_graph_cycle_is_longer_than_the_reading(self):
        # A new capture there starts with one cycle of zeros, which were never played.
        def force_quantum(frames):
            self.server.popen(["pw-metadata", "-n", "settings", "0", "clock.force-quantum",
                               str(frames)]).wait()
        force_quantum(2048)
        self.addCleanup(force_quantum, 0)
        self.playing(0.5)
        self.assertEqual(probe(self.server.env, "IsSpeakerActive"), (0, b"1\r\n", b""))

    def test_reads_0_again_once_the_tone_has_stopped(self):
        player = self.playing(0.5)
        player.terminate()
        player.wait()
        time.sleep(0.3)
        self.assertEqual(probe(self.server.env, "IsSpeakerActive"), (0, b"0\r\n", b""))


class SpeakerProbeOnASinkSuspendedWhileIdle(SpeakerProbe):
    """As on a desktop: the sink sleeps whenever nothing plays, and no recorder keeps it in
    real time. Looking must not wake it."""

    server_options = {"suspend_on_idle": True, "low_latency_recorder": False}
    resting_state = "SUSPENDED"


@unittest.skipIf(harness.on_pipewire(), "PipeWire never rewinds")
class SpeakerProbeOnARewindingSinkWithoutALowLatencyClient(SpeakerProbe):
    """A null sink that renders far ahead and hands a new monitor stream nothing until its next
    render, as such a sink does when nothing asks it for a low latency."""

    server_options = {"rewinds": True, "low_latency_recorder": False}


class RecordingClients(OnOneServer):
    """Recording clients for the microphone probe, each waited for until the server lists it."""

    def client_count(self):
        out = self.server.pactl("list", "short", "source-outputs").stdout.decode()
        return len([line for line in out.splitlines() if line.strip()])

    def wait_for_clients(self, count):
        deadline = time.monotonic() + 10
        while self.client_count() != count:
            self.assertLess(time.monotonic(), deadline, "recording clients did not settle")
            time.sleep(0.05)

    def started(self, args, **kw):
        before = self.client_count()
        proc = self.server.popen(args, **kw)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.terminate)
        self.wait_for_clients(before + 1)
        return proc

    def recorder(self, *args):
        return self.started(["parecord", "--raw"] + list(args))


class MicProbe(RecordingClients):
    def test_no_recording_client_reads_0(self):
        self.assertEqual(probe(self.server.env, "IsMicActive"), (0, b"0\r\n", b""))

    def test_recording_client_on_the_default_source_reads_1(self):
        rec = self.recorder("--device=sw_source", os.devnull)
        self.assertEqual(probe(self.server.env, "IsMicActive"), (0, b"1\r\n", b""))
        rec.terminate()
        rec.wait()
        self.wait_for_clients(1)  # the server's own monitor recorder stays
        self.assertEqual(probe(self.server.env, "IsMicActive"), (0, b"0\r\n", b""))

    def test_recording_of_another_source_does_not_count(self):
        self.recorder("--device=sw_sink.monitor", os.devnull)
        self.assertEqual(probe(self.server.env, "IsMicActive"), (0, b"0\r\n", b""))

    def test_clients_of_the_default_source_that_record_nothing_read_0(self):
        helper = os.path.abspath("recording_client")
        if not os.path.exists(helper):
            self.skipTest("recording_client is not built next to this test's working directory")
        resting = self.client_count()
        # One that holds the microphone open while paused; a level meter, which receives peaks.
        for kind in ("corked", "level-meter"):
            with self.subTest(kind=kind):
                client = self.started([helper, kind], stdin=subprocess.PIPE)
                self.addCleanup(client.stdin.close)
                self.assertEqual(probe(self.server.env, "IsMicActive"), (0, b"0\r\n", b""))
                # Beside it, a running one still counts.
                rec = self.recorder("--device=sw_source", os.devnull)
                self.assertEqual(probe(self.server.env, "IsMicActive"), (0, b"1\r\n", b""))
                for proc in (rec, client):
                    proc.terminate()
                    proc.wait()
                self.wait_for_clients(resting)


class MicProbeWithoutMicrophone(RecordingClients):
    """A sink's monitor is no recording device. With no microphone PulseAudio makes it the
    default source by itself; PipeWire then has no default source until one is chosen."""

    server_options = {"microphone": False, "low_latency_recorder": False}

    def test_recording_what_the_speaker_plays_reads_0(self):
        if harness.on_pipewire():
            self.server.pactl("set-default-source", "sw_sink.monitor")
        self.assertEqual(self.server.pactl("get-default-source").stdout.strip(),
                         b"sw_sink.monitor")
        out = os.path.join(self.tmp, "speaker.raw")
        for name, args in (("recorder of the default source", ["parecord", "--raw", os.devnull]),
                           ("recordSpeaker", [harness.program(), "recordSpeaker", out, "30000"])):
            with self.subTest(name):
                rec = self.started(args)
                self.assertEqual(probe(self.server.env, "IsMicActive"), (0, b"0\r\n", b""))
                rec.terminate()
                rec.wait()
                self.wait_for_clients(0)


class BusyServer(RecordingClients):
    """Many clients at once fill the server's listen backlog (PulseAudio) or pass its limit of
    clients (PipeWire): a server that is there but busy is asked again, not taken for absent."""

    PROBES = 90
    RECORDINGS = 10

    def test_every_one_of_many_runs_started_at_once_answers_right(self):
        self.recorder("--device=sw_source", os.devnull)
        runs = [["IsMicActive"]] * self.PROBES + [
            ["recordSpeaker", os.path.join(self.tmp, "busy-%d.raw" % i), "200"]
            for i in range(self.RECORDINGS)]
        # Each run waits for the end of one shared pipe, so that all start together.
        release, hold = os.pipe()
        procs = []
        for args in runs:
            procs.append(self.server.popen(
                ["sh", "-c", 'read line; exec "$@"', "sh", harness.program()] + args,
                stdin=release, stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        os.close(release)
        os.close(hold)
        wrong = []
        for args, proc in zip(runs, procs):
            out, err = proc.communicate(timeout=60)
            expected = b"1\r\n" if args[0] == "IsMicActive" else args[1].encode() + b"\r\n"
            if (proc.returncode, out, err) != (0, expected, b""):
                wrong.append((args[0], proc.returncode, out, err))
        self.assertEqual(wrong, [])


class WithoutServer(unittest.TestCase):
    def test_both_probes_read_0_at_once(self):
        env = harness.no_server_env()
        for word in ("IsSpeakerActive", "IsMicActive"):
            with self.subTest(word=word):
                start = time.monotonic()
                self.assertEqual(probe(env, word), (0, b"0\r\n", b""))
                self.assertLess(time.monotonic() - start, NO_SERVER_BOUND)

    def test_a_server_that_does_not_answer_reads_0_within_the_bound(self):
        with harness.PulseServer() as server:
            server.proc.send_signal(signal.SIGSTOP)  # the socket accepts, nobody answers
            try:
                for word in ("IsSpeakerActive", "IsMicActive"):
                    with self.subTest(word=word):
                        start = time.monotonic()
                        self.assertEqual(probe(server.env, word), (0, b"0\r\n", b""))
                        self.assertLess(time.monotonic() - start, NO_SERVER_BOUND)
            finally:
                server.proc.send_signal(signal.SIGCONT)  # so that it can be stopped


if __name__ == "__main__":
    harness.main()
