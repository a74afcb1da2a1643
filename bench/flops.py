"""Matrix-product work of a PyTorch computation and this machine's sgemm speed.

The benchmark drivers count the multiply-adds of the useful work (every
matrix product ATen executes, LSTM steps included, in a reference run of one
item at a time, so that no padding counts) and set the native and reference
times against two limits measured in the same process at the same thread
count: sgemm at the matrix shapes of a batched reference run, replayed back to
back as often as that run made them, and sgemm at 1024 x 1024 x 1024.
"""

from __future__ import annotations

import ctypes
import gc
import time
from collections import Counter
from dataclasses import dataclass, field

import torch

_PRODUCTS = {"aten::mm", "aten::addmm", "aten::bmm", "aten::baddbmm"}


@dataclass
class MatmulWork:
    """Shapes (m, k, n) of the matrix products of a run and how often each ran."""

    shapes: Counter = field(default_factory=Counter)

    @property
    def flops(self) -> int:
        return sum(2 * m * k * n * count for (m, k, n), count in self.shapes.items())


def matmul_work(*runs) -> MatmulWork:
    """Runs each of `runs` once under the profiler, on one thread, and
    collects their matrix products. Each run is profiled on its own and its
    events are read as the profiler recorded them, without building the
    profiler's Python event objects: an LSTM over packed sequences records
    some 150,000 events per batch, which as Python objects take gigabytes.
    Give a long computation as several runs (its calls one by one) to keep
    the profiler's memory to one call's events."""
    work = MatmulWork()
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        for run in runs:
            with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU],
                                        record_shapes=True) as profile:
                run()
            _count_products(profile.profiler.kineto_results.events(), work)
            # The profiler's objects hold each other: collect them now, and
            # hand what they held back to the system before the next run.
            del profile
            gc.collect()
            _trim_heap()
    finally:
        torch.set_num_threads(threads)
    return work


def _trim_heap() -> None:
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _count_products(events, work: MatmulWork) -> None:
    for event in events:
        name = event.name()
        if name == "aten::mkldnn_rnn_layer":
            # One direction of one LSTM layer over [T, B, D] (ATen's padded
            # CPU path): the input projection, then one recurrent product per step.
            (steps, batch, width), (gates, _), (_, hidden) = event.shapes()[:3]
            work.shapes[(steps * batch, width, gates)] += 1
            work.shapes[(batch, hidden, gates)] += steps
            continue
        if name not in _PRODUCTS:
            continue
        shapes = [s for s in event.shapes() if s]
        if name in ("aten::addmm", "aten::baddbmm"):
            shapes = shapes[-2:]
        a, b = shapes[0], shapes[1]
        if len(a) == 3:  # batched: one product per batch entry
            work.shapes[(a[1], a[2], b[2])] += a[0]
        else:
            work.shapes[(a[0], a[1], b[1])] += 1


def _seconds_per_product(m: int, k: int, n: int, budget: float) -> float:
    a, b = torch.randn(m, k), torch.randn(k, n)
    out = torch.empty(m, n)
    torch.mm(a, b, out=out)
    reps, elapsed = 1, 0.0
    while True:
        start = time.perf_counter()
        for _ in range(reps):
            torch.mm(a, b, out=out)
        elapsed = time.perf_counter() - start
        if elapsed >= budget or reps >= 1 << 16:
            return elapsed / reps
        reps *= 4


def sgemm_gflops_at(work: MatmulWork, budget: float = 2.0) -> float:
    """GFLOP/s of sgemm replaying `work`'s shapes, each as often as the run did."""
    if not work.shapes:
        return float("nan")
    per_shape = budget / len(work.shapes)
    seconds = sum(count * _seconds_per_product(m, k, n, per_shape)
                  for (m, k, n), count in work.shapes.items())
    return work.flops / seconds / 1e9


def sgemm_gflops_square(size: int = 1024) -> float:
    """GFLOP/s of one size x size x size sgemm."""
    return 2 * size ** 3 / _seconds_per_product(size, size, size, 0.5) / 1e9


def limits_line(useful_flops: float, shapes: MatmulWork, native_seconds: float,
                reference_seconds: float) -> str:
    """One line: achieved GFLOP/s of both sides beside the two sgemm limits."""
    shaped, square = sgemm_gflops_at(shapes), sgemm_gflops_square()
    native = useful_flops / native_seconds / 1e9
    reference = useful_flops / reference_seconds / 1e9
    return (f"useful matrix work {useful_flops / 1e9:.2f} GFLOP: native {native:.1f} GFLOP/s "
            f"({100 * native / shaped:.0f}% of sgemm at the batched shapes), reference "
            f"{reference:.1f} GFLOP/s; sgemm at the batched shapes ({len(shapes.shapes)} shapes, "
            f"{sum(shapes.shapes.values())} products) {shaped:.1f} GFLOP/s, at 1024^3 "
            f"{square:.1f} GFLOP/s")
