"""The interpreter's exit while daemon threads use the library, with an
atexit handler that uses it too: every kind of daemon thread of
exit_programs.py (converting an argument by running Python code, computing,
starting short calls, building results while finalizers run Python code,
raising exceptions whose making runs Python code that calls the library
again, released and holding calls at depths 1 to 3, loading and letting
go of objects that own a transformer package)
with the handler registered before and after the library's import, with
the interpreter's table of exit functions free or full at the import, and
the main thread ending at the end of the program, by sys.exit(0) and by an
unhandled exception. Each program with the table free runs three times, the
main thread ending after a different wait, and with the table full once,
after one of the waits in turn; each in a process of its own under a timeout
and the debug allocator: the process leaves with its usual status (1 for the
unhandled exception) without aborting, crashing or hanging, the handler's
own call and the job it hands to a daemon worker both give the right result,
and no leak report is printed (what the daemon threads hold at exit is never
freed, and no fault of the binding code).

And the first import of the library on a daemon thread while the main thread
ends (exit_programs.first_import_main), each way of ending, under pymalloc
and the debug allocator: without finalizers (the exit falls before or after
the import, or in the import machinery's Python code), and with finalizers
that let the lock go at nearly every collection of the import, the main
thread ending at moments spread over the whole import. The interpreter ends
the importing thread there: the process leaves with its usual status, or
dies in one of the binding library's own functions that may not throw, as
the README lists (told from the stack); never elsewhere."""

import os
import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from exit_programs import (ALLOCATORS, ENDINGS, STATUS, TABLES, THREADS, binding_library_death,
                           first_import_env)
from lab_models import write_models
from test_coref import encoder_package

HANDLERS = ("before", "after")
WAITS = (0.05, 0.2, 0.35)
TIMEOUT = 120
CASES = [(threads, handler, table, ending) for threads in THREADS for handler in HANDLERS
         for table in TABLES for ending in ENDINGS]
FULL = [case for case in CASES if case[2] == "full"]
RUNS = {case: WAITS if case[2] == "free" else (WAITS[FULL.index(case) % len(WAITS)],)
        for case in CASES}


def program_runs(tmp_path_factory, code, runs):
    """Runs the program `code` (python -c) with the lab's MODELS and PACKAGE
    and then each list of arguments of `runs` ({case: [arguments]}), each in
    a process of its own under a timeout and the debug allocator, six at a
    time; yields {case: [future]}, each of the finished process or None when
    it timed out."""
    package = encoder_package()
    models = write_models(tmp_path_factory.mktemp("models"), package)
    # The encoders that the daemon threads hold at exit are never freed:
    # their unpacked packages stay, in the test's own folder.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1",
               TMPDIR=str(tmp_path_factory.mktemp("tmp")))
    if "libasan" not in env.get("LD_PRELOAD", ""):
        # The debug allocator ends the process when memory is freed without
        # the interpreter lock, as a thread unwound at exit would free it.
        env["PYTHONMALLOC"] = "debug"

    def run(arguments):
        try:
            return subprocess.run(
                [sys.executable, "-c", code, str(models), str(package), *map(str, arguments)],
                capture_output=True, text=True, env=env, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return None

    with ThreadPoolExecutor(6) as pool:
        futures = {case: [pool.submit(run, arguments) for arguments in each]
                   for case, each in runs.items()}
        yield futures
        for each in futures.values():
            for future in each:
                future.cancel()


def finished(future, wait):
    """The process of a run of program_runs, seen to have exited by itself,
    neither aborting ("terminate called") nor with a fatal error, and the end
    of its error output."""
    done = future.result()
    assert done is not None, f"no exit within {TIMEOUT} s (ending after {wait} s)"
    tail = done.stderr[-3000:]
    assert "terminate called" not in done.stderr, tail
    assert "Fatal Python error" not in done.stderr, tail
    return done, tail


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Each case's runs: the finished process, or None when it timed out."""
    yield from program_runs(tmp_path_factory, "import exit_programs; exit_programs.main()",
                            {case: [(*case, wait) for wait in RUNS[case]] for case in CASES})


@pytest.mark.parametrize("case", CASES, ids="-".join)
def test_exit_with_daemon_threads_and_a_shutdown_hook(outcomes, case):
    ending = case[3]
    for wait, future in zip(RUNS[case], outcomes[case]):
        done, tail = finished(future, wait)
        assert "Exception in thread" not in done.stderr, tail
        assert "nanobind: leaked" not in done.stderr, tail
        assert done.returncode == STATUS[ending], f"status {done.returncode}: {tail}"
        if ending == "exception":
            assert "RuntimeError: the program ends here" in done.stderr, tail
        assert done.stdout.splitlines() == ["handler call ok", "flush ok"], (done.stdout, tail)


FIRST_IMPORT_CASES = [(finalizers, allocator, ending) for finalizers in ("none", "finalizers")
                      for allocator in ALLOCATORS for ending in ENDINGS]
# Each case's runs. The moments of the exit: with finalizers, the finalizer
# run after which the main thread ends (an import runs about 480, its first
# 110 or so in the import machinery's Python code, the binding library's
# set-up and the making of the exception classes), spread over the import
# and a little past it, each case's in turn; without, the wait in seconds
# (the import takes a few milliseconds).
FIRST_IMPORT_RUNS = 8
FINALIZER_MOMENTS = 520
FIRST_IMPORT_TIMEOUT = 60


def first_import_moments():
    """{case: [moment]}: random moments, stratified over the range."""
    rng = random.Random()
    with_finalizers = [case for case in FIRST_IMPORT_CASES if case[0] == "finalizers"]
    count = len(with_finalizers) * FIRST_IMPORT_RUNS
    moments = {}
    for case in FIRST_IMPORT_CASES:
        if case[0] == "finalizers":
            first = with_finalizers.index(case)
            moments[case] = [1 + int((i + rng.random()) * FINALIZER_MOMENTS / count)
                             for i in range(first, count, len(with_finalizers))]
        else:
            moments[case] = [round(rng.uniform(0.0, 0.03), 4) for _ in range(FIRST_IMPORT_RUNS)]
    return moments


@pytest.fixture(scope="module")
def first_imports():
    """{case: [(moment, future)]}, each future of the finished process or
    None when it timed out."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")

    def run(case, moment):
        try:
            return subprocess.run(
                [sys.executable, "-c", "import exit_programs; exit_programs.first_import_main()",
                 case[0], case[2], str(moment)],
                capture_output=True, text=True, env=first_import_env(env, case[1]),
                timeout=FIRST_IMPORT_TIMEOUT)
        except subprocess.TimeoutExpired:
            return None

    with ThreadPoolExecutor(6) as pool:
        futures = {case: [(moment, pool.submit(run, case, moment)) for moment in moments]
                   for case, moments in first_import_moments().items()}
        yield futures
        for each in futures.values():
            for _, future in each:
                future.cancel()


FIRST_IMPORT_ASAN = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the deaths are told by the test library, which is not preloaded beside the "
           "sanitizer's runtime")


def first_import_outcome(done, ending, moment):
    """A run of first_import_main: "during" (the exit fell inside the
    import, and the process left as usual), "after" (after the import), or
    the binding library's own end (binding_library_death); asserts that it
    is one of those."""
    import import_points
    assert done is not None, f"no exit within {FIRST_IMPORT_TIMEOUT} s (moment {moment})"
    tail = done.stderr[-3000:]
    binding = binding_library_death(done.stderr, import_points.module_path())
    if binding is not None:
        # The binding library's own end (README, "Faults that remain").
        return binding
    assert "terminate called" not in done.stderr, (moment, tail)
    assert "Fatal Python error" not in done.stderr, (moment, tail)
    assert done.returncode == STATUS[ending], (moment, done.returncode, tail)
    assert "nanobind: leaked" not in done.stderr, (moment, tail)
    assert "Exception ignored" not in done.stderr, (moment, tail)
    if ending == "exception":
        assert "RuntimeError: the program ends here" in done.stderr, (moment, tail)
    lines = done.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith("exit "), (moment, done.stdout, tail)
    return "during" if lines[0].startswith("exit during the import") else "after"


@FIRST_IMPORT_ASAN
@pytest.mark.parametrize("case", FIRST_IMPORT_CASES, ids="-".join)
def test_exit_during_the_first_import_on_a_daemon_thread(first_imports, case):
    for moment, future in first_imports[case]:
        first_import_outcome(future.result(), case[2], moment)


@FIRST_IMPORT_ASAN
@pytest.mark.parametrize("allocator", ALLOCATORS)
def test_the_first_import_ends_at_exit_at_moments_inside_it(first_imports, allocator):
    """The programs with finalizers did what they are there for: the
    interpreter ended the import at moments where the process went on to
    leave as usual (in the binding library's set-up, while the exception
    classes are made)."""
    outcomes = [(moment, first_import_outcome(future.result(), case[2], moment))
                for case in FIRST_IMPORT_CASES if case[:2] == ("finalizers", allocator)
                for moment, future in first_imports[case]]
    assert any(outcome == "during" for _, outcome in outcomes), outcomes
