"""Recognition end to end: espeak-ng speech played into a private sound server, captured from
the loopback by "transcribe" and "listen", recognised by whisper.cpp with the project's model.

Playback is timed to the program's captures: every capture opens a record stream on the
server, and `pactl subscribe` reports it the moment it appears; each phrase starts shortly
after the stream of the capture that should hear it, and is short enough to end well inside it.
"""

import os
import subprocess
import tempfile
import time
import unittest

from sonicward_testing import events, harness
from sonicward_testing.recognition import MODEL, SPEED, START_DELAY, VOICE, listen_through
from sonicward_testing.server_events import CaptureWatch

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
        printed = events.parse(out)
        self.assertEqual(events.transcripts(printed), [phrase])
        self.assertEqual(len(printed), 1)

    def test_listen_prints_three_phrases_in_order_then_exiting(self):
        phrases = ["hello start meeting", "stop alarm now", "seven two nine"]
        with harness.PulseServer() as server:
            watch = CaptureWatch(server)
            proc = server.popen([harness.program(), "listen", MODEL, "3000"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            first, heard, last, reader = listen_through(
                proc, watch, lambda start, text: self.play_after(server, start, text), phrases)
            watch.close()
            proc.stdin.close()
            proc.stdout.close()
        self.assertEqual(first, [events.status("model_loading"), events.status("model_ready")])
        self.assertEqual([ev.get("text") for ev in heard], phrases)
        for ev in heard:
            self.assertEqual(ev["type"], "transcript")
            self.assertEqual(ev["duration"], 3)
        self.assertEqual(last, events.status("exiting"))
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(events.transcripts(reader.all), phrases)

    def test_silence_gives_no_transcript_in_listen(self):
        with harness.PulseServer() as server:
            watch = CaptureWatch(server)
            proc = server.popen([harness.program(), "listen", MODEL, "2000"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            reader = events.Reader(proc)
            for _ in range(3):
                watch.next_capture()  # two whole chunks transcribed, a third under way
            proc.stdin.write(b"STOP\n")
            proc.stdin.flush()
            proc.wait(30)
            reader.wait_end()
            watch.close()
            proc.stdin.close()
            proc.stdout.close()
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(reader.all, [events.status("model_loading"),
                                      events.status("model_ready"), events.status("exiting")])

    def test_silence_gives_an_empty_text_in_transcribe(self):
        with harness.PulseServer() as server:
            result = server.run(["transcribe", MODEL, "2000"])
        self.assertEqual(result.returncode, 0)
        printed = events.parse(result.stdout)
        self.assertEqual(events.transcripts(printed), [""])
        self.assertEqual(len(printed), 1)


if __name__ == "__main__":
    harness.main()
