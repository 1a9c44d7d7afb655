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

from sonicward_testing import harness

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
    """Files of whisper.cpp's own quantiser. A model 256 wide takes every kind; on one 128 wide,
    blocks of 256 weights do not fit the rows and ggml would abort on the file."""

    def setUp(self):
        self.env = harness.with_library_suppressions(harness.no_server_env())
        self.dir = tempfile.mkdtemp(prefix="sw-quantised-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def quantised(self, width, kind):
        plain = os.path.join(self.dir, "plain-%d.bin" % width)
        if not os.path.exists(plain):
            subprocess.run([sys.executable, os.path.join(TOOLS, "make_test_model.py"), plain,
                            "--state", str(width), "--heads", "4", "--layers", "2"], check=True)
        path = os.path.join(self.dir, "%s-%d.bin" % (kind, width))
        subprocess.run(["whisper-quantize", plain, path, kind], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def transcribe(self, path):
        return harness.run(["transcribe", path, "0"], env=self.env)

    def test_every_kind_loads(self):
        for kind in ["q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "q2_k", "q3_k", "q4_k", "q5_k",
                     "q6_k"]:
            with self.subTest(kind):
                r = self.transcribe(self.quantised(256, kind))
                self.assertEqual(r.stdout, event({"type": "error",
                                                  "message": "audio capture failed"}),
                                 r.stderr[-400:])

    def test_blocks_that_do_not_fit_the_rows_and_files_cut_short_are_refused(self):
        paths = [self.quantised(128, "q2_k"), self.quantised(128, "q4_k")]
        for kind in ["q4_0", "q6_k"]:
            whole = self.quantised(256, kind)
            cut = whole + ".cut"
            with open(whole, "rb") as f, open(cut, "wb") as out:
                out.write(f.read()[:-1])
            paths.append(cut)
        for path in paths:
            with self.subTest(os.path.basename(path)):
                r = self.transcribe(path)
                self.assertEqual(r.stdout, load_error(path), r.stderr[-400:])
                self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    harness.main()
