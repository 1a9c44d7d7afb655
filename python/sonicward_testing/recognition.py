"""Recognition of played speech: the project's trained model, how phrases are spoken, and how a
running "listen" is driven phrase by phrase.

Playback is timed to the program's captures: every capture opens a record stream on the
server (server_events.CaptureWatch reports it the moment it appears); each phrase starts
shortly after the stream of the capture that should hear it, and is short enough to end well
inside it.
"""

import os

from sonicward_testing import events, harness

# The project's trained model, which knows the words of tools/train/vocabulary.txt.
MODEL = os.path.join(harness.REPO, "models", "sonicward-en-tiny.bin")
VOICE = "en"
SPEED = 160
START_DELAY = 0.25  # seconds from a capture stream's appearance to the start of playback


def listen_through(proc, watch, play, phrases, stop_line=b"STOP\n", timeout=30):
    """Drives a running "listen": plays each phrase with play(capture_start, text) as a capture
    starts, then writes stop_line. Returns the two events before the first capture, the next
    event after each phrase, the one after the stop line, and the events.Reader."""
    reader = events.Reader(proc)
    first = [reader.next_event(timeout), reader.next_event(timeout)]
    players = [play(watch.next_capture(timeout), p) for p in phrases]
    heard = [reader.next_event(timeout) for _ in phrases]
    proc.stdin.write(stop_line)
    proc.stdin.flush()
    last = reader.next_event(timeout)
    proc.wait(timeout)
    reader.wait_end()
    for player in players:
        player.wait(10)
    return first, heard, last, reader
