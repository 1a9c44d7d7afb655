"""Measurements of recorded sound against what was played."""

import numpy


def best_lag(recorded, wanted, whole=False):
    """Where wanted starts in recorded: the peak of their cross-correlation (computed by FFT).
    With whole, only the lags at which all of wanted lies inside recorded are searched."""
    n = len(recorded) + len(wanted)
    size = 1 << (n - 1).bit_length()
    spectrum = numpy.fft.rfft(recorded, size) * numpy.conj(numpy.fft.rfft(wanted, size))
    lags = numpy.fft.irfft(spectrum, size)
    last = len(recorded) - len(wanted) + 1 if whole else len(recorded)
    return int(numpy.argmax(lags[:last]))
