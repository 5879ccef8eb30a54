"""Timing helper shared by the benchmarks."""

import time


def best_of(fn, repeat=3):
    """Runs fn `repeat` times; returns (fastest wall time in seconds, last result)."""
    best, result = float("inf"), None
    for _ in range(max(1, repeat)):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result
