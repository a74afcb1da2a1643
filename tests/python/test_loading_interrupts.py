"""Loading a transformer package runs without the interpreter lock, so
other threads run throughout, and looks for signals at its interruption
points (about every 50 ms), so Ctrl-C stops a long load at once with
nothing left behind. Checked for each
constructor that can load a package (TransformerEncoder, CorefPlan,
CorefProcessor, Pipeline), in children running loading_moments.py over a
package with a few hundred megabytes to unpack (as many as make a load take
twice CPU_LATENCY of CPU time, or more: without its looks for signals, a
signal early in the load waits for most of it):

- another thread runs during the load;
- SIGINT sent while the load unpacks its bulk raises KeyboardInterrupt from
  the constructor before the bulk is whole (the handler sees it partly
  written) within CPU_LATENCY of the loading thread's CPU time, and nothing
  is left in the temporary directory;
- a second __init__ of the instance being loaded, on another thread, is
  refused (RuntimeError "the instance is being loaded by another call") and
  the first completes;
- signals (SIGINT, SIGALRM, SIGUSR1; Python's own handler, one that raises,
  one that counts; sent from another thread or another process) and forks
  from another thread at random moments before, during and after the load,
  sometimes while a third thread computes without the lock: a raising
  handler's exception (a counting handler's run) comes within CPU_LATENCY of
  the loading thread's CPU time, the load either stops with nothing left
  behind or completes with an object that works; a fork's child loads and
  runs too and ends as it should; a quarter of the cases under
  PYTHONMALLOC=debug;
- SIGINT, from a process of its own, at random moments while an encoder
  makes and removes a package's many folders, or refuses a name 16,000
  folders deep: KeyboardInterrupt comes in the statement the signal came in
  (a load, or the del of its encoder: right after it, with the folder gone;
  no handler runs inside a removal), or within CPU_LATENCY of CPU time of a
  signal after it; other threads run, nothing left behind;
- the interpreter exits at a random moment while a daemon thread loads: the
  process ends with its status.

LOADING_CASES (default 24) sets how many random cases run; the seed is in
the failure's message."""

import os
import random
from concurrent.futures import ThreadPoolExecutor

import pytest

from loading_moments import make_lab
from child_cases import check_case_shares, run_module_function
from signal_record import (AFTER, CPU_LATENCY, check_statement_signal, cpu_latency, explain,
                           handler_runs, sent_in)
from test_coref import encoder_package

CONSTRUCTORS = ["TransformerEncoder", "CorefPlan", "CorefProcessor", "Pipeline"]
CASES = int(os.environ.get("LOADING_CASES", "24"))
# The CPU time an uninterrupted load of the lab's package takes at least.
LOAD_CPU = 2 * CPU_LATENCY


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    """The lab (loading_moments.make_lab), its bulk of zeros 256 MiB, or as
    many more as make a load take LOAD_CPU of CPU time (up to 2 GiB)."""
    folder = tmp_path_factory.mktemp("loading-lab")
    megabytes = 256
    while True:
        lab = make_lab(folder, encoder_package(), megabytes)
        status, lines, stderr = run("load_cpu", [lab], folder / "tmp")
        assert status == 0 and lines, stderr
        if lines[0]["cpu"] >= LOAD_CPU or megabytes >= 2048:
            return lab
        megabytes = min(2048, int(megabytes * 1.25 * LOAD_CPU / lines[0]["cpu"]) + 1)


def run(function, arguments, scratch, debug_malloc=False, timeout=300):
    """(status, JSON lines, stderr) of loading_moments.function() in a child
    whose temporary directory is `scratch`."""
    return run_module_function("loading_moments", function, arguments, scratch, debug_malloc, timeout)


def per_constructor(function, lab, tmp_path):
    """The lines of loading_moments.function(), one per constructor in
    CONSTRUCTORS' order, from a child that ended well."""
    status, lines, stderr = run(function, [lab], tmp_path / "tmp")
    assert status == 0, stderr
    assert [line["constructor"] for line in lines] == CONSTRUCTORS
    return lines


def test_other_threads_run_while_a_package_loads(lab, tmp_path):
    for line in per_constructor("progress_while_loading", lab, tmp_path):
        assert line["runs"] >= 3 and line["left"] == [], line


def test_sigint_while_unpacking_stops_the_load_at_once(lab, tmp_path):
    """The handler runs while the bulk is being written (the load stopped
    early, however fast the machine), and the loading thread spends little
    CPU time from the signal to the exception."""
    for line in per_constructor("interrupt_during_unpacking", lab, tmp_path):
        record = line["signal"]
        why = (line["constructor"], f"the bulk is {line['bulk_bytes']} bytes", explain(record))
        assert sent_in(record) == "loading" and record["raised"], why
        assert record["raised"][1] == "loading" and cpu_latency(record) < CPU_LATENCY, why
        assert record["watched"] and all(size < line["bulk_bytes"] for size in record["watched"][0]), why
        assert line["left"] == [], line


def test_a_second_init_of_an_instance_that_loads_is_refused(lab, tmp_path):
    refused = "RuntimeError: the instance is being loaded by another call"
    for line in per_constructor("second_init_while_loading", lab, tmp_path):
        for attempt in line["attempts"]:
            why = (line["constructor"], attempt)
            assert attempt["unpacking"] and attempt["first"] == "done", why
            assert attempt["usable"] and attempt["left"] == [], why
            # One that came during the load is refused; one that may have
            # come after it is refused, or meets an object already made.
            made = attempt["second"].startswith("TypeError: __init__(): incompatible function arguments")
            assert attempt["second"] == refused or (attempt["after"] and made), why
        assert not line["attempts"][-1]["after"], line


def random_case(rng):
    case = {"kind": rng.choice(["signal", "signal", "fork"]), "constructor": rng.choice(CONSTRUCTORS),
            # Before the load's first look for signals, inside it, past it.
            "at": rng.choice([rng.uniform(0, 0.1), rng.uniform(0, 1), rng.uniform(0.9, 1.3)]),
            "computing": rng.random() < 0.3}
    if case["kind"] == "signal":
        case.update(sender=rng.choice(["kill", "process"]), handler=rng.choice(["keyboard", "custom", "count"]))
    return case


def check_case(line):
    """A signal's exception (or a counting handler's run) comes within
    CPU_LATENCY of the loading thread's CPU time after the signal, sent while
    the load ran or after it (then the exception comes after the load, whose
    object works); a fork's child and the object work."""
    case = line["case"]
    assert line["left"] == [], line
    if case["kind"] == "fork":
        assert line["child"] == 0 and line["usable"], line
        return
    record = line["signal"]
    why = (case, line["took"], explain(record))
    assert record["sends"], why
    spent = cpu_latency(record)
    if case["handler"] == "count":
        assert len(handler_runs(record)) == 1 and spent < CPU_LATENCY and line["usable"], why
        return
    assert record["raised"] and spent < CPU_LATENCY, why
    if sent_in(record) == AFTER:
        assert record["raised"][1] == AFTER and line["usable"], why
    else:
        assert line["in_load"] or line["usable"], why


def test_signals_and_forks_at_random_moments(lab, tmp_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    cases = [random_case(rng) for _ in range(CASES)]
    # Three children, one under PYTHONMALLOC=debug, each with its share.
    shares = [cases[k::4] for k in range(4)]
    shares = [shares[0] + shares[1], shares[2], shares[3]]
    check_case_shares("loading_moments", lab, shares, tmp_path, check_case, seed)


def test_sigint_while_folders_are_made_and_removed(lab, tmp_path):
    """SIGINT at random moments while an encoder makes a package's 512
    folders and removes them (when it is let go, or when an entry after
    them is corrupt), or refuses a name 16,000 folders deep: its
    KeyboardInterrupt comes in the statement the signal came in or right
    after it (check_statement_signal), other threads run meanwhile, and
    nothing is left."""
    seed = random.randrange(1 << 30)
    status, lines, stderr = run("interrupt_folders", [lab, max(CASES // 2, 6), seed], tmp_path / "tmp")
    assert status == 0, (seed, stderr)
    assert len(lines) == max(CASES // 2, 6), (seed, lines, stderr)
    for line in lines:
        record = line["signal"]
        why = (seed, line["package"], line.get("outcome"), line["seconds"], line["took"],
               explain(record, stderr))
        try:
            check_statement_signal(record)
        except AssertionError as error:
            raise AssertionError((str(error), why)) from None
        assert line["left"] == [], (seed, line)
    # The load makes the folders, and the removal removes them, without the
    # lock: a case that lasts three of the counting thread's turns gives it
    # one (a quiet machine makes and removes them in less).
    making = [line for line in lines if line["package"] != "deep-corrupt.pt2" and line["seconds"] > 0.15]
    assert all(line["turns_while_loading"] > 0 for line in making), (seed, making)


def test_the_interpreter_exits_while_a_daemon_thread_loads(lab, tmp_path):
    rng = random.Random()
    delays = [(name, rng.uniform(0, 1.0)) for name in CONSTRUCTORS]
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda item: run("exit_case", [lab, *item[1]], tmp_path / f"tmp-{item[0]}",
                                                 timeout=120),
                                enumerate(delays)))
    for delay, (status, _, stderr) in zip(delays, results):
        assert status == 0 and "Fatal" not in stderr, (delay, stderr)
