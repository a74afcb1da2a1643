"""Watching the interpreter lock: whether this thread keeps running while a
second thread is inside a call into the library."""

import sys
import threading
import time


def progress_during(call):
    """Runs call() on a second thread while this one counts how often it gets
    to run; returns (the call's result, the count inside the call but its
    first and last tenth, the call's seconds). The tail of a call may hold the
    lock to build its Python result (more than half of a fast encoder's call),
    so the count covers all of the call that computes."""
    window = {}

    def run():
        window["start"] = time.perf_counter()
        window["result"] = call()
        window["end"] = time.perf_counter()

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
    tenth = (end - start) / 10
    return window["result"], sum(start + tenth < t < end - tenth for t in ticks), end - start
