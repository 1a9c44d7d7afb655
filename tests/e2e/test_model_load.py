"""Model files that must not load, and some that must: every refusal is the load error event.

The broken files are derived from the build's own model: cut short in every section, sizes in
the header that would need gigabytes or make no sense, counts in the body that point past the
end. Whatever whisper.cpp would make of them, the program answers each with the error event
and exit code 1, for "transcribe" and for "listen", and never ends abnormally; the reason is
one line on standard error. Files whose header whisper.cpp takes are decoded with, from a file
or from a pipe, and code planted where the program must not look for ggml's back ends is not
run.
"""

import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

from sonicward_testing import harness

from sonicward_testing.malformed_models import malformed_models


def event(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode() + b"\r\n"


def load_error(path):
    return event({"type": "error", "message": "failed to load model: " + path})


LOADING = event({"type": "status", "message": "model_loading"})
CAPTURE_FAILED = event({"type": "error", "message": "audio capture failed"})


def variant_writer():
    return os.path.join(os.path.dirname(harness.program()), "tests", "support",
                        "write_model_variant")


def write_variant(path, *fields):
    """The tests' small model with header fields changed and its sections fitted to them."""
    subprocess.run([variant_writer(), path] + list(fields), check=True)
    return path


def assert_one_refusal_line(test, stderr):
    test.assertTrue(stderr.startswith(b"checkModelFile: ") and stderr.count(b"\n") == 1
                    and stderr.endswith(b"\n"), stderr[-400:])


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
                assert_one_refusal_line(self, r.stderr)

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
                harness.write_test_model(path, *shape)
                r = harness.run(["transcribe", path, "0"], env=env)
                self.assertEqual(r.stdout, event({"type": "error",
                                                  "message": "audio capture failed"}),
                                 r.stderr[-400:])


class WhisperBounds(unittest.TestCase):
    """Headers at whisper.cpp's limits, the rest of the file consistent with them. Those on
    which whisper.cpp aborts or crashes while loading or decoding are refused; the others are
    decoded with, from one second of what the server plays."""

    REFUSED = [
        ["n_vocab=1000"], ["n_vocab=20000"], ["n_vocab=50258"], ["n_vocab=50300"],
        ["n_text_ctx=1"], ["n_vocab=51865", "n_text_ctx=3"], ["filter_bands=81"],
        ["filter_bins=202"], ["n_audio_layer=91"], ["n_text_layer=61"], ["no_tensors=1"],
    ] + [["ftype=%d" % t] for t in list(range(10, 19)) + [20, 21, 22, 23, 27, 1017, 2017]]
    DECODED = [
        [], ["n_vocab=51800"], ["n_vocab=51865"], ["n_vocab=51866"], ["n_text_ctx=2"],
        ["n_text_ctx=3"], ["n_text_ctx=4"], ["n_audio_ctx=1"], ["n_audio_ctx=7"],
        ["n_mels=1"], ["n_mels=128"], ["n_audio_state=2", "n_audio_head=1", "n_text_head=1"],
        ["tokens=0"], ["tokens=10"], ["n_audio_layer=0"], ["ftype=19", "n_audio_state=64"],
        ["ftype=28", "n_audio_state=64"],
    ]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sw-bounds-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def variant(self, fields):
        name = "-".join(fields).replace("=", "") or "small"
        return write_variant(os.path.join(self.dir, name + ".bin"), *fields)

    def test_what_whisper_cpp_cannot_take_is_refused(self):
        env = harness.no_server_env()
        for fields in self.REFUSED:
            with self.subTest(" ".join(fields)):
                path = self.variant(fields)
                r = harness.run(["transcribe", path, "1000"], env=env)
                self.assertEqual(r.stdout, load_error(path), r.stderr[-400:])
                self.assertEqual(r.returncode, 1)
                assert_one_refusal_line(self, r.stderr)

    def test_what_whisper_cpp_takes_is_decoded_with(self):
        with harness.PulseServer() as server:
            env = harness.with_library_suppressions(server.env)
            for fields in self.DECODED:
                with self.subTest(" ".join(fields)):
                    r = harness.run(["transcribe", self.variant(fields), "1000"], env=env,
                                    timeout=120)
                    self.assertEqual(r.returncode, 0, r.stderr[-400:])
                    self.assertEqual(json.loads(r.stdout)["type"], "transcript", r.stdout)

    def test_bytes_after_the_last_tensor(self):
        """whisper.cpp stops where fewer than a record header's 12 bytes are left; it reads
        12 as one more record, which is none of the model's."""
        env = harness.with_library_suppressions(harness.no_server_env())
        for trailing in (1, 11, 12):
            with self.subTest(trailing=trailing):
                path = write_variant(os.path.join(self.dir, "trailing.bin"),
                                     "trailing=%d" % trailing)
                r = harness.run(["transcribe", path, "0"], env=env)
                if trailing < 12:
                    self.assertEqual(r.stdout, CAPTURE_FAILED, r.stderr[-400:])
                else:
                    self.assertEqual(r.stdout, load_error(path), r.stderr[-400:])
                    assert_one_refusal_line(self, r.stderr)


class Streams(unittest.TestCase):
    """A model path that cannot be seeked is read once; the bytes checked are those loaded."""

    @classmethod
    def setUpClass(cls):
        with open(harness.model_file(), "rb") as f:
            cls.model = f.read()
        cls.dir = tempfile.mkdtemp(prefix="sw-streams-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def fifo_with(self, data):
        path = os.path.join(self.dir, "model-%d.fifo" % len(data))
        os.mkfifo(path)
        self.addCleanup(os.unlink, path)

        def write():
            with open(path, "wb") as f:
                f.write(data)

        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        self.addCleanup(writer.join, 10)
        return path

    def test_the_model_on_standard_input_and_from_a_named_pipe(self):
        with harness.PulseServer() as server:
            env = harness.with_library_suppressions(server.env)
            r = harness.run(["transcribe", "/dev/stdin", "1500"], env=env,
                            input_bytes=self.model, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr[-400:])
            self.assertEqual(json.loads(r.stdout)["text"], "hello world")
            r = harness.run(["transcribe", self.fifo_with(self.model), "1500"], env=env,
                            timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr[-400:])
            self.assertEqual(json.loads(r.stdout)["text"], "hello world")

    def test_a_malformed_model_through_a_pipe_is_refused(self):
        env = harness.no_server_env()
        for name, data in [("cut", self.model[:-1]), ("bytes after it", self.model + b"\0" * 13),
                           ("empty", b"")]:
            with self.subTest(name):
                r = harness.run(["transcribe", "/dev/stdin", "0"], env=env, input_bytes=data)
                self.assertEqual(r.stdout, load_error("/dev/stdin"), r.stderr[-400:])
                self.assertEqual(r.returncode, 1)
                assert_one_refusal_line(self, r.stderr)


    def endless_fifo(self, head):
        """A named pipe that gives head, then zeros until its reader goes away."""
        path = os.path.join(self.dir, "endless.fifo")
        os.mkfifo(path)
        self.addCleanup(os.unlink, path)

        def write():
            try:
                with open(path, "wb") as f:
                    f.write(head)
                    while True:
                        f.write(b"\0" * 65536)
            except BrokenPipeError:
                pass

        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        self.addCleanup(writer.join, 10)
        return path

    def test_a_stream_without_end_that_is_no_model_is_refused_unread(self):
        # Read whole, these would take all memory: the address space is bounded here so that a
        # run that tries fails fast, without the reason line (not under a sanitizer, whose
        # shadow memory needs more address space than that).
        sanitized = any(v in os.environ for v in ("ASAN_OPTIONS", "TSAN_OPTIONS"))

        def bounded():
            if not sanitized:
                resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

        bad_header = bytearray(self.model[:48])
        struct.pack_into("<i", bad_header, 4 + 4 * 3, 0)  # no audio heads
        for name, path in [("zeros", "/dev/zero"), ("random bytes", "/dev/urandom"),
                           ("a bad header, then no end", self.endless_fifo(bytes(bad_header)))]:
            with self.subTest(name):
                r = subprocess.run([harness.program(), "transcribe", path, "0"],
                                   env=harness.no_server_env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=bounded, timeout=60)
                self.assertEqual(r.stdout, load_error(path), r.stderr[-400:])
                self.assertEqual(r.returncode, 1)
                assert_one_refusal_line(self, r.stderr)


class PlantedBackEnds(unittest.TestCase):
    """The program is started in directories it does not control: a library named like a
    ggml back end in the working directory or beside the program is never loaded, and the
    model still loads with the installed back ends."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sw-planted-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        planted = os.path.join(os.getcwd(), "planted", "libggml-cpu-zz.so")
        self.work = os.path.join(self.dir, "work")
        self.bin = os.path.join(self.dir, "bin")
        for d in (self.work, self.bin):
            os.makedirs(d)
            shutil.copy(planted, d)
        self.program = shutil.copy(harness.program(), self.bin)
        self.mark = os.path.join(self.dir, "mark")
        self.env = harness.with_library_suppressions(harness.no_server_env())
        self.env["SW_PLANTED_MARK"] = self.mark

    def test_the_library_would_leave_its_mark(self):
        code = "import ctypes, sys; ctypes.CDLL(sys.argv[1])"
        subprocess.run([sys.executable, "-c", code, os.path.join(self.work, "libggml-cpu-zz.so")],
                       env=self.env, check=True)
        self.assertTrue(os.path.exists(self.mark))

    def test_no_planted_library_is_loaded(self):
        missing = os.path.join(self.dir, "no-such-model.bin")
        for model, stdout in [(harness.model_file(), CAPTURE_FAILED),
                              (missing, load_error(missing))]:
            with self.subTest(model=model):
                r = subprocess.run([self.program, "transcribe", model, "0"], cwd=self.work,
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=60)
                self.assertFalse(os.path.exists(self.mark), r.stderr[-400:])
                self.assertEqual(r.stdout, stdout, r.stderr[-400:])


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
            harness.write_test_model(plain, "--state", str(width), "--heads", "4", "--layers", "2")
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
