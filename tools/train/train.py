"""Trains the project's small English Whisper-format model on espeak-ng speech.

    scripts/root run python3 tools/train/train.py --work build-train/train --out models/sonicward-en-tiny.bin

Stages: synthesis and features (many processes; cached in --work), training (fixed seeds,
--threads torch threads), export to the f16 file that whisper.cpp loads. Run with --check to
compare, on a few clips, the features made here with whisper.cpp's own and the trained model in
PyTorch with the written file in whisper.cpp.
"""

import argparse
import math
import multiprocessing
import os
import random
import shutil
import tempfile
import time

import numpy as np

import common

SEED = 1234
MAX_WORDS = 6
SILENCE_FRACTION = 0.07


def training_renderings(count):
    """(text, voice, variant, speed, pitch, gap) of every training rendering, fixed seed."""
    rng = random.Random(SEED)
    held_phrases = set(common.held_out_phrases())
    held_pairs = set(common.held_out_pairings())
    out = []
    while len(out) < count:
        n = rng.randint(1, MAX_WORDS)
        text = " ".join(rng.choice(common.WORDS) for _ in range(n))
        if text in held_phrases:
            continue
        voice = rng.choice(common.VOICES)
        variant = "" if rng.random() < 0.12 else rng.choice(common.VARIANTS)
        if (voice, variant) in held_pairs:
            continue
        out.append((text, voice, variant, rng.randint(*common.SPEED_RANGE),
                    rng.randint(*common.PITCH_RANGE), rng.choice([0, 0, 1, 2, 3])))
    return out


def place(speech, rng, max_seconds=common.WINDOW_SECONDS - 0.05):
    """One augmented clip at the sink rate: gain, start offset, length, white noise."""
    rate = common.SINK_RATE
    n = speech.shape[0]
    limit = int(max_seconds * rate)
    if n > limit:
        return None
    gain = rng.uniform(0.2, 1.0)
    offset = int(rng.uniform(0, min(1.5 * rate, limit - n)))
    total = int(rng.uniform(max(offset + n + 0.02 * rate, 1.1 * rate), limit + 1))
    total = max(total, offset + n)
    clip = np.zeros((total, common.SINK_CHANNELS), dtype=np.float32)
    clip[offset: offset + n] = speech * np.float32(gain)
    if rng.random() < 0.75:
        rms = float(np.sqrt(np.mean((speech * gain) ** 2)) + 1e-9)
        snr = rng.uniform(12, 45)
        clip += np.float32(rms * 10 ** (-snr / 20)) * rng_normal(rng, clip.shape)
    return clip


def rng_normal(rng, shape):
    return np.random.default_rng(rng.getrandbits(32)).standard_normal(shape).astype(np.float32)


def silence_clip(rng):
    """No speech: digital silence, or white or brown noise at a random level."""
    rate = common.SINK_RATE
    total = int(rng.uniform(1.0, common.WINDOW_SECONDS) * rate)
    kind = rng.random()
    if kind < 0.35:
        return np.zeros((total, common.SINK_CHANNELS), dtype=np.float32)
    noise = rng_normal(rng, (total, common.SINK_CHANNELS))
    if kind > 0.75:
        noise = np.cumsum(noise, axis=0)
        noise -= noise.mean(axis=0)
        noise /= noise.std() + 1e-9
    return noise * np.float32(10 ** rng.uniform(-4.5, -1.3))


def features(clip):
    pcm = common.to_mono_16k(clip.reshape(-1), common.SINK_RATE, common.SINK_CHANNELS)
    return common.log_mel(pcm).astype(np.float16)


_WORKDIR = None


def _worker_init():
    global _WORKDIR
    _WORKDIR = tempfile.mkdtemp(prefix="sw-train-")


def _render(task):
    index, (text, voice, variant, speed, pitch, gap), augmentations = task
    rng = random.Random(SEED * 1000003 + index)
    speech = common.synthesise(text, voice, variant, speed, pitch, gap, _WORKDIR)
    mels = []
    for _ in range(augmentations):
        clip = place(speech, rng)
        if clip is None:
            return index, None
        mels.append(features(clip))
    return index, np.stack(mels)


def _silence(index):
    rng = random.Random(SEED * 7919 + index)
    return features(silence_clip(rng))


def build_dataset(path, renderings, augmentations, processes):
    if os.path.exists(path):
        data = np.load(path)
        return data["mels"], data["labels"]
    jobs = training_renderings(renderings)
    started = time.time()
    mels, labels = [], []
    with multiprocessing.Pool(processes, initializer=_worker_init) as pool:
        for index, m in pool.imap(_render, [(i, j, augmentations) for i, j in enumerate(jobs)],
                                  chunksize=16):
            if m is None:
                continue
            ids = [common.WORDS.index(w) for w in jobs[index][0].split()]
            for x in m:
                mels.append(x)
                labels.append(ids)
        n_silence = int(len(mels) * SILENCE_FRACTION)
        for m in pool.imap(_silence, range(n_silence), chunksize=16):
            mels.append(m)
            labels.append([])
    print("dataset: %d clips (%d silent) in %.0f s" % (len(mels), n_silence,
                                                       time.time() - started), flush=True)
    label_array = np.full((len(labels), MAX_WORDS), -1, dtype=np.int16)
    for i, ids in enumerate(labels):
        label_array[i, : len(ids)] = ids
    mel_array = np.stack(mels)
    tmp = path + ".tmp.npz"
    np.savez(tmp, mels=mel_array, labels=label_array)
    os.replace(tmp, path)
    return mel_array, label_array


def batch_tokens(labels, rng_t):
    """Decoder inputs, targets and the silent-clip mask for a batch of label rows."""
    import torch
    import model as m

    b = labels.shape[0]
    length = MAX_WORDS + 2
    inputs = torch.full((b, length), m.EOT, dtype=torch.long)
    targets = torch.full((b, length), -100, dtype=torch.long)
    silent = torch.zeros(b, dtype=torch.bool)
    for i in range(b):
        ids = [int(x) for x in labels[i] if x >= 0]
        inputs[i, 0], inputs[i, 1] = m.SOT, m.NOT
        if not ids:
            silent[i] = True
            targets[i, 1] = m.NOSP
            r = torch.randint(0, m.N_WORDS, (length - 2,), generator=rng_t)
            inputs[i, 2:] = r
            continue
        inputs[i, 2: 2 + len(ids)] = torch.tensor(ids)
        targets[i, 1: 1 + len(ids)] = torch.tensor(ids)
        targets[i, 1 + len(ids)] = m.EOT
    return inputs, targets, silent


def mask_features(x, gen):
    """Masks one band of mel channels and one stretch of frames in half of the clips, with the
    clip's floor value: the model has to hear a word in more than one place of its spectrum."""
    import torch

    b, n_mels, frames = x.shape
    chosen = torch.rand(b, generator=gen) < 0.5
    floor = x.amin(dim=(1, 2), keepdim=True)
    f0 = torch.randint(0, n_mels, (b, 1, 1), generator=gen)
    fw = torch.randint(0, 9, (b, 1, 1), generator=gen)
    t0 = torch.randint(0, frames, (b, 1, 1), generator=gen)
    tw = torch.randint(0, 21, (b, 1, 1), generator=gen)
    f = torch.arange(n_mels)[None, :, None]
    t = torch.arange(frames)[None, None, :]
    band = (f >= f0) & (f < f0 + fw)
    stretch = (t >= t0) & (t < t0 + tw)
    masked = (band | stretch) & chosen[:, None, None]
    x.copy_(torch.where(masked, floor, x))


def train(mels, labels, args):
    import torch
    import torch.nn.functional as F
    import model as m

    torch.manual_seed(SEED)
    torch.set_num_threads(args.threads)
    if hasattr(torch.backends.mkldnn, "matmul"):
        torch.backends.mkldnn.matmul.fp32_precision = "bf16"  # oneDNN; the reference BLAS crawls
    net = m.TinyWhisper(args.width, args.heads, args.layers)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=0.01, betas=(0.9, 0.98))
    total = args.steps
    warmup = min(200, total // 10)

    def lr_at(step):
        if step < warmup:
            return args.lr * (step + 1) / warmup
        p = (step - warmup) / max(1, total - warmup)
        return args.lr * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * p)))

    rng = np.random.default_rng(SEED)
    rng_t = torch.Generator().manual_seed(SEED)
    n = mels.shape[0]
    order = rng.permutation(n)
    pos = 0
    started = time.time()
    word_and_eot = list(range(m.N_WORDS)) + [m.EOT]
    for step in range(total):
        if pos + args.batch > n:
            order, pos = rng.permutation(n), 0
        idx = np.sort(order[pos: pos + args.batch])
        pos += args.batch
        x = torch.from_numpy(mels[idx].astype(np.float32))
        if args.masking:
            mask_features(x, rng_t)
        inputs, targets, silent = batch_tokens(labels[idx], rng_t)
        for g in opt.param_groups:
            g["lr"] = lr_at(step)
        logits = net(x, inputs)
        loss = F.cross_entropy(logits.reshape(-1, m.N_TOKENS), targets.reshape(-1),
                               ignore_index=-100)
        if silent.any():
            # On silence every word is equally unlikely, so a forced first word (end of text is
            # not allowed first) scores low and whisper.cpp drops the window as no speech.
            s = torch.log_softmax(logits[silent][:, 1:, word_and_eot], dim=-1)
            loss = loss - 0.3 * s.mean()
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        if step % 100 == 0 or step == total - 1:
            print("step %d/%d loss %.4f lr %.2e %.0f s" % (step, total, loss.item(), lr_at(step),
                                                          time.time() - started), flush=True)
    return net


def check(net, model_path, count=8):
    """Features here vs whisper.cpp's own, and PyTorch vs whisper.cpp, on a few clips."""
    import torch
    import model as m

    w = common.Whisper(model_path)
    workdir = tempfile.mkdtemp(prefix="sw-check-")
    rng = random.Random(99)
    worst_feature, worst_model = 0.0, 0.0
    for i, (text, voice, variant, speed, pitch, gap) in enumerate(training_renderings(count)):
        speech = common.synthesise(text, voice, variant, speed, pitch, gap, workdir)
        clip = place(speech, rng)
        if clip is None:
            continue
        pcm = common.to_mono_16k(clip.reshape(-1), common.SINK_RATE, common.SINK_CHANNELS)
        own = w.first_logits(pcm)
        ours = w.first_logits(pcm, mel=common.log_mel(pcm, frames=None))
        worst_feature = max(worst_feature, float(np.abs(own - ours).max()))
        with torch.no_grad():
            t = net(torch.from_numpy(common.log_mel(pcm))[None],
                    torch.tensor([[m.SOT, m.NOT]]))[0, -1].numpy()
        worst_model = max(worst_model, float(np.abs(t - own[m.FILE_IDS]).max()))
        print("%-40s whisper.cpp: %-30s" % (text, w.transcribe(pcm)))
    w.close()
    shutil.rmtree(workdir, ignore_errors=True)
    print("largest logit difference: features here vs whisper.cpp's %.5f; PyTorch vs "
          "whisper.cpp %.5f" % (worst_feature, worst_model))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--work", default="build-train/train", help="cache of the dataset")
    ap.add_argument("--out", default="models/sonicward-en-tiny.bin")
    ap.add_argument("--renderings", type=int, default=16000)
    ap.add_argument("--augmentations", type=int, default=2)
    ap.add_argument("--processes", type=int, default=8)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--width", type=int, default=128)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--steps", type=int, default=2300)
    ap.add_argument("--masking", type=int, default=1, help="mask mel bands and frames (0: no)")
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--lr", type=float, default=1.5e-3)
    ap.add_argument("--data-only", action="store_true")
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()

    random.seed(SEED)
    np.random.seed(SEED)
    os.makedirs(args.work, exist_ok=True)
    started = time.time()
    mels, labels = build_dataset(os.path.join(args.work, "dataset-%d-%d.npz" % (
        args.renderings, args.augmentations)), args.renderings, args.augmentations,
        args.processes)
    if args.data_only:
        return
    net = train(mels, labels, args)
    net.eval()
    tmp = args.out + ".tmp"
    common.write_model(tmp, net.export_tensors(), args.width, args.heads, args.layers)
    os.replace(tmp, args.out)
    import torch
    torch.save(net.state_dict(), os.path.join(args.work, "model.pt"))
    print("wrote %s (%.1f MB) after %.0f s" % (args.out, os.path.getsize(args.out) / 1e6,
                                               time.time() - started), flush=True)
    if args.check:
        check(net, args.out)


if __name__ == "__main__":
    main()
