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
freed, and no fault of the binding code)."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from exit_programs import ENDINGS, STATUS, TABLES, THREADS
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
