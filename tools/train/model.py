"""Whisper's architecture in PyTorch, sized small, with a reduced output vocabulary.

Only the tokens that training uses get trained embedding rows (the words, end of text, start of
transcript, no speech, no timestamps). Every other row of the file's 51864-row embedding is
written as zeros with -30 in one channel that the final layer norm holds at 1, so an untrained
token always scores -30 and never beats a word (an untouched row would score 0).
"""

import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

import common

# Internal token order: the words, then the four special tokens.
SPECIALS = [common.TOKEN_EOT, common.TOKEN_SOT, common.TOKEN_NOSP, common.TOKEN_NOT]
FILE_IDS = common.WORD_IDS + SPECIALS
N_WORDS = len(common.WORDS)
EOT, SOT, NOSP, NOT = range(N_WORDS, N_WORDS + 4)
N_TOKENS = N_WORDS + 4
UNUSED_LOGIT = -30.0


def gelu(x):
    return F.gelu(x, approximate="tanh")  # whisper.cpp's GELU


def sinusoids(length, channels):
    log_timescale = math.log(10000) / (channels // 2 - 1)
    inv = torch.exp(-log_timescale * torch.arange(channels // 2))
    t = torch.arange(length)[:, None] * inv[None, :]
    return torch.cat([torch.sin(t), torch.cos(t)], dim=1)


class Dense(nn.Module):
    """A linear layer computed as a kernel-1 convolution: exact float32 through oneDNN, which
    is many times faster here than the reference BLAS behind Debian's torch matmul."""

    def __init__(self, n_in, n_out, bias=True):
        super().__init__()
        lin = nn.Linear(n_in, n_out, bias=bias)
        self.weight = lin.weight
        self.bias = lin.bias

    def forward(self, x):
        y = F.conv1d(x.transpose(1, 2), self.weight[:, :, None], self.bias)
        return y.transpose(1, 2)


class Attention(nn.Module):
    def __init__(self, n_state, n_head):
        super().__init__()
        self.n_head = n_head
        self.query = Dense(n_state, n_state)
        self.key = Dense(n_state, n_state, bias=False)
        self.value = Dense(n_state, n_state)
        self.out = Dense(n_state, n_state)

    def forward(self, x, source=None, causal=False):
        source = x if source is None else source
        b, t, s = x.shape
        h = self.n_head
        q = self.query(x).view(b, t, h, -1).transpose(1, 2)
        k = self.key(source).view(b, source.shape[1], h, -1).transpose(1, 2)
        v = self.value(source).view(b, source.shape[1], h, -1).transpose(1, 2)
        # softmax(q k^T / sqrt(d)): whisper.cpp scales q and k by d^-0.25 each, the same.
        y = F.scaled_dot_product_attention(q.contiguous(), k.contiguous(), v.contiguous(),
                                           is_causal=causal)
        return self.out(y.transpose(1, 2).reshape(b, t, s))


class Block(nn.Module):
    def __init__(self, n_state, n_head, cross):
        super().__init__()
        self.attn = Attention(n_state, n_head)
        self.attn_ln = nn.LayerNorm(n_state)
        self.cross_attn = Attention(n_state, n_head) if cross else None
        self.cross_attn_ln = nn.LayerNorm(n_state) if cross else None
        self.mlp = nn.Sequential(Dense(n_state, 4 * n_state), nn.GELU(approximate="tanh"),
                                 Dense(4 * n_state, n_state))
        self.mlp_ln = nn.LayerNorm(n_state)

    def forward(self, x, audio=None, causal=False):
        x = x + self.attn(self.attn_ln(x), causal=causal)
        if self.cross_attn is not None:
            x = x + self.cross_attn(self.cross_attn_ln(x), audio)
        return x + self.mlp(self.mlp_ln(x))


class TinyWhisper(nn.Module):
    def __init__(self, n_state=128, n_head=4, n_layer=2):
        super().__init__()
        self.n_state, self.n_head, self.n_layer = n_state, n_head, n_layer
        self.conv1 = nn.Conv1d(common.N_MELS, n_state, 3, padding=1)
        self.conv2 = nn.Conv1d(n_state, n_state, 3, stride=2, padding=1)
        self.register_buffer("audio_pos", sinusoids(common.N_AUDIO_CTX, n_state))
        self.enc = nn.ModuleList([Block(n_state, n_head, False) for _ in range(n_layer)])
        self.ln_post = nn.LayerNorm(n_state)
        self.token_embedding = nn.Parameter(torch.randn(N_TOKENS, n_state) * 0.02)
        self.text_pos = nn.Parameter(torch.randn(common.N_TEXT_CTX, n_state) * 0.01)
        self.dec = nn.ModuleList([Block(n_state, n_head, True) for _ in range(n_layer)])
        self.ln = nn.LayerNorm(n_state)
        # The last channel of the final norm is held at 1: the bias channel of the logits.
        self.bias_channel = n_state - 1
        keep = torch.ones(n_state)
        keep[self.bias_channel] = 0
        self.register_buffer("keep", keep)

    def encode(self, mel):
        x = gelu(self.conv1(mel))
        x = gelu(self.conv2(x)).transpose(1, 2)
        x = x + self.audio_pos
        for block in self.enc:
            x = block(x)
        return self.ln_post(x)

    def decode(self, tokens, audio):
        x = self.token_embedding[tokens] + self.text_pos[: tokens.shape[1]]
        for block in self.dec:
            x = block(x, audio, causal=True)
        x = self.ln(x) * self.keep
        x = x + (1 - self.keep)
        return F.conv1d(x.transpose(1, 2), self.token_embedding[:, :, None]).transpose(1, 2)

    def forward(self, mel, tokens):
        return self.decode(tokens, self.encode(mel))

    def export_tensors(self):
        """The tensors of the whisper.cpp file, float32 numpy in PyTorch Whisper's shapes."""
        t = {}

        def put(name, value):
            t[name] = value.detach().cpu().numpy().astype(np.float32)

        def linear(prefix, layer):
            put(prefix + ".weight", layer.weight)
            if layer.bias is not None:
                put(prefix + ".bias", layer.bias)

        def block(prefix, b):
            for part in ("attn", "cross_attn"):
                att = getattr(b, part)
                if att is None:
                    continue
                for p in ("query", "key", "value", "out"):
                    linear("%s.%s.%s" % (prefix, part, p), getattr(att, p))
                ln = getattr(b, part + "_ln")
                linear("%s.%s_ln" % (prefix, part), ln)
            linear(prefix + ".mlp_ln", b.mlp_ln)
            linear(prefix + ".mlp.0", b.mlp[0])
            linear(prefix + ".mlp.2", b.mlp[2])

        put("encoder.positional_embedding", self.audio_pos)
        linear("encoder.conv1", self.conv1)
        linear("encoder.conv2", self.conv2)
        for i, b in enumerate(self.enc):
            block("encoder.blocks.%d" % i, b)
        linear("encoder.ln_post", self.ln_post)
        put("decoder.positional_embedding", self.text_pos)
        emb = np.zeros((common.N_VOCAB, self.n_state), dtype=np.float32)
        emb[:, self.bias_channel] = UNUSED_LOGIT
        emb[FILE_IDS] = self.token_embedding.detach().cpu().numpy()
        t["decoder.token_embedding.weight"] = emb
        for i, b in enumerate(self.dec):
            block("decoder.blocks.%d" % i, b)
        keep = self.keep.cpu().numpy()
        t["decoder.ln.weight"] = self.ln.weight.detach().cpu().numpy() * keep
        t["decoder.ln.bias"] = self.ln.bias.detach().cpu().numpy() * keep + (1 - keep)
        return t
