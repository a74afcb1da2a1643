"""The clock of a child's time limit: the limit bounds the work a case tests,
not the making of its inputs or the checking of its results. A child says
{"clock": "off"} (a JSON line, among its messages or on its standard output)
before such a stretch and {"clock": "on"} after it; the parent counts only
the time on the clock towards the limit, and bounds each stretch off the
clock by OFF_CLOCK_TIMES the limit (a child that hangs there still ends).
Used by child_cases.run_cases and the fuzzers' children
(tests/fuzz/fuzz_children.py)."""

import json
import sys

# How many times its time limit a child may spend in one stretch off the
# clock.
OFF_CLOCK_TIMES = 5


def clock(state):
    """Tells the parent, on standard output, that the clock goes "on" or
    "off" (a child of child_cases.run_cases)."""
    sys.stdout.write(json.dumps({"clock": state}) + "\n")
    sys.stdout.flush()


class Clock:
    """The time a child has spent on the clock (messages are timed as the
    parent reads them)."""

    def __init__(self, now):
        self.spent = 0.0
        self.on_since = now
        self.off_since = now

    def note(self, line, now):
        """Takes in one line the child sent (bytes or str), if it sets the
        clock."""
        if ("clock" not in line) if isinstance(line, str) else (b"clock" not in line):
            return
        try:
            state = json.loads(line).get("clock")
        except (ValueError, AttributeError):
            return
        if state == "off" and self.on_since is not None:
            self.spent += now - self.on_since
            self.on_since, self.off_since = None, now
        elif state == "on" and self.on_since is None:
            self.on_since = now

    def over(self, now, limit):
        """Whether the child has passed `limit` on the clock, or
        OFF_CLOCK_TIMES that in the stretch off the clock it is in."""
        if self.on_since is None:
            return now - self.off_since > limit * OFF_CLOCK_TIMES
        return self.spent + now - self.on_since > limit
