"""Pieces shared by the training and the evaluation of the project's small English model.

The audio path here is the program's own: espeak-ng speech resampled by sox to the 48 kHz stereo
of a sound server's sink, then the program's 16 kHz mono conversion, then whisper.cpp's log-mel
features (computed here as whisper.cpp computes them; train.py --check-features compares them
with whisper.cpp's own through libwhisper).
"""

import ctypes
import hashlib
import os
import random
import subprocess
import tempfile

import numpy as np

from sonicward_testing import model_file

HERE = os.path.dirname(os.path.abspath(__file__))

# Model shape: a 5 s encoder window (n_audio_ctx 250 = 500 mel frames) and short prompts.
N_MELS = 80
N_AUDIO_CTX = 250
N_FRAMES = 2 * N_AUDIO_CTX
N_TEXT_CTX = 32
N_VOCAB = 51864  # English-only
WINDOW_SECONDS = N_FRAMES / 100.0

# Special ids of an English-only model.
TOKEN_EOT = 50256
TOKEN_SOT = 50257
TOKEN_NOSP = 50361
TOKEN_NOT = 50362

SINK_RATE = 48000
SINK_CHANNELS = 2


def load_vocabulary():
    with open(os.path.join(HERE, "vocabulary.txt"), encoding="utf-8") as f:
        return [w.strip() for w in f if w.strip() and not w.startswith("#")]


WORDS = load_vocabulary()
FIRST_WORD_ID = 256  # after the 256 byte tokens, as in GPT-2's vocabulary
WORD_IDS = [FIRST_WORD_ID + i for i in range(len(WORDS))]

# English espeak-ng voices that are installed (the MBROLA ones listed by --voices=en are not).
VOICES = ["en", "en-us", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp", "en-gb-x-gbcwmd",
          "en-029", "en-us-nyc"]
# espeak-ng's voice variants ("" is the voice's own default); the whispered ones are left out.
VARIANTS = [
    "", "Adam", "Alex", "Alicia", "Andrea", "Andy", "Annie", "Antonio", "Auntie", "Belinda",
    "Benjamin", "Boris", "Caleb", "David", "Demonic", "Denis", "Diogo", "Ed", "Edward", "Edward2",
    "Gene", "Gene2", "Gustave", "Half-LifeAnnouncementSystem", "Henrique", "Hugo", "Ian", "Iven",
    "Iven2", "Iven3", "Iven4", "Jacky", "John", "Kaukovalta", "Lee", "Linda", "Marcelo", "Marco",
    "Mario", "Max", "Michael", "Michel", "Miguel", "Mike", "Mike2", "Mr_Serious", "Nguyen",
    "Pablo", "Paul", "Pedro", "Quincy", "Reed", "RicishayMax", "RicishayMax2", "RicishayMax3",
    "Rob", "Robert", "Robosoft", "Robosoft2", "Robosoft3", "Robosoft4", "Robosoft5", "Robosoft6",
    "Robosoft7", "Robosoft8", "Steph", "Steph2", "Steph3", "Storm", "Tweaky", "UniversalRobot",
    "Zac", "anika", "anikaRobot", "anxiousAndy", "female1", "female2", "female3", "female4",
    "female5", "grandma", "grandpa", "klatt", "klatt2", "klatt3", "klatt4", "klatt5", "klatt6",
    "male1", "male2", "male3", "male4", "male5", "male6", "male7", "male8", "norbert", "sandro",
    "shelby", "travis", "victor", "croak",
]
SPEED_RANGE = (130, 210)
PITCH_RANGE = (30, 70)


def held_out_pairings():
    """Voice/variant pairings never used in training (fixed seed); the voice defaults stay in."""
    rng = random.Random(20261221)
    pairs = [(v, x) for v in VOICES for x in VARIANTS if x]
    rng.shuffle(pairs)
    return sorted(pairs[:40])


def held_out_phrases(count=400):
    """Word orders kept out of training: phrases of two to six words (fixed seed)."""
    rng = random.Random(7)
    phrases = set()
    while len(phrases) < count:
        n = rng.randint(2, 6)
        phrases.add(" ".join(rng.choice(WORDS) for _ in range(n)))
    return sorted(phrases)


def voice_name(voice, variant):
    return voice + ("+" + variant if variant else "")


# Audio ---------------------------------------------------------------------------------------

def synthesise(text, voice, variant, speed, pitch, gap, workdir):
    """espeak-ng speech resampled by sox to the sink format: float32 array (frames, channels)."""
    wav = os.path.join(workdir, "s.wav")
    raw = os.path.join(workdir, "s.f32")
    subprocess.run(["espeak-ng", "-v", voice_name(voice, variant), "-s", str(speed), "-p",
                    str(pitch), "-g", str(gap), "-w", wav, text], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["sox", "-q", wav, "-t", "raw", "-e", "floating-point", "-b", "32", "-r",
                    str(SINK_RATE), "-c", str(SINK_CHANNELS), raw], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    data = np.fromfile(raw, dtype="<f4")
    return data.reshape(-1, SINK_CHANNELS)


def to_mono_16k(samples, sample_rate, channels):
    """The program's conversion, bit for bit: interleaved float32 in, float32 16 kHz mono out.

    Single-precision sum of the channels in channel order, divided by (float)channels; then
    output j takes mono frame trunc(j * r), r = rate / 16000.0 in double, N = trunc(F / r).
    """
    samples = np.asarray(samples, dtype=np.float32).reshape(-1)
    if samples.size == 0:
        return np.zeros(0, dtype=np.float32)
    frames = samples.size // channels
    x = samples[: frames * channels].reshape(frames, channels)
    total = np.zeros(frames, dtype=np.float32)
    for c in range(channels):
        total = total + x[:, c]  # float32 + float32 stays float32
    mono = total / np.float32(channels)
    r = float(sample_rate) / 16000.0
    n = int(float(frames) / r)
    k = (np.arange(n, dtype=np.float64) * r).astype(np.uint64)
    out = np.zeros(n, dtype=np.float32)
    ok = k < frames
    out[ok] = mono[k[ok]]
    return out


# Mel filters (Slaney scale and norm, as in Whisper's own filter bank) -------------------------

def _hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz, min_log_mel, logstep = 1000.0, 1000.0 / f_sp, np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz)
                    / logstep, mels)


def _mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    freqs = f_sp * m
    min_log_hz, min_log_mel, logstep = 1000.0, 1000.0 / f_sp, np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)


def mel_filters(n_mels=N_MELS, n_fft=400, sr=16000):
    fftfreqs = np.linspace(0, sr / 2, n_fft // 2 + 1)
    mel_f = _mel_to_hz(np.linspace(_hz_to_mel(0.0), _hz_to_mel(sr / 2.0), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fftfreqs[None, :]
    weights = np.zeros((n_mels, n_fft // 2 + 1))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_f[2: n_mels + 2] - mel_f[:n_mels])
    weights *= enorm[:, None]
    return weights.astype(np.float32)


_HANN = (0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(400) / 400))).astype(np.float32)
_FILTERS = None


def log_mel(pcm, frames=N_FRAMES):
    """whisper.cpp's log-mel features of 16 kHz mono pcm: (n_mels, frames) float32.

    Done as whisper.cpp does it: 200 reflected samples in front, 30 s of zeros behind, Hann 400,
    hop 160, power times the filters, log10 floored at 1e-10, raised to (max - 8) over the whole
    padded spectrogram, then (x + 4) / 4. frames=None gives all n_len frames.
    """
    global _FILTERS
    if _FILTERS is None:
        _FILTERS = mel_filters().astype(np.float64)
    x = np.asarray(pcm, dtype=np.float32)
    n = x.size
    n_len = (n + 16000 * 30) // 160
    computed = min(n_len, (n + 200) // 160 + 1)
    padded = np.concatenate([x[1:201][::-1], x, np.zeros(200 + 400 + 160, dtype=np.float32)])
    idx = np.arange(computed)[:, None] * 160 + np.arange(400)[None, :]
    spec = np.fft.rfft(padded[idx].astype(np.float64) * _HANN, axis=1)
    power = spec.real ** 2 + spec.imag ** 2
    mel = np.log10(np.maximum(power @ _FILTERS.T, 1e-10)).T  # (n_mels, computed)
    want = n_len if frames is None else frames
    out = np.full((N_MELS, want), -10.0)
    m = min(want, computed)
    out[:, :m] = mel[:, :m]
    mmax = mel.max() if computed == n_len else max(mel.max(), -10.0)
    out = np.maximum(out, mmax - 8.0)
    return ((out + 4.0) / 4.0).astype(np.float32)


# Model file ----------------------------------------------------------------------------------

def vocabulary_entries():
    entries = model_file.byte_tokens() + [(" " + w).encode("utf-8") for w in WORDS]
    assert entries[220] == b" "
    return entries


def write_model(path, tensors, n_state, n_head, n_layer):
    """Writes the ggml Whisper file: tensors maps names to float32 numpy arrays (torch shapes)."""
    f16_names = ("conv1.weight", "conv2.weight", "query.weight", "key.weight", "value.weight",
                 "out.weight", "mlp.0.weight", "mlp.2.weight", "token_embedding.weight")
    with open(path, "wb") as f:
        w = model_file.Writer(f)
        w.header(n_vocab=N_VOCAB, n_audio_ctx=N_AUDIO_CTX, n_audio_state=n_state,
                 n_audio_head=n_head, n_audio_layer=n_layer, n_text_ctx=N_TEXT_CTX,
                 n_text_state=n_state, n_text_head=n_head, n_text_layer=n_layer, n_mels=N_MELS,
                 ftype=1)
        w.mel_filters(mel_filters())
        w.vocabulary(vocabulary_entries())
        for name, value in tensors.items():
            value = np.asarray(value, dtype=np.float32)
            if name.endswith("conv1.bias") or name.endswith("conv2.bias"):
                value = value.reshape(-1, 1)
            w.tensor(name, value, model_file.F16 if name.endswith(f16_names) else model_file.F32)


# libwhisper through a small C helper ---------------------------------------------------------

_HELPER = None


def helper():
    global _HELPER
    if _HELPER is None:
        src = os.path.join(HERE, "whisper_helper.c")
        with open(src, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()[:12]
        so = os.path.join(tempfile.gettempdir(), "sonicward-whisper-helper-%s.so" % digest)
        if not os.path.exists(so):
            tmp = so + ".%d" % os.getpid()
            subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", tmp, src, "-lwhisper",
                            "-lggml", "-lggml-base"], check=True)
            os.replace(tmp, so)
        lib = ctypes.CDLL(so)
        lib.sw_load.restype = ctypes.c_void_p
        lib.sw_load.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.sw_free.argtypes = [ctypes.c_void_p]
        lib.sw_first_logits.restype = ctypes.c_int
        lib.sw_first_logits.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                                        ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        lib.sw_transcribe.restype = ctypes.c_int
        lib.sw_transcribe.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                                      ctypes.c_char_p, ctypes.c_int]
        _HELPER = lib
    return _HELPER


class Whisper:
    """A loaded model in libwhisper, called as the program calls it."""

    def __init__(self, path, quiet=True):
        self.lib = helper()
        self.ctx = self.lib.sw_load(path.encode(), 1 if quiet else 0)
        if not self.ctx:
            raise RuntimeError("whisper.cpp did not load " + path)

    def first_logits(self, pcm, mel=None):
        """Logits after the prompt; from whisper.cpp's features, or from mel (n_mels, n_len)."""
        pcm = np.ascontiguousarray(pcm, dtype=np.float32)
        out = np.zeros(N_VOCAB, dtype=np.float32)
        if mel is None:
            rc = self.lib.sw_first_logits(self.ctx, pcm.ctypes.data, pcm.size, None, 0,
                                          out.ctypes.data)
        else:
            mel = np.ascontiguousarray(mel, dtype=np.float32)
            rc = self.lib.sw_first_logits(self.ctx, None, 0, mel.ctypes.data, mel.shape[1],
                                          out.ctypes.data)
        if rc != 0:
            raise RuntimeError("whisper.cpp failed on the first decoding step")
        return out

    def transcribe(self, pcm):
        pcm = np.ascontiguousarray(pcm, dtype=np.float32)
        buf = ctypes.create_string_buffer(4096)
        n = self.lib.sw_transcribe(self.ctx, pcm.ctypes.data, pcm.size, buf, len(buf))
        if n < 0:
            return ""
        return buf.value.decode("utf-8", errors="replace").strip(" \t\r\n")

    def close(self):
        if self.ctx:
            self.lib.sw_free(self.ctx)
            self.ctx = None


# Scoring -------------------------------------------------------------------------------------

def normalise(text):
    """Lower case, punctuation dropped: the words of a transcript."""
    keep = "".join(c.lower() if c.isalnum() or c == "'" else " " for c in text)
    return keep.split()


def word_errors(ref, hyp):
    r, h = normalise(ref), normalise(hyp)
    d = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(h) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(h)], len(r)
