"""Channel order on sinks of more than two channels: "warn", "recordSpeaker" and the mix format
take the channels in the order that a Windows mix format declares (the speakers of its channel
mask in the order of their bits, then the channels that have no speaker), whatever the sink's
own order is. A distinct tone on every channel shows where each one went."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
import wave

import numpy

from sonicward_testing import harness

RATE = 48000
# A whole number of periods of every tone, so that each one falls on a single frequency bin.
WINDOW = RATE // 10
AMPLITUDE = 0.3
IEEE_FLOAT = "00000003-0000-0010-8000-00aa00389b71"

FIVE_ONE = "front-left,front-right,rear-left,rear-right,front-center,lfe"
SEVEN_ONE_FOUR = ("front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,"
                  "side-right,top-front-left,top-front-right,top-rear-left,top-rear-right")
WITH_AUX = "aux0,front-right,front-left,aux1,lfe,front-center"

# (sink, its channel map, its positions in Windows order, the channel mask)
SINKS = [
    ("5.1 in ALSA's order", FIVE_ONE,
     "front-left,front-right,front-center,lfe,rear-left,rear-right", 0x3F),
    ("7.1.4 in ALSA's order", SEVEN_ONE_FOUR,
     "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right,"
     "top-front-left,top-front-right,top-rear-left,top-rear-right", 0x2D63F),
    # Aux channels have no speaker: they follow the speakers, in the sink's order.
    ("aux channels among speakers", WITH_AUX,
     "front-left,front-right,front-center,lfe,aux0,aux1", 0xF),
]
# Mono is Windows' front centre speaker alone.
SMALL_SINKS = [("mono", "mono", 0x4), ("stereo", "front-left,front-right", 0x3)]


def tone(channel):
    return 400.0 + 100.0 * channel


def tones(channels, seconds):
    t = numpy.arange(int(seconds * RATE)) / RATE
    return numpy.stack([AMPLITUDE * numpy.sin(2 * numpy.pi * tone(c) * t)
                        for c in range(channels)], axis=1)


def carried(position):
    """PipeWire carries no aux channel of a sink that has speakers too, for any client (paplay
    and parec included), so there is nothing to look at on them."""
    return not (harness.on_pipewire() and position.startswith("aux"))


def tones_heard(frames):
    """The frequency of each channel of frames (frames by channels) in a window in the middle of
    what was heard, and the share of its power that lies in that one frequency."""
    heard = numpy.flatnonzero(numpy.max(numpy.abs(frames), axis=1) > AMPLITUDE / 10)
    assert len(heard) > 2 * WINDOW, "nothing was heard"
    middle = (heard[0] + heard[-1]) // 2
    window = frames[middle - WINDOW // 2: middle + WINDOW // 2].astype(numpy.float64)
    result = []
    for channel in window.T:
        power = numpy.abs(numpy.fft.rfft(channel)) ** 2
        peak = int(numpy.argmax(power))
        result.append((peak * RATE / WINDOW, power[peak] / max(float(numpy.sum(power)), 1e-30)))
    return result


class ChannelOrder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sw-channels-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def on_each_sink(self, check, sinks=SINKS):
        """check(server, the sink's positions, the rest of its row) on a server of each sink."""
        for name, sink_map, *row in sinks:
            with self.subTest(sink=name), \
                    harness.PulseServer(rate=RATE, channels=sink_map.count(",") + 1,
                                        channel_map=sink_map) as server:
                check(server, sink_map.split(","), *row)

    def assert_tones(self, frames, positions, wanted_tone):
        """Channel k of frames (at position positions[k]) holds the tone wanted_tone(k) alone."""
        for k, (frequency, purity) in enumerate(tones_heard(frames)):
            if not carried(positions[k]):
                continue
            with self.subTest(channel=k, position=positions[k]):
                self.assertEqual(frequency, wanted_tone(k))
                self.assertGreater(purity, 0.99)

    def test_warn_plays_clip_channel_n_on_the_nth_speaker_in_windows_order(self):
        self.on_each_sink(self.check_warn)

    def check_warn(self, server, positions, windows_order, _):
        windows_order = windows_order.split(",")
        clip = os.path.join(self.tmp, "clip.wav")
        with wave.open(clip, "wb") as w:
            w.setnchannels(len(positions))
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes((tones(len(positions), 1.0) * 32767).astype("<i2").tobytes())
        monitor = os.path.join(self.tmp, "monitor.f32")
        recorder = server.record_monitor(monitor)
        try:
            p = server.run(["warn", clip], timeout=60)
            time.sleep(0.3)
        finally:
            recorder.stdin.close()
            recorder.wait()
        self.assertEqual((p.returncode, p.stderr), (0, b""), p.stdout)
        recorded = numpy.fromfile(monitor, dtype="<f4")
        recorded = recorded[: len(recorded) // len(positions) * len(positions)]
        # The monitor is recorded in the sink's own order.
        self.assert_tones(recorded.reshape(-1, len(positions)), positions,
                          lambda k: tone(windows_order.index(positions[k])))

    def test_record_speaker_writes_the_channels_in_windows_order(self):
        self.on_each_sink(self.check_record_speaker)

    def check_record_speaker(self, server, positions, windows_order, _):
        windows_order = windows_order.split(",")
        played = os.path.join(self.tmp, "played.f32")
        tones(len(positions), 3.0).astype("<f4").tofile(played)
        # In the sink's own map, so that the server plays every channel where it is.
        player = server.popen(["pacat", "--playback", "--raw", "--format=float32le",
                               "--rate=%d" % RATE, "--channels=%d" % len(positions),
                               "--channel-map=" + ",".join(positions), "--device=sw_sink",
                               played])
        try:
            time.sleep(0.5)
            out = os.path.join(self.tmp, "recording.raw")
            p = server.run(["recordSpeaker", out, "1000"], timeout=30)
        finally:
            player.terminate()
            player.wait()
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        recorded = numpy.fromfile(out, dtype="<f4").reshape(-1, len(positions))
        self.assert_tones(recorded, windows_order,
                          lambda j: tone(positions.index(windows_order[j])))

    def test_the_mix_format_declares_the_windows_order(self):
        self.on_each_sink(self.check_mix_format,
                          [(name, sink_map, mask) for name, sink_map, _, mask in SINKS] +
                          SMALL_SINKS)

    def check_mix_format(self, server, positions, mask):
        channels = len(positions)
        p = server.popen([os.path.abspath("mix_format_reader")], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
        stdout, stderr = p.communicate(timeout=30)
        self.assertEqual((p.returncode, stderr), (0, b""))
        fields = dict(field.split("=") for field in stdout.decode().split())
        self.assertEqual(fields, {
            "wFormatTag": "0xfffe", "nChannels": str(channels), "nSamplesPerSec": str(RATE),
            "nAvgBytesPerSec": str(RATE * 4 * channels), "nBlockAlign": str(4 * channels),
            "wBitsPerSample": "32", "cbSize": "22", "wValidBitsPerSample": "32",
            "dwChannelMask": hex(mask), "SubFormat": IEEE_FLOAT})


if __name__ == "__main__":
    harness.main()
