"""Letting go of an encoder removes the folder its package unpacked into
(here a thousand folders of a file each) without the interpreter lock:
other threads run meanwhile. In children running removal_moments.py:

- another thread gets turns during `del` of such an encoder, and nothing
  is left;
- SIGINT at random moments during the del, or during a load of such a
  package (one that completes and is let go of, or one whose last entry is
  corrupt, whose folders go as the error unwinds): KeyboardInterrupt comes
  in the load (at its look for signals) or right after the statement, with
  the folder gone when the handler runs (no handler runs inside a removal),
  or, for a signal after them, within CPU_LATENCY of CPU time; nothing is
  left;
- another thread forks at random moments during the del: the child loads,
  runs and lets go of an encoder of its own, and ends well;
  a third of the cases under PYTHONMALLOC=debug;
- the interpreter exits at a random moment while a daemon thread lets go of
  such an encoder: the process ends with its status once the folder is
  removed, and nothing is left.

REMOVAL_CASES (default 18) sets how many random cases run; the seed is in
the failure's message."""

import os
import random
from concurrent.futures import ThreadPoolExecutor

import pytest

from removal_moments import make_lab
from child_cases import check_case_shares, run_module_function
from signal_record import check_statement_signal, explain
from test_coref import encoder_package

CASES = int(os.environ.get("REMOVAL_CASES", "18"))


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    return make_lab(tmp_path_factory.mktemp("removal-lab"), encoder_package())


def run(function, arguments, scratch, debug_malloc=False, timeout=300):
    """(status, JSON lines, stderr) of removal_moments.function() in a child
    whose temporary directory is `scratch`."""
    return run_module_function("removal_moments", function, arguments, scratch, debug_malloc, timeout)


@pytest.mark.parametrize("switch_interval", [0.005, 0.015])
def test_other_threads_run_while_a_folder_is_removed(lab, tmp_path, switch_interval):
    """The removal runs without the lock: another thread runs meanwhile,
    whatever the interpreter's switch interval."""
    status, lines, stderr = run("turns", [lab, switch_interval], tmp_path / "tmp")
    assert status == 0 and len(lines) == 5, stderr
    for line in lines:
        assert line["left"] == [], line
    # Each del takes a tenth of a second or more.
    assert all(line["turns"] > 0 for line in lines if line["seconds"] > 6 * switch_interval), lines
    assert sum(line["turns"] for line in lines) > 0, lines


def random_case(rng):
    kind = rng.choice(["signal", "signal", "fork", "load_signal"])
    # Before the release's (or load's) first turn, inside it, past it.
    case = {"kind": kind, "at": rng.choice([rng.uniform(0, 0.1), rng.uniform(0, 1), rng.uniform(0.9, 1.3)])}
    if kind == "load_signal":
        case["package"] = rng.choice(["folders.pt2", "folders-corrupt.pt2"])
    return case


def check_case(line):
    case = line["case"]
    assert line["left"] == [], line
    if case["kind"] == "fork":
        assert line["child"] == 0, line
    else:
        record = line["signal"]
        why = (case, line["seconds"], line["took"], explain(record))
        try:
            check_statement_signal(record)
        except AssertionError as error:
            raise AssertionError((str(error), why)) from None


def test_signals_and_forks_at_random_moments_of_a_removal(lab, tmp_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    cases = [random_case(rng) for _ in range(CASES)]
    shares = [cases[k::3] for k in range(3)]
    check_case_shares("removal_moments", lab, shares, tmp_path, check_case, seed)


def test_the_interpreter_exits_while_a_daemon_thread_removes_a_folder(lab, tmp_path):
    rng = random.Random()
    # Before the thread begins, during the removal, after it.
    delays = [0.0, rng.uniform(0, 0.05), rng.uniform(0, 0.3), rng.uniform(0, 0.3), rng.uniform(0.2, 0.6),
              rng.uniform(0, 0.3)]
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda item: run("exit_case", [lab, item[1]], tmp_path / f"tmp-{item[0]}",
                                                 debug_malloc=item[0] % 3 == 2, timeout=120),
                                enumerate(delays)))
    for k, (delay, (status, _, stderr)) in enumerate(zip(delays, results)):
        assert status == 0 and "Fatal" not in stderr and "terminate" not in stderr, (delay, stderr)
        assert os.listdir(tmp_path / f"tmp-{k}") == [], delay
