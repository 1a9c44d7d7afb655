"""The activity probes against a real sound server: "IsSpeakerActive" reads what the default
sink plays, "IsMicActive" looks for a running recording client on the default source."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness

# Bound for a probe that has no server to ask; its own waits are far shorter.
NO_SERVER_BOUND = 10.0


def probe(server_env, word):
    p = harness.run([word], env=server_env, timeout=30)
    return p.returncode, p.stdout, p.stderr


class OnOneServer(unittest.TestCase):
    """One private server for all the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="sw-probes-")
        cls.server = harness.PulseServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)


class SpeakerProbe(OnOneServer):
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

    def test_tone_against_the_threshold(self):
        # The threshold is 0.01 of full scale.
        for amplitude, expected in ((0.5, b"1\r\n"), (0.05, b"1\r\n"), (0.004, b"0\r\n")):
            with self.subTest(amplitude=amplitude):
                player = self.playing(amplitude)
                self.assertEqual(probe(self.server.env, "IsSpeakerActive"), (0, expected, b""))
                player.terminate()
                player.wait()

    def test_reads_0_again_once_the_tone_has_stopped(self):
        player = self.playing(0.5)
        player.terminate()
        player.wait()
        time.sleep(0.3)
        self.assertEqual(probe(self.server.env, "IsSpeakerActive"), (0, b"0\r\n", b""))


class MicProbe(OnOneServer):
    def client_count(self):
        out = self.server.pactl("list", "short", "source-outputs").stdout.decode()
        return len([line for line in out.splitlines() if line.strip()])

    def wait_for_clients(self, count):
        deadline = time.monotonic() + 10
        while self.client_count() != count:
            self.assertLess(time.monotonic(), deadline, "recording clients did not settle")
            time.sleep(0.05)

    def recorder(self, *args):
        before = self.client_count()
        proc = self.server.popen(["parecord", "--raw"] + list(args))
        self.addCleanup(proc.wait)
        self.addCleanup(proc.terminate)
        self.wait_for_clients(before + 1)
        return proc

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

    def test_corked_recording_client_reads_0(self):
        helper = os.path.abspath("corked_recorder")
        if not os.path.exists(helper):
            self.skipTest("corked_recorder is not built next to this test's working directory")
        proc = self.server.popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.stdin.close)
        self.addCleanup(proc.stdout.close)
        self.assertEqual(proc.stdout.readline(), b"ready\n")
        self.assertEqual(probe(self.server.env, "IsMicActive"), (0, b"0\r\n", b""))
        # Beside it, a running one still counts.
        self.recorder("--device=sw_source", os.devnull)
        self.assertEqual(probe(self.server.env, "IsMicActive"), (0, b"1\r\n", b""))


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
