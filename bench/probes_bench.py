"""The probes' whole process, from its start to its exit, on a private sound server: the
microphone probe against the speaker probe on an idle or a suspended sink and while a tone
plays (goal: the speaker probe within 60 ms of the microphone probe, idle or playing), and both
probes where no server is (goal: at once). Prints medians and the answers; asserts nothing.

    python3 probes_bench.py PROGRAM

E2E_SOUND_SERVER picks the server, as for the end-to-end tests: pulseaudio or pipewire.

What the speaker probe reads. A sink that is not running (idle or suspended) plays nothing: it
reads 0 at once, with no stream, so that looking never wakes it. A running sink is read through
a peak stream on its monitor, one peak per millisecond: the reading is the peak of the first
10 ms of sound that the sink delivers once the stream has joined it, about one device period as
Windows' meter covers, but the 10 ms after the call where Windows' meter gives the period before
it. On PipeWire a new capture first delivers one graph cycle of exact zeros that were never
played; they are passed over (50 ms of them at most) before the 10 ms begin. A null sink of
PulseAudio that rewinds and has no low-latency client renders far ahead and hands a new stream
nothing until its next render: there the first sound is waited for up to the sink's latency
(about 2 s), and the goal cannot be met.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from sonicward_testing import harness

RUNS = 21
GOAL_MS = 60.0


def wall_ms(program, word, env):
    """One run of the probe: its wall time in milliseconds, and its answer."""
    start = time.monotonic()
    p = subprocess.run([program, word], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    return 1000.0 * (time.monotonic() - start), p.stdout.decode().strip()


def medians(program, env, words, runs=RUNS):
    """The median time and the answers of each probe, the probes taking turns."""
    times = {word: [] for word in words}
    answers = {word: set() for word in words}
    for _ in range(runs):
        for word in words:
            ms, answer = wall_ms(program, word, env)
            times[word].append(ms)
            answers[word].add(answer)
    return {word: (statistics.median(times[word]), "/".join(sorted(answers[word])))
            for word in words}


def wait_for_sink(server, states):
    deadline = time.monotonic() + 15
    while server.sink_state() not in states and time.monotonic() < deadline:
        time.sleep(0.05)


def report_sink(program, server, tone, title, resting, runs=RUNS):
    print(title)
    wait_for_sink(server, (resting,))
    idle = medians(program, server.env, ("IsMicActive", "IsSpeakerActive"), runs)
    mic_ms, mic_answer = idle["IsMicActive"]
    print("  %-44s %6.1f ms  answer %s" % ("IsMicActive", mic_ms, mic_answer))
    speaker_ms, answer = idle["IsSpeakerActive"]
    print("  %-44s %6.1f ms  answer %s  %+6.1f ms (goal < %+.0f)"
          % ("IsSpeakerActive, sink %s" % server.sink_state().lower(), speaker_ms, answer,
             speaker_ms - mic_ms, GOAL_MS))
    player = server.play(tone)
    wait_for_sink(server, ("RUNNING",))
    time.sleep(0.3)
    playing = medians(program, server.env, ("IsMicActive", "IsSpeakerActive"), runs)
    player.terminate()
    player.wait()
    mic_ms = playing["IsMicActive"][0]
    speaker_ms, answer = playing["IsSpeakerActive"]
    print("  %-44s %6.1f ms  answer %s  %+6.1f ms (goal < %+.0f)"
          % ("IsSpeakerActive, tone playing", speaker_ms, answer, speaker_ms - mic_ms, GOAL_MS))


def report_absent(program):
    print("no server")
    killed = harness.PulseServer(low_latency_recorder=False).start()
    killed.kill()  # its socket stays, with nothing behind it
    for title, env in (("no socket", harness.no_server_env()),
                       ("socket of a killed server", killed.env)):
        for word, (ms, answer) in medians(program, env, ("IsMicActive", "IsSpeakerActive")).items():
            print("  %-44s %6.1f ms  answer %s" % ("%s, %s" % (word, title), ms, answer))
    killed.stop()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="sw-bench-")
    tone = harness.tone_wav(os.path.join(tmp, "tone.wav"), 3 * RUNS * 0.1 + 5)
    print("server: %s; medians of %d runs of the whole process" % (harness.SERVER, RUNS))
    print("reading of a running sink: the peak of the first 10 ms of sound after the stream "
          "joins (on PipeWire past the one graph cycle of zeros a new capture starts with)")
    with harness.PulseServer() as server:
        report_sink(program, server, tone, "sink kept in real time by a 10 ms recorder", "IDLE")
    with harness.PulseServer(suspend_on_idle=True, low_latency_recorder=False) as server:
        report_sink(program, server, tone, "sink suspended while idle, as on a desktop",
                    "SUSPENDED")
    if not harness.on_pipewire():  # PipeWire never rewinds
        # Up to 2.5 s a reading: fewer runs, and a tone that lasts through them.
        long_tone = harness.tone_wav(os.path.join(tmp, "long-tone.wav"), 3 * 5 * 2.5 + 5)
        with harness.PulseServer(rewinds=True, low_latency_recorder=False) as server:
            report_sink(program, server, long_tone,
                        "null sink that rewinds, with no low-latency client (5 runs)", "IDLE",
                        runs=5)
    report_absent(program)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
