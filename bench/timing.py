"""Timing helpers shared by the benchmark drivers."""

from __future__ import annotations

import time


def best_of(runs: int, run) -> float:
    """The shortest wall time, in seconds, of `runs` calls of `run`."""
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best
