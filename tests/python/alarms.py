"""A call under a signal every millisecond (an interval timer's SIGALRM),
whose handler acts while the call runs: Python's handlers run at the
module's looks for signals."""

import signal


def run_under_alarm(call, args, act):
    """`call(*args)`, with `act()` run by a handler of SIGALRM every
    millisecond, and what it returns. Python runs a handler again when its
    signal arrives while the handler runs (a loaded machine); only the
    outermost run acts, so that no run acts inside another. What `act` or the
    call raises propagates; the timer is stopped and the handler before it
    set back however the call ends."""
    running = []

    def on_alarm(signum, frame):
        if running:
            return
        running.append(True)
        try:
            act()
        finally:
            running.clear()

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        try:
            return call(*args)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.signal(signal.SIGALRM, previous)
