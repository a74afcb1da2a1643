"""Watching the interpreter lock: whether this thread keeps running while a
second thread is inside a call into the library."""

import sys
import threading
import time

import _lintara_probe


def progress_during(function, *args):
    """Runs function(*args) on a second thread while this one spins reading
    the clock; returns (the call's result, how often this thread read the
    clock inside the call, the call's seconds).

    The call is timed from C (_lintara_probe.timed_call), with no interpreter
    code between the readings and the call, so the time inside the call is
    exactly the time the second thread spent in it: a call that keeps the
    interpreter lock leaves this thread no reading at all in there, however
    the machine schedules the threads; one that releases it while it
    computes leaves many."""
    window = {}

    def run():
        window["result"], window["start"], window["end"] = _lintara_probe.timed_call(
            function, *args)

    ticks = []
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        while worker.is_alive():
            ticks.append(time.perf_counter())
        worker.join()
    finally:
        sys.setswitchinterval(old_interval)
    start, end = window["start"], window["end"]
    return window["result"], sum(start < t < end for t in ticks), end - start
