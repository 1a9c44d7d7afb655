"""The Whisper model file that whisper.cpp loads: writing one section by section, and finding
the sections of one. Everything is little-endian: the magic, eleven header fields, the mel
filters (their two sizes, then the floats), the vocabulary (its count, then each token's length
and bytes), then the tensor records (dimensions, name length, type, the sizes in ggml's order,
the name, the data) to the end of the file."""

import struct

import numpy as np

MAGIC = 0x67676D6C
HEADER_FIELDS = ["n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer",
                 "n_text_ctx", "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype"]
HEADER_END = 4 + 4 * len(HEADER_FIELDS)
F32 = 0
F16 = 1


def byte_tokens():
    """GPT-2's first 256 ids: one byte each, printable bytes first, the rest after them. This
    puts the blank (0x20) at id 220, where whisper.cpp's blank suppression looks it up."""
    printable = (list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1))
                 + list(range(0xAE, 0xFF + 1)))
    rest = [b for b in range(256) if b not in printable]
    return [bytes([b]) for b in printable + rest]


class Writer:
    """Writes the sections in the order whisper.cpp reads them: header, mel filters,
    vocabulary, then the tensors."""

    def __init__(self, out):
        self.out = out

    def header(self, **fields):
        """The magic and the eleven header fields, all given by their names."""
        self.out.write(struct.pack("<I11i", MAGIC, *(fields[f] for f in HEADER_FIELDS)))

    def mel_filters(self, filters):
        filters = np.asarray(filters, dtype="<f4")
        self.out.write(struct.pack("<2i", *filters.shape))
        self.out.write(filters.tobytes())

    def vocabulary(self, tokens):
        self.out.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            self.out.write(struct.pack("<I", len(token)))
            self.out.write(token)

    def tensor(self, name, array, ttype=F32):
        """A tensor given in PyTorch's shape, stored as f32 or f16 in ggml's order of sizes
        (the fastest-varying first)."""
        data = np.ascontiguousarray(array, dtype="<f2" if ttype == F16 else "<f4")
        key = name.encode()
        self.out.write(struct.pack("<3i", data.ndim, len(key), ttype))
        self.out.write(struct.pack("<%di" % data.ndim, *reversed(data.shape)))
        self.out.write(key)
        self.out.write(data.tobytes())


class Layout:
    """Where the sections of a model file of f32 and f16 tensors begin and end."""

    def __init__(self, data):
        if struct.unpack_from("<I", data, 0)[0] != MAGIC:
            raise ValueError("not a model file")
        self.header = dict(zip(HEADER_FIELDS, struct.unpack_from("<11i", data, 4)))
        pos = HEADER_END
        self.mel_start = pos
        n_mel, n_fft = struct.unpack_from("<2i", data, pos)
        pos += 8 + 4 * n_mel * n_fft
        self.vocab_start = pos
        (count,) = struct.unpack_from("<i", data, pos)
        pos += 4
        self.first_token = pos
        for _ in range(count):
            (length,) = struct.unpack_from("<I", data, pos)
            pos += 4 + length
        self.tensors_start = pos
        self.tensors = []  # (name, start, data start, end)
        while pos < len(data):
            n_dims, name_len, ttype = struct.unpack_from("<3i", data, pos)
            dims = struct.unpack_from("<%di" % n_dims, data, pos + 12)
            name = data[pos + 12 + 4 * n_dims: pos + 12 + 4 * n_dims + name_len].decode()
            data_start = pos + 12 + 4 * n_dims + name_len
            elements = 1
            for d in dims:
                elements *= d
            end = data_start + elements * (4 if ttype == F32 else 2)
            self.tensors.append((name, pos, data_start, end))
            pos = end
