"""The program's main job as a demo: a private sound server plays a few synthesised phrases;
"listen" (3-second chunks, the project's small model) turns them into transcript lines, shown as
they come; then STOP ends it. Everything it starts dies with it.

    python3 scripts/demo.py PROGRAM    (inside the build root: scripts/demo)
"""

import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

from sonicward_testing import harness
from sonicward_testing.recognition import MODEL, START_DELAY
from sonicward_testing.server_events import CaptureWatch

PHRASES = ["hello", "warning three alarm", "start meeting now", "stop"]


def main(program):
    print("The model knows only a closed vocabulary (tools/train/vocabulary.txt).", flush=True)
    with tempfile.TemporaryDirectory(prefix="sw-demo-") as tmp, harness.PulseServer() as server:
        wavs = [harness.espeak_wav(os.path.join(tmp, "%d.wav" % i), p)
                for i, p in enumerate(PHRASES)]
        watch = CaptureWatch(server)
        print("$ sonicward listen models/sonicward-en-tiny.bin 3000", flush=True)
        proc = server.popen([program, "listen", MODEL, "3000"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
        transcripts = queue.Queue()

        def show_events():  # the lines as the program writes them
            for line in proc.stdout:
                text = line.decode("utf-8", errors="replace").rstrip("\r\n")
                print(text, flush=True)
                if '"transcript"' in text:
                    transcripts.put(text)

        shower = threading.Thread(target=show_events)
        shower.start()
        players = []
        for phrase, wav in zip(PHRASES, wavs):
            start = watch.next_capture()
            time.sleep(max(0.0, start + START_DELAY - time.monotonic()))
            print("  (playing: %s)" % phrase, file=sys.stderr, flush=True)
            players.append(server.play(wav))
        deadline = time.monotonic() + 10
        for _ in PHRASES:
            try:
                transcripts.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
        print("  (sending STOP)", file=sys.stderr, flush=True)
        proc.stdin.write(b"STOP\n")
        proc.stdin.flush()
        proc.wait(30)
        shower.join(10)
        for p in players:
            p.wait(10)
        watch.close()
    return proc.returncode


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
