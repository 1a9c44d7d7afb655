"""Model files that must not load, and some that must: every refusal is the load error event.

The broken files are derived from the build's own model: cut short in every section, sizes in
the header that would need gigabytes or make no sense, counts in the body that point past the
end. Whatever whisper.cpp would make of them, the program answers each with the error event
and exit code 1, for "transcribe" and for "listen", and never ends abnormally.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
from malformed_models import malformed_models  # noqa: E402


def event(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode() + b"\r\n"


def load_error(path):
    return event({"type": "error", "message": "failed to load model: " + path})


LOADING = event({"type": "status", "message": "model_loading"})


class MalformedModels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = harness.no_server_env()
        cls.dir = tempfile.mkdtemp(prefix="sw-models-")
        with open(harness.model_file(), "rb") as f:
            good = f.read()
        cls.cases = []
        for name, data in malformed_models(good):
            path = os.path.join(cls.dir, name + ".bin")
            with open(path, "wb") as f:
                f.write(data)
            cls.cases.append((name, path))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_transcribe_refuses_every_one(self):
        for name, path in self.cases:
            with self.subTest(name):
                r = harness.run(["transcribe", path, "0"], env=self.env)
                self.assertEqual(r.stdout, load_error(path), r.stderr[-400:])
                self.assertEqual(r.returncode, 1)

    def test_listen_refuses_every_one(self):
        for name, path in self.cases:
            with self.subTest(name):
                r = harness.run(["listen", path, "0"], env=self.env,
                                stdin=subprocess.DEVNULL)
                self.assertEqual(r.stdout, LOADING + load_error(path), r.stderr[-400:])
                self.assertEqual(r.returncode, 1)


class ValidModels(unittest.TestCase):
    """Shapes that whisper.cpp takes must pass the program's own look at the file: the load
    succeeds, so the run gets as far as the capture, which has no sound server here."""

    def test_other_shapes_load(self):
        env = harness.with_library_suppressions(harness.no_server_env())
        d = tempfile.mkdtemp(prefix="sw-shapes-")
        self.addCleanup(shutil.rmtree, d, True)
        shapes = [
            ["--ftype", "0"],
            ["--ftype", "0", "--layers", "3", "--heads", "4", "--state", "96"],
            ["--layers", "2", "--heads", "1", "--audio-ctx", "250", "--text-ctx", "32"],
        ]
        for shape in shapes:
            with self.subTest(" ".join(shape)):
                path = os.path.join(d, "model.bin")
                subprocess.run([sys.executable, os.path.join(TOOLS, "make_test_model.py"), path]
                               + shape, check=True)
                r = harness.run(["transcribe", path, "0"], env=env)
                self.assertEqual(r.stdout, event({"type": "error",
                                                  "message": "audio capture failed"}),
                                 r.stderr[-400:])


@unittest.skipIf(shutil.which("whisper-quantize") is None, "whisper-quantize not installed")
class QuantisedModels(unittest.TestCase):
    """whisper.cpp's own quantiser, on a model 128 wide: blocks of 32 weights fit its rows, and
    the model loads; blocks of 256 do not, and ggml would abort on such a file."""

    def test_rows_of_whole_blocks_load_and_others_are_refused(self):
        env = harness.with_library_suppressions(harness.no_server_env())
        d = tempfile.mkdtemp(prefix="sw-quantised-")
        self.addCleanup(shutil.rmtree, d, True)
        plain = os.path.join(d, "plain.bin")
        subprocess.run([sys.executable, os.path.join(TOOLS, "make_test_model.py"), plain,
                        "--state", "128", "--layers", "2"], check=True)
        for kind, loads in [("q4_0", True), ("q8_0", True), ("q2_k", False), ("q4_k", False)]:
            with self.subTest(kind):
                path = os.path.join(d, kind + ".bin")
                subprocess.run(["whisper-quantize", plain, path, kind], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                r = harness.run(["transcribe", path, "0"], env=env)
                expected = (event({"type": "error", "message": "audio capture failed"}) if loads
                            else load_error(path))
                self.assertEqual(r.stdout, expected, r.stderr[-400:])
                self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    harness.main()
