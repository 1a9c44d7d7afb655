"""The project's shared Python: what the end-to-end tests, the Windows tests under wine, the
benchmarks, the demo and the training tools have in common.

The folder above this package is put on PYTHONPATH by the build root (scripts/root), by the
CMake test and benchmark targets, and wherever else these are run from.
"""
