"""Broken model files, derived from a good one, for the tests of the model load.

`malformed_models(good)` gives (name, bytes) pairs: the good file cut short inside and at the end
of each of its sections, a header whose sizes would need gigabytes, a few counts in the body
that point far past the end of the file, and sections whisper.cpp reads past or trusts.
"""

import struct

from sonicward_testing.model_file import HEADER_END, HEADER_FIELDS, Layout

def _with_header_field(data, field, value):
    out = bytearray(data)
    struct.pack_into("<i", out, 4 + 4 * HEADER_FIELDS.index(field), value)
    return bytes(out)


def _with_i32(data, offset, value):
    out = bytearray(data)
    struct.pack_into("<i", out, offset, value)
    return bytes(out)


def malformed_models(good):
    layout = Layout(good)
    cases = [
        ("empty", b""),
        ("text", b"this is not a model\n" * 20),
        ("bad_magic", b"GGUF" + good[4:]),
        ("cut_in_magic", good[:2]),
        ("cut_after_magic", good[:4]),
        ("cut_in_header", good[:4 + 4 * 5 + 2]),
        ("cut_after_header", good[:HEADER_END]),
        ("cut_in_mel_sizes", good[:layout.mel_start + 6]),
        ("cut_in_mel_filters", good[:(layout.mel_start + layout.vocab_start) // 2]),
        ("cut_after_mel_filters", good[:layout.vocab_start]),
        ("cut_in_vocabulary", good[:layout.first_token + 1000]),
        ("cut_after_vocabulary", good[:layout.tensors_start]),
    ]
    for name, start, data_start, end in layout.tensors:
        cases.append(("cut_in_header_of_" + name, good[:start + 6]))
        cases.append(("cut_in_data_of_" + name, good[:(data_start + end) // 2]))
        cases.append(("cut_before_last_byte_of_" + name, good[:end - 1]))
    # Sizes that would need gigabytes, or that make no sense at all.
    huge = {
        "n_vocab": [0x7FFFFFFF, 100000000, -1, 0],
        "n_audio_ctx": [0x7FFFFFFF, 1 << 24, -1, 0],
        "n_audio_state": [0x7FFFFFFF, 1 << 20, -64, 0],
        "n_audio_head": [0, -1, 0x7FFFFFFF, 3],
        "n_audio_layer": [0x7FFFFFFF, 1 << 24, -1],
        "n_text_ctx": [0x7FFFFFFF, 1 << 24, -1, 0],
        "n_text_state": [0x7FFFFFFF, 128],
        "n_text_head": [0, -1, 0x7FFFFFFF, 3],
        "n_text_layer": [0x7FFFFFFF, 1 << 24, -1],
        "n_mels": [0x7FFFFFFF, -1, 0, 128],
        "ftype": [-1, 99, 0x7FFFFFFF, 0],
    }
    for field, values in huge.items():
        for value in values:
            cases.append(("%s_%d" % (field, value), _with_header_field(good, field, value)))
    # Counts in the body.
    for value in [0x7FFFFFFF, -1]:
        cases.append(("mel_count_%d" % value, _with_i32(good, layout.mel_start, value)))
        cases.append(("vocab_count_%d" % value, _with_i32(good, layout.vocab_start, value)))
        cases.append(("token_length_%d" % value, _with_i32(good, layout.first_token, value)))
    # More tokens than the header's vocabulary size (the last one a blank, which whisper.cpp
    # looks up while decoding).
    (count,) = struct.unpack_from("<i", good, layout.vocab_start)
    extra = layout.header["n_vocab"] + 1 - count
    tokens = [b"<%d>" % i for i in range(extra - 1)] + [b" "]
    cases.append(("vocabulary_beyond_n_vocab",
                  good[:layout.vocab_start] + struct.pack("<i", count + extra)
                  + good[layout.vocab_start + 4:layout.tensors_start]
                  + b"".join(struct.pack("<I", len(t)) + t for t in tokens)
                  + good[layout.tensors_start:]))
    # Sections whisper.cpp reads past or trusts: a mel band more than the header's count (it
    # writes every band into the encoder's input), a tensor twice (its count of the tensors
    # then lets another go unset), a whole record header after the last tensor.
    n_mel, n_fft = struct.unpack_from("<2i", good, layout.mel_start)
    cases.append(("mel_band_beyond_n_mels",
                  good[:layout.mel_start] + struct.pack("<2i", n_mel + 1, n_fft)
                  + good[layout.mel_start + 8:layout.vocab_start] + b"\0" * (4 * n_fft)
                  + good[layout.vocab_start:]))
    _, last, _, end = layout.tensors[-1]
    cases.append(("last_tensor_twice", good + good[last:end]))
    cases.append(("record_header_after_the_last_tensor", good + b"\0" * 12))
    _, first, _, _ = layout.tensors[0]
    for value in [5, 100, -1]:
        cases.append(("tensor_dims_%d" % value, _with_i32(good, first, value)))
    for value in [0x7FFFFFFF, -1]:
        cases.append(("tensor_name_length_%d" % value, _with_i32(good, first + 4, value)))
    for value in [99, -1]:
        cases.append(("tensor_type_%d" % value, _with_i32(good, first + 8, value)))
    return cases


def without_blank_token(good):
    """The good file with its blank token (id 220) renamed: it loads, but whisper.cpp's blank
    suppression throws std::out_of_range out of whisper_full."""
    layout = Layout(good)
    pos = layout.first_token
    for _ in range(220):
        (length,) = struct.unpack_from("<I", good, pos)
        pos += 4 + length
    if good[pos:pos + 5] != struct.pack("<I", 1) + b" ":
        raise ValueError("token 220 is not the blank")
    return good[:pos + 4] + b"~" + good[pos + 5:]

