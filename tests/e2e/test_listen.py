""""listen" against a real sound server and the real whisper.cpp with the test model.

The test model says "hello world" for every chunk, so every pass writes a transcript event and
the passes can be counted and timed from standard output.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from sonicward_testing import events, harness
from sonicward_testing.events import error, status
from sonicward_testing.events import without_numbers as strip

TRANSCRIPT = {"type": "transcript", "text": "hello world"}


class Listen:
    """A running "listen": its event lines, each with the time it arrived, and its stdin."""

    def __init__(self, server_env, model, chunk_ms, stdin=subprocess.PIPE):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([harness.program(), "listen", model, str(chunk_ms)],
                                     env=server_env, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=self.stderr)
        self.started = time.monotonic()
        self.reader = events.Reader(self.proc)
        self.raw = self.reader.raw

    def next_event(self, timeout=60):
        """(arrival time, event), or None once standard output has ended."""
        return self.reader.next(timeout)

    def wait_for(self, wanted, timeout=60):
        """Events up to and with the first equal to wanted (transcripts compared on their text)."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            item = self.next_event(max(0.1, deadline - time.monotonic()))
            if item is None:
                raise AssertionError("output ended before %r: %r" % (wanted, seen))
            seen.append(item)
            if strip(item[1]) == wanted:
                return seen

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def finish(self, timeout=60):
        """The remaining events and the exit code; the output must end within timeout."""
        rest = []
        deadline = time.monotonic() + timeout
        while True:
            item = self.next_event(max(0.1, deadline - time.monotonic()))
            if item is None:
                break
            rest.append(item)
        return rest, self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")[-2000:]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.stderr):
            if stream:
                stream.close()


def kinds(items):
    return [strip(e) for _, e in items]


class ListenCase(unittest.TestCase):
    def setUp(self):
        self.server = harness.PulseServer().start()
        self.addCleanup(self.server.stop)

    def listen(self, chunk_ms, model=None, **kw):
        run = Listen(self.server.env, model or harness.model_file(), chunk_ms, **kw)
        self.addCleanup(run.close)
        return run


class StopRequests(ListenCase):
    def test_stdin_at_its_end_from_the_start_ends_after_one_capture(self):
        for name, stdin in [("null device", subprocess.DEVNULL), ("empty pipe", b"")]:
            with self.subTest(name):
                start = time.monotonic()
                if stdin == b"":
                    r = self.server.run(["listen", harness.model_file(), "1000"], input_bytes=b"")
                else:
                    r = self.server.run(["listen", harness.model_file(), "1000"], stdin=stdin)
                took = time.monotonic() - start
                self.assertEqual(r.stdout, b'{"type":"status","message":"model_loading"}\r\n'
                                 b'{"type":"status","message":"model_ready"}\r\n'
                                 b'{"type":"status","message":"exiting"}\r\n', r.stderr[-400:])
                self.assertEqual(r.returncode, 0)
                self.assertGreaterEqual(took, 0.9)  # the one capture of 1000 ms

    def test_stop_with_cr_lf_ends_the_run_within_one_pass(self):
        run = self.listen(500)
        run.wait_for(strip(TRANSCRIPT))
        sent = time.monotonic()
        run.write(b"STOP\r\n")
        rest, code = run.finish()
        self.assertEqual(code, 0, run.log())
        names = kinds(rest)
        self.assertEqual(names[-1], status("exiting"))
        # The pass in hand (and at most the one whose start crossed the write) may still end
        # with a transcript; the chunk captured meanwhile never does.
        self.assertLessEqual(len(names) - 1, 2, names)
        self.assertTrue(all(n == TRANSCRIPT for n in names[:-1]), names)
        self.assertLess(rest[-1][0] - sent, 10)

    def test_other_lines_are_ignored(self):
        run = self.listen(300)
        run.wait_for(strip(TRANSCRIPT))
        run.write(b"STOP \r\nstop\r\n\r\nStop\n STOP\nSTOPSTOP\n")
        for _ in range(3):
            got = run.next_event()
            self.assertIsNotNone(got, run.log())
            self.assertEqual(strip(got[1]), TRANSCRIPT)
        self.assertIsNone(run.proc.poll())
        run.proc.stdin.close()
        rest, code = run.finish()
        self.assertEqual(kinds(rest)[-1], status("exiting"))
        self.assertEqual(code, 0)

    def test_lines_written_before_model_ready_are_read_after_it(self):
        run = self.listen(1000)
        run.write(b"stop\r\nSTOP\r\n")  # before the model has loaded; the pipe stays open
        rest, code = run.finish()
        self.assertEqual(kinds(rest), [status("model_loading"), status("model_ready"),
                                       status("exiting")])
        self.assertEqual(code, 0)

    def test_every_line_ends_in_cr_lf_and_every_transcript_has_the_chunk_length(self):
        run = self.listen(250)
        run.wait_for(strip(TRANSCRIPT))
        run.wait_for(strip(TRANSCRIPT))
        run.proc.stdin.close()
        rest, code = run.finish()
        self.assertEqual(code, 0)
        for line in run.raw:
            self.assertTrue(line.endswith(b"\r\n") and b"\r" not in line[:-2], line)
        transcripts = [json.loads(line) for line in run.raw if b'"transcript"' in line]
        self.assertGreaterEqual(len(transcripts), 2)
        for t in transcripts:
            self.assertEqual(list(t), ["type", "text", "duration", "elapsed"])
            self.assertEqual(t["duration"], 0.25)


class BadModelPaths(ListenCase):
    def test_a_model_that_does_not_load_leaves_stdin_unread(self):
        d = tempfile.mkdtemp(prefix="sw-paths-")
        self.addCleanup(shutil.rmtree, d, True)
        for name, path in [("missing", os.path.join(d, "missing.bin")), ("directory", d),
                           ("backslashes", "..\\models\\ggml-base.en.bin")]:
            with self.subTest(name):
                read_end, write_end = os.pipe()
                os.write(write_end, b"STOP\r\n")
                r = self.server.run(["listen", path, "500"], stdin=read_end)
                escaped = path.replace("\\", "\\\\")
                self.assertEqual(r.stdout, b'{"type":"status","message":"model_loading"}\r\n'
                                 b'{"type":"error","message":"failed to load model: '
                                 + escaped.encode() + b'"}\r\n')
                self.assertEqual(r.returncode, 1)
                os.set_blocking(read_end, False)
                self.assertEqual(os.read(read_end, 100), b"STOP\r\n")  # still in the pipe
                os.close(read_end)
                os.close(write_end)


class ServerLoss(ListenCase):
    def test_the_server_killed_during_a_run(self):
        run = self.listen(500)
        run.wait_for(strip(TRANSCRIPT))
        self.server.kill()
        killed = time.monotonic()
        rest = run.wait_for(status("exiting"), timeout=30)
        names = kinds(rest)
        self.assertEqual(names[-2:], [error("audio capture failed"), status("exiting")], names)
        # The chunk in hand, and the one whose capture lost the server midway, may still be
        # transcribed; nothing follows the error but "exiting".
        self.assertLessEqual(len(names) - 2, 2, names)
        self.assertTrue(all(n == TRANSCRIPT for n in names[:-2]), names)
        self.assertLess(rest[-1][0] - killed, 15)
        # Standard input stays open: the watcher is still waiting on it, and the process must
        # end all the same.
        try:
            code = run.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.fail('the process did not end after "exiting" while its standard input stayed '
                      "open (the watcher still waiting for a line)")
        self.assertEqual(code, 0, run.log())
        self.assertIsNone(run.next_event(timeout=5), "nothing after exiting")


class NoServer(unittest.TestCase):
    def test_a_first_capture_that_fails_ends_the_run_with_exit_code_1(self):
        run = Listen(harness.no_server_env(), harness.model_file(), 500)
        self.addCleanup(run.close)
        rest = run.wait_for(error("audio capture failed"), timeout=30)
        self.assertEqual(kinds(rest), [status("model_loading"), status("model_ready"),
                                       error("audio capture failed")])
        try:
            code = run.proc.wait(timeout=15)  # standard input still open
        except subprocess.TimeoutExpired:
            self.fail("the process did not end after the capture error while its standard "
                      "input stayed open (the watcher still waiting for a line)")
        self.assertEqual(code, 1)
        self.assertIsNone(run.next_event(timeout=5), "nothing after the error")


class Overlap(ListenCase):
    """The next chunk is captured while the current one is transcribed: a pass takes about the
    longer of the two, not their sum. A slower model makes the transcription as long as a
    chunk, where the difference is plainest."""

    def test_passes_take_the_longer_of_capture_and_transcription(self):
        d = tempfile.mkdtemp(prefix="sw-slow-")
        self.addCleanup(shutil.rmtree, d, True)
        slow = os.path.join(d, "slow.bin")
        harness.write_test_model(slow, "--state", "384", "--layers", "4", "--heads", "6")
        probe = self.server.run(["transcribe", slow, "1000"], timeout=120)
        elapsed = json.loads(probe.stdout)["elapsed"]
        chunk_ms = max(300, int(elapsed * 1000))
        run = self.listen(chunk_ms, model=slow)
        run.wait_for(strip(TRANSCRIPT), timeout=120)
        passes = []
        for _ in range(6):
            got = run.next_event(timeout=120)
            self.assertIsNotNone(got, run.log())
            passes.append(got)
        run.proc.stdin.close()
        run.finish(timeout=120)
        intervals = [b[0] - a[0] for a, b in zip(passes, passes[1:])]
        measured = sum(intervals)
        # In sequence every pass would take at least its capture (chunk_ms) plus its
        # transcription (the elapsed of the event that ends it).
        in_sequence = sum(chunk_ms / 1000 + e["elapsed"] for _, e in passes[1:])
        longer = sum(max(chunk_ms / 1000, e["elapsed"]) for _, e in passes[1:])
        print("overlap: %d passes of chunk %d ms took %.2f s; the longer of capture and "
              "transcription sums to %.2f s, both in sequence to %.2f s"
              % (len(intervals), chunk_ms, measured, longer, in_sequence), file=sys.stderr)
        # Halfway between the two: generous to a loaded machine, and out of reach of a loop
        # that captures and transcribes one after the other.
        self.assertLess(measured, (longer + in_sequence) / 2)


if __name__ == "__main__":
    harness.main()
