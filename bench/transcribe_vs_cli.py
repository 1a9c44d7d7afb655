"""The recognition time of "transcribe" against whisper.cpp's own whisper-cli: the same model,
the same 16 kHz speech, the same decoding settings. Prints the texts and the ratio of the times;
asserts nothing.

    python3 transcribe_vs_cli.py PROGRAM [MODEL [PHRASE...]]

Every phrase is one clip; the texts are compared clip by clip. Without MODEL a model of Whisper tiny's shape (width 384, 4 layers, 6 heads; weights of the
project's test-model writer) is written first, so that the times are mostly whisper.cpp's work.

Method. "transcribe" records what the private sound server plays while it runs (the speech,
played into its default sink) and reports `elapsed`: the wall time of its one recognition
call. whisper-cli reads the same speech from its 16 kHz WAV file; its own timing report gives
the time from the start of its context to the end of the run ("total time") and the part of it
spent loading the model ("load time"); the difference is its recognition time. Settings given
to whisper-cli to match the program's: greedy (-bs 1; -bo 5 is the library's default for
greedy), 4 threads, English, no timestamps, non-speech tokens suppressed, no progress. Every
figure is the median of several runs, the two tools taking turns.
"""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
from sonicward_testing import harness

RUNS = 9
PHRASE = "the quick brown fox jumps over the lazy dog near the quiet river bank"
CAPTURE_MS = 4000


def cli_times(model, wav):
    r = subprocess.run(["whisper-cli", "-m", model, "-f", wav, "-t", "4", "-l", "en", "-nt",
                        "-bs", "1", "-bo", "5", "-sns"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    err = r.stderr.decode(errors="replace")
    total = float(re.search(r"total time =\s*([\d.]+) ms", err).group(1))
    load = float(re.search(r"load time =\s*([\d.]+) ms", err).group(1))
    return r.stdout.decode().strip(), (total - load) / 1000.0


def compare_clip(program, model, server, tmp, index, phrase):
    """Runs both tools on one clip; prints the texts and times, returns (same text, ratio)."""
    speech = harness.espeak_wav(os.path.join(tmp, "speech%d.wav" % index), phrase)
    wav16k = os.path.join(tmp, "speech%d-16k.wav" % index)
    harness.sox(speech, "-r", "16000", "-c", "1", "-b", "16", wav16k, "pad", "0.2", "0.5")

    # The two take turns, so that both see the same load of the machine.
    program_times, program_texts, cli_runs = [], set(), []
    for _ in range(RUNS):
        proc = subprocess.Popen([program, "transcribe", model, str(CAPTURE_MS)],
                                env=server.env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        player = server.play(wav16k)
        out, _ = proc.communicate(timeout=300)
        player.wait()
        event = json.loads(out)
        program_times.append(event["elapsed"])
        program_texts.add(event["text"])
        cli_runs.append(cli_times(model, wav16k))
    cli_texts = {text for text, _ in cli_runs}
    program_time = statistics.median(program_times)
    cli_time = statistics.median(t for _, t in cli_runs)
    same = program_texts == cli_texts
    print("speech: %s" % phrase)
    print("  transcribe text(s): %r" % sorted(program_texts))
    print("  whisper-cli text(s): %r" % sorted(cli_texts))
    print("  same text: %s" % ("yes" if same else "no"))
    print("  transcribe elapsed, median of %d: %.3f s" % (RUNS, program_time))
    print("  whisper-cli total - load, median of %d: %.3f s" % (RUNS, cli_time))
    print("  transcribe / whisper-cli: %.2f" % (program_time / cli_time))
    return same, program_time / cli_time


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    harness._PROGRAM = program
    tmp = tempfile.mkdtemp(prefix="sw-bench-speech-")
    try:
        model = sys.argv[2] if len(sys.argv) > 2 else os.path.join(tmp, "tiny-shape.bin")
        if len(sys.argv) <= 2:
            harness.write_test_model(model, "--state", "384", "--layers", "4", "--heads", "6")
        phrases = sys.argv[3:] if len(sys.argv) > 3 else [PHRASE]
        print("model: %s (%d bytes)" % (model, os.path.getsize(model)))
        ratios = []
        with harness.PulseServer() as server:
            for index, phrase in enumerate(phrases):
                ratios.append(compare_clip(program, model, server, tmp, index, phrase))
        if len(ratios) > 1:
            print("clips with the same text: %d of %d; transcribe / whisper-cli, median: %.2f"
                  % (sum(same for same, _ in ratios), len(ratios),
                     statistics.median(r for _, r in ratios)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
