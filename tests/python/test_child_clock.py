"""The time limit of a test's child counts only the time on its clock
(child_clock.py): the stretches a child spends off the clock (making
inputs, comparing results) do not count towards it, the stretches on it add
up, and a stretch off it has a bound of its own. Both kinds of children: a
fuzzer's forked child (tests/fuzz/fuzz_children.py), which sends the clock
among its messages, and a process of child_cases.run_timed, which prints
it."""

import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from child_cases import run_timed
from child_clock import OFF_CLOCK_TIMES

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fuzz"))

from fuzz_children import Children, run_child  # noqa: E402
from model_fuzz import send  # noqa: E402

# The limits of the two kinds of children, in seconds. The work a case does
# on the clock is a share of its limit, and the rest of the limit is room for
# what a busy machine adds to it: a fork of the test process (or a Python
# process's start), the parent reading each message late (the clock counts
# from the moment the parent reads it) and the child's end.
LIMITS = {"forked": 1.5, "process": 2.0}

# Each case: the child's stretches in turn, ("on" or "off", seconds as a
# share of the limit), and whether it must be stopped as a hang. The cases
# that must end do a third of their limit's work or less on the clock; those
# that must be stopped do more than their limit (which a busy machine only
# makes longer).
CASES = {
    # Inputs made off the clock for twice the limit, then quick work.
    "long making": ([("off", 2.0), ("on", 0.15), ("off", 1.0), ("on", 0.15)], False),
    # Work on the clock past the limit in two stretches, with a pause between.
    "work adds up": ([("on", 0.6), ("off", 0.2), ("on", 0.6)], True),
    # Work past the limit after making inputs off the clock.
    "late work": ([("off", 2.0), ("on", 1.4)], True),
    # No clock messages: the limit counts from the start.
    "no messages": ([("", 1.4)], True),
    "quick": ([("", 0.3)], False),
    # Off the clock past its own bound.
    "hangs off the clock": ([("off", OFF_CLOCK_TIMES + 1.0)], True),
}


def forked_child(stretches, fd):
    def work():
        for clock, share in stretches:
            if clock:
                send(fd, {"clock": clock})
            time.sleep(share * LIMITS["forked"])
        return {}
    run_child(fd, work)


def process_program(stretches):
    lines = ["import time", "from child_clock import clock"]
    for clock, share in stretches:
        if clock:
            lines.append(f"clock({clock!r})")
        lines.append(f"time.sleep({share * LIMITS['process']})")
    return "\n".join(lines + ["print('done')"])


@pytest.fixture(scope="module")
def forked(tmp_path_factory):
    """How each forked child ended: killed as a hang, or by itself."""
    outcomes = {}
    Children(len(CASES), 256, tmp_path_factory.mktemp("children")).run(
        list(CASES), lambda name, fd: forked_child(CASES[name][0], fd),
        lambda name: LIMITS["forked"], lambda name, end: outcomes.__setitem__(name, end))
    return {name: ("hang" if end.killed == "hang" else
                   "done" if end.exit_code == 0 and end.messages[-1].get("stage") == "done" else
                   f"{end}") for name, end in outcomes.items()}


@pytest.fixture(scope="module")
def processes():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def run(name):
        try:
            done = run_timed([sys.executable, "-c", process_program(CASES[name][0])], env,
                             LIMITS["process"])
        except subprocess.TimeoutExpired:
            return "hang"
        return "done" if done.returncode == 0 and done.stdout.endswith("done\n") else f"{done}"

    with ThreadPoolExecutor(len(CASES)) as pool:
        return dict(zip(CASES, pool.map(run, CASES)))


@pytest.mark.parametrize("kind", ["forked", "process"])
@pytest.mark.parametrize("name", list(CASES))
def test_only_the_time_on_the_clock_counts(request, kind, name):
    ended = request.getfixturevalue("forked" if kind == "forked" else "processes")[name]
    assert ended == ("hang" if CASES[name][1] else "done")
