#!/usr/bin/env python3
"""Writes a tiny Whisper model in the file format that whisper.cpp loads, for the tests.

The weights are deterministic. The encoder is random; the decoder is built so that whatever it
hears it says "hello world": its blocks add nothing to the residual stream, the positional
embedding of each output position points at one token's embedding row, and the output layer is
the token embedding (tied, as in Whisper). Every step is nearly certain, so whisper.cpp never
falls back to sampling and the text is the same on every run and machine.

usage: make_test_model.py OUTPUT [--state N] [--layers N] [--heads N] [--audio-ctx N]
                          [--text-ctx N] [--ftype 0|1] [--seed N]
"""

import argparse
import os
import sys

import numpy as np

from sonicward_testing import model_file

N_VOCAB = 51864  # English-only
N_MELS = 80
N_FFT = 201  # bins of whisper.cpp's 400-sample FFT
TOKEN_EOT = 50256
TOKEN_SOT = 50257
TOKEN_NOT = 50362

# The text, as tokens after the 256 byte tokens; the decoder says them at positions 1, 2, ...
# (position 0 is start-of-transcript, position 1 no-timestamps), then end-of-text.
WORDS = [b" hello", b" world"]
FIRST_WORD_ID = 256
SPOKEN = [FIRST_WORD_ID + i for i in range(len(WORDS))] + [TOKEN_EOT]


def mel_filters():
    """Triangular filters on a mel scale over bins 0..200 (0 to 8 kHz): plausible features."""
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    bins_hz = np.linspace(0.0, 8000.0, N_FFT)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), N_MELS + 2))
    filters = np.zeros((N_MELS, N_FFT), dtype=np.float32)
    for m in range(N_MELS):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        rise = (bins_hz - lo) / (mid - lo)
        fall = (hi - bins_hz) / (hi - mid)
        filters[m] = np.maximum(0.0, np.minimum(rise, fall)) * (2.0 / (hi - lo))
    return filters


class Writer(model_file.Writer):
    """Big matrices take the file's ftype, the rest is f32."""

    def __init__(self, out, ftype):
        super().__init__(out)
        self.ftype = ftype

    def tensor(self, name, array, big=False):
        super().tensor(name, array, model_file.F16 if big and self.ftype == 1 else model_file.F32)


def orthogonal_direction(state, k):
    """A zero-mean direction (a +1/-1 pair of channels): layer norm keeps it as it is."""
    v = np.zeros(state, dtype=np.float32)
    v[2 * k] = 1.0
    v[2 * k + 1] = -1.0
    return v


def write_block(w, rng, prefix, state, cross, silent):
    """One pre-norm transformer block; a silent block's output projections are zero."""
    def random(*shape):
        return rng.normal(0.0, 0.02, size=shape).astype(np.float32)

    def out_weight(*shape):
        return np.zeros(shape, dtype=np.float32) if silent else random(*shape)

    attentions = ["attn"] + (["cross_attn"] if cross else [])
    for attn in attentions:
        w.tensor(prefix + attn + "_ln.weight", np.ones(state))
        w.tensor(prefix + attn + "_ln.bias", np.zeros(state))
        w.tensor(prefix + attn + ".query.weight", random(state, state), big=True)
        w.tensor(prefix + attn + ".query.bias", np.zeros(state))
        w.tensor(prefix + attn + ".key.weight", random(state, state), big=True)
        w.tensor(prefix + attn + ".value.weight", random(state, state), big=True)
        w.tensor(prefix + attn + ".value.bias", np.zeros(state))
        w.tensor(prefix + attn + ".out.weight", out_weight(state, state), big=True)
        w.tensor(prefix + attn + ".out.bias", np.zeros(state))
    w.tensor(prefix + "mlp_ln.weight", np.ones(state))
    w.tensor(prefix + "mlp_ln.bias", np.zeros(state))
    w.tensor(prefix + "mlp.0.weight", random(4 * state, state), big=True)
    w.tensor(prefix + "mlp.0.bias", np.zeros(4 * state))
    w.tensor(prefix + "mlp.2.weight", out_weight(state, 4 * state), big=True)
    w.tensor(prefix + "mlp.2.bias", np.zeros(state))


def write_model(out, state, layers, heads, audio_ctx, text_ctx, ftype, seed):
    if 2 * (len(SPOKEN) + 1) > state:
        sys.exit("state too small for the spoken tokens")
    if text_ctx < len(SPOKEN) + 2:
        sys.exit("text context too small for the spoken tokens")
    rng = np.random.default_rng(seed)
    w = Writer(out, ftype)

    w.header(n_vocab=N_VOCAB, n_audio_ctx=audio_ctx, n_audio_state=state, n_audio_head=heads,
             n_audio_layer=layers, n_text_ctx=text_ctx, n_text_state=state, n_text_head=heads,
             n_text_layer=layers, n_mels=N_MELS, ftype=ftype)
    w.mel_filters(mel_filters())
    w.vocabulary(model_file.byte_tokens() + WORDS)

    def random(*shape):
        return rng.normal(0.0, 0.02, size=shape).astype(np.float32)

    w.tensor("encoder.positional_embedding", random(audio_ctx, state))
    w.tensor("encoder.conv1.weight", random(state, N_MELS, 3), big=True)
    w.tensor("encoder.conv1.bias", np.zeros((state, 1)))
    w.tensor("encoder.conv2.weight", random(state, state, 3), big=True)
    w.tensor("encoder.conv2.bias", np.zeros((state, 1)))
    for i in range(layers):
        write_block(w, rng, "encoder.blocks.%d." % i, state, cross=False, silent=False)
    w.tensor("encoder.ln_post.weight", np.ones(state))
    w.tensor("encoder.ln_post.bias", np.zeros(state))

    # Position p (holding the token said at p - 1) points at the token to say next. Its weight
    # dwarfs the token's own embedding, so the next token depends on the position alone.
    positions = random(text_ctx, state)
    embedding = random(N_VOCAB, state) * 0.5
    for k, token in enumerate(SPOKEN):
        direction = orthogonal_direction(state, k)
        positions[k + 1] = 100.0 * direction
        embedding[token] = 2.0 * direction
    w.tensor("decoder.positional_embedding", positions)
    w.tensor("decoder.token_embedding.weight", embedding, big=True)
    for i in range(layers):
        write_block(w, rng, "decoder.blocks.%d." % i, state, cross=True, silent=True)
    w.tensor("decoder.ln.weight", np.ones(state))
    w.tensor("decoder.ln.bias", np.zeros(state))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--state", type=int, default=64)
    parser.add_argument("--layers", type=int, default=1)
    parser.add_argument("--heads", type=int, default=2)
    parser.add_argument("--audio-ctx", type=int, default=1500)
    parser.add_argument("--text-ctx", type=int, default=16)
    parser.add_argument("--ftype", type=int, choices=[0, 1], default=1)
    parser.add_argument("--seed", type=int, default=20261221)
    args = parser.parse_args()
    temporary = args.output + ".part"
    with open(temporary, "wb") as out:
        write_model(out, args.state, args.layers, args.heads, args.audio_ctx, args.text_ctx,
                    args.ftype, args.seed)
    os.replace(temporary, args.output)


if __name__ == "__main__":
    main()
