"""Word error rate of the model on its held-out set, (a) straight through whisper.cpp with the
program's decoding parameters and (b) through the program's "transcribe" and "listen" on private
PulseAudio servers, the clips played into the null sink.

    scripts/root run python3 tools/train/evaluate.py --model models/sonicward-en-tiny.bin \\
        --program build-train/sonicward

The held-out set: word orders never used in training (common.held_out_phrases), each read by a
voice/variant pairing never used in training (common.held_out_pairings) at a random speed and
pitch (fixed seed).
"""

import argparse
import multiprocessing
import os
import random
import shutil
import subprocess
import tempfile
import threading
import time

import numpy as np

import common
from sonicward_testing import events, harness
from sonicward_testing.server_events import CaptureWatch

HERE = os.path.dirname(os.path.abspath(__file__))

SEED = 4242
START_DELAY = 0.15  # playback starts this long after the capture stream appears


def held_out_set(count):
    rng = random.Random(SEED)
    pairs = common.held_out_pairings()
    phrases = common.held_out_phrases()
    rng.shuffle(phrases)
    out = []
    for text in phrases[:count]:
        voice, variant = rng.choice(pairs)
        out.append((text, voice, variant, rng.randint(*common.SPEED_RANGE),
                    rng.randint(*common.PITCH_RANGE)))
    return out


def _render(job):
    index, (text, voice, variant, speed, pitch), outdir = job
    wav = os.path.join(outdir, "%04d.wav" % index)
    subprocess.run(["espeak-ng", "-v", common.voice_name(voice, variant), "-s", str(speed),
                    "-p", str(pitch), "-w", wav, text], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="sw-eval-")
    speech = common.synthesise(text, voice, variant, speed, pitch, 0, work)
    shutil.rmtree(work, ignore_errors=True)
    return index, wav, speech


def render_all(jobs, outdir, processes):
    with multiprocessing.Pool(processes) as pool:
        results = pool.map(_render, [(i, j, outdir) for i, j in enumerate(jobs)])
    return [(wav, speech) for _, wav, speech in sorted(results, key=lambda r: r[0])]


def report(name, pairs):
    errors = words = 0
    wrong = []
    for ref, hyp in pairs:
        e, n = common.word_errors(ref, hyp)
        errors += e
        words += n
        if e:
            wrong.append((ref, hyp))
    wer = 100.0 * errors / max(1, words)
    print("%-12s WER %5.2f %%  (%d errors in %d words, %d phrases, %d phrases wrong)"
          % (name, wer, errors, words, len(pairs), len(wrong)), flush=True)
    for ref, hyp in wrong[:12]:
        print("    %-40s -> %s" % (ref, hyp))
    return wer


def direct(model, rendered, jobs):
    """whisper.cpp on the program's input: sink-format clip, 16 kHz mono conversion."""
    w = common.Whisper(model)
    pairs = []
    lead = np.zeros((int(0.3 * common.SINK_RATE), common.SINK_CHANNELS), dtype=np.float32)
    for (wav, speech), job in zip(rendered, jobs):
        clip = np.concatenate([lead, speech * np.float32(0.8), lead])
        pcm = common.to_mono_16k(clip.reshape(-1), common.SINK_RATE, common.SINK_CHANNELS)
        pairs.append((job[0], w.transcribe(pcm)))
    silence = [common.to_mono_16k(np.zeros(2 * common.SINK_RATE * s, np.float32),
                                  common.SINK_RATE, 2) for s in (1, 3, 5)]
    silent_texts = [w.transcribe(s) for s in silence]
    w.close()
    wer = report("whisper.cpp", pairs)
    print("    silence gives %r" % silent_texts)
    return wer


def via_transcribe(program, model, clips, results):
    with harness.PulseServer() as server:
        watch = CaptureWatch(server)
        for wav, ref, seconds in clips:
            duration = int(max(3000, (seconds + 1.0) * 1000))
            proc = subprocess.Popen([program, "transcribe", model, str(duration)], env=server.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            start = watch.next_capture()
            time.sleep(max(0.0, start + START_DELAY - time.monotonic()))
            player = server.play(wav)
            out, _ = proc.communicate(timeout=60)
            player.wait(10)
            results.append((ref, " ".join(events.transcripts(events.parse(out)))))
        watch.close()


def via_listen(program, model, clips, chunk_ms, results):
    with harness.PulseServer() as server:
        watch = CaptureWatch(server)
        proc = subprocess.Popen([program, "listen", model, str(chunk_ms)], env=server.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        reader = events.Reader(proc)
        starts = []
        players = []
        for wav, ref, seconds in clips:
            start = watch.next_capture()
            starts.append(start)
            time.sleep(max(0.0, start + START_DELAY - time.monotonic()))
            players.append(server.play(wav))
        watch.next_capture()
        time.sleep(chunk_ms / 1000.0 + 1.0)
        proc.stdin.write(b"STOP\n")
        proc.stdin.flush()
        proc.wait(30)
        reader.wait_end(5)
        for p in players:
            p.wait(10)
        watch.close()
    by_chunk = [[] for _ in clips]
    for t, text in [(t, ev["text"]) for t, ev in reader.timed if ev["type"] == "transcript"]:
        # A chunk's transcript comes right after its capture ends (one transcription later).
        done = [k for k, s in enumerate(starts) if s + chunk_ms / 1000.0 - 0.3 <= t]
        if done:
            by_chunk[done[-1]].append(text)
    for (wav, ref, seconds), texts in zip(clips, by_chunk):
        results.append((ref, " ".join(texts)))


def through_program(program, model, rendered, jobs, servers, n_transcribe, n_listen, chunk_ms):
    clips = [(wav, job[0], speech.shape[0] / common.SINK_RATE)
             for (wav, speech), job in zip(rendered, jobs)]
    fit = [c for c in clips if c[2] <= chunk_ms / 1000.0 - START_DELAY - 0.45]
    skipped = len(clips) - len(fit)
    sets = {"transcribe": clips[:n_transcribe], "listen": fit[:n_listen]}
    figures = {}
    for name in ("transcribe", "listen"):
        chosen = sets[name]
        results = [[] for _ in range(servers)]
        threads = []
        for s in range(servers):
            part = chosen[s::servers]
            if name == "transcribe":
                args = (program, model, part, results[s])
                target = via_transcribe
            else:
                args = (program, model, part, chunk_ms, results[s])
                target = via_listen
            threads.append(threading.Thread(target=target, args=args))
        started = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        pairs = [p for r in results for p in r]
        label = name if name == "transcribe" else "listen %d ms" % chunk_ms
        figures[name] = report(label, pairs)
        print("    (%.0f s%s)" % (time.time() - started, "; %d phrases longer than a chunk left "
                                  "out" % skipped if name == "listen" and skipped else ""))
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--model", default="models/sonicward-en-tiny.bin")
    ap.add_argument("--program", default="build-train/sonicward")
    ap.add_argument("--phrases", type=int, default=400)
    ap.add_argument("--transcribe", type=int, default=80, help="clips through transcribe")
    ap.add_argument("--listen", type=int, default=160, help="clips through listen")
    ap.add_argument("--chunk-ms", type=int, default=5000)
    ap.add_argument("--servers", type=int, default=4, help="sound servers run side by side")
    ap.add_argument("--processes", type=int, default=8)
    ap.add_argument("--direct-only", action="store_true")
    args = ap.parse_args()

    jobs = held_out_set(args.phrases)
    outdir = tempfile.mkdtemp(prefix="sw-heldout-")
    try:
        rendered = render_all(jobs, outdir, args.processes)
        print("held-out set: %d phrases, %d voice/variant pairings never trained"
              % (len(jobs), len({(j[1], j[2]) for j in jobs})), flush=True)
        direct(args.model, rendered, jobs)
        if not args.direct_only:
            through_program(os.path.abspath(args.program), os.path.abspath(args.model), rendered,
                            jobs, args.servers, args.transcribe, args.listen, args.chunk_ms)
    finally:
        shutil.rmtree(outdir, ignore_errors=True)


if __name__ == "__main__":
    main()
