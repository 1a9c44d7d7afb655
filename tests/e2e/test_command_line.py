"""The command line as a driving process sees it: byte streams, exit codes, refusals."""

import json
import os
import subprocess
import tempfile
import unittest

from sonicward_testing import harness
from sonicward_testing.command_line import usage

def run_as(argv0, args, env=None):
    return subprocess.run([argv0] + args, executable=harness.program(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, timeout=30)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.env = harness.no_server_env()
        self.tmp = tempfile.mkdtemp(prefix="sw-cli-")

    def test_no_argument_prints_only_the_usage(self):
        r = run_as(harness.program(), [], self.env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, usage(harness.program()))
        self.assertEqual(r.stderr.count(b"\r\n"), 10)

    def test_unrecognised_or_incomplete_commands(self):
        cases = [
            [""], ["IsSpeakeractive"], ["LISTEN", "m", "1"], ["listen ", "m", "1"],
            ["transcrib", "m", "1"], ["ismicactive"], ["transcribe", "model.bin"],
            ["listen", "model.bin"], ["recordSpeaker", os.path.join(self.tmp, "out.raw")],
            ["warn"], ["-h"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = run_as("sw", args, self.env)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr,
                                 b"Unknown command: " + args[0].encode() + b"\r\n" + usage("sw"))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "out.raw")))

    def test_program_path_is_repeated_as_received(self):
        d = os.path.join(self.tmp, "dir with blanks")
        os.mkdir(d)
        path = os.path.join(d, "sonic ward")
        os.symlink(harness.program(), path)
        r = subprocess.run([path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(r.stderr, usage(path))

    def test_probes_ignore_extra_arguments(self):
        for word in ["IsSpeakerActive", "IsMicActive"]:
            with self.subTest(word=word):
                r = run_as("sw", [word, "extra", "more"], self.env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"0\r\n", b""))

    def test_refused_numbers_call_nothing(self):
        out = os.path.join(self.tmp, "never.raw")
        for number in ["abc", "", "4294967296", "-4294967296", "+", "- 5"]:
            for word, first in [("recordSpeaker", out), ("transcribe", "/no/model.bin"),
                                ("listen", "/no/model.bin")]:
                with self.subTest(word=word, number=number):
                    r = run_as("sw", [word, first, number], self.env)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout, b"")  # no model_loading, no event
                    self.assertEqual(r.stderr.count(b"\r\n"), 1)
                    self.assertIn(number.encode(), r.stderr)
        self.assertFalse(os.path.exists(out))

    def test_a_closed_standard_output_keeps_the_exit_code(self):
        # The reader has gone before the first line: the lines are lost, nothing else.
        cases = [(["warn", os.path.join(self.tmp, "none.wav")], 1), (["IsMicActive"], 0),
                 (["transcribe", "/no/model.bin", "10"], 1), (["listen", "/no/model.bin", "10"], 1)]
        for args, code in cases:
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    r = subprocess.run([harness.program()] + args, stdin=subprocess.DEVNULL,
                                       stdout=write_end, stderr=subprocess.PIPE, env=self.env,
                                       timeout=30)
                finally:
                    os.close(write_end)
                self.assertEqual(r.returncode, code)

    def test_event_values_parse_back_to_the_bytes_given(self):
        # The warning path comes back in the error event; JSON readers must get it exactly.
        names = ['say "hi"', "back\\slash", "tab\there", "caf\u00e9 \u2014 \u65e5\u672c",
                 "ctrl\x01\x1f", "new\nline"]
        for name in names:
            with self.subTest(name=name):
                path = os.path.join(self.tmp, name + ".wav")
                r = run_as("sw", ["warn", path, "ignored extra"], self.env)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stdout.endswith(b"}\r\n"))
                self.assertEqual(r.stdout.count(b"\n"), 1)
                event = json.loads(r.stdout.decode("utf-8"))
                self.assertEqual(list(event), ["type", "message"])
                self.assertEqual(event, {"type": "error",
                                         "message": "failed to load WAV: " + path})


if __name__ == "__main__":
    harness.main()
