"""Recording costs on a private sound server: the CPU time per second of a 10-second
"recordSpeaker" (goal: under 1 % of one core) and the time of one capture's set-up and tear-down
(goal: under 30 ms). Prints the figures; asserts nothing.

    python3 recording_bench.py PROGRAM CAPTURE_SETUP_BENCH
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from sonicward_testing import harness

RECORDING_MS = 10000


def cpu_of(args, env):
    """Runs args; returns (user + system CPU seconds of the process, wall seconds)."""
    start = time.monotonic()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("%s ended with %d" % (args[1], proc.returncode))
    return usage.ru_utime + usage.ru_stime, wall


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    program, setup_bench = (os.path.abspath(p) for p in sys.argv[1:3])
    tmp = tempfile.mkdtemp(prefix="sw-bench-")
    with harness.PulseServer() as server:
        tone = harness.tone_wav(os.path.join(tmp, "tone.wav"), RECORDING_MS / 1000 + 2)
        player = server.play(tone)
        time.sleep(0.3)
        out = os.path.join(tmp, "recording.raw")
        cpu, wall = cpu_of([program, "recordSpeaker", out, str(RECORDING_MS)], server.env)
        player.wait()
        print("recordSpeaker %d ms: %.3f s CPU in %.3f s, %.2f %% of one core (goal < 1 %%)"
              % (RECORDING_MS, cpu, wall, 100.0 * cpu / wall))
        print("recording file: %d bytes" % os.path.getsize(out))
        sys.stdout.flush()
        subprocess.run([setup_bench], env=server.env, check=False)
        print("goal for captureSetUpAndTearDown: < 30 ms")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
