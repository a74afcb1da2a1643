"""Watching the interpreter lock: whether this thread keeps running while a
second thread is inside a call into the library."""

import sys
import threading
import time


def progress_during(call):
    """Runs call() on a second thread while this one counts how often it gets
    to run; returns (the call's result, the count inside the middle half of
    the call, the call's seconds)."""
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
    quarter = (end - start) / 4
    return window["result"], sum(start + quarter < t < end - quarter for t in ticks), end - start
