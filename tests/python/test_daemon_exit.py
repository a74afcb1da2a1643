"""The interpreter's exit while daemon threads are inside computing calls:
the process leaves with status 0 and no "terminate called", whatever the
threads compute (a pipeline run, a processor's bulk run, a plan's and a
tokenizer's call, coreference) and however the main thread ends (the end
of the program, sys.exit), also while threads run Python code as the
module makes an exception, which may call the library again, levels deep.
Each program runs several times, in processes of their own.

And what the exit prints about objects still alive: the binding layer's
leak report shows where it means a leak (no Python thread left but the
main one), never for what an idle daemon thread holds."""

import itertools
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from exit_programs import NESTED_CALLS, NESTINGS, STATUS
from lab_models import write_models
from test_exit_matrix import finished, program_runs
from test_coref import encoder_package

PROGRAM = """
import sys, threading, time
from lab_models import distinct_words, open_lab, text, words
lab = open_lab(sys.argv[1], sys.argv[2])
calls = [
    lambda: lab["pipeline"]([text(2)] * 400),
    lambda: lab["processors"]["pos"].bulk_process([lab["prerequisites"]["pos"](text(2))] * 3000),
    lambda: lab["charlm"].encode(words(20000)),
    lambda: lab["wordpiece"].encode(distinct_words(20000)),
    lambda: lab["coref"].resolve(words(3000), [i // 7 for i in range(len(words(3000)))]),
]
started = threading.Barrier(len(calls) + 1)

def compute(call):
    started.wait()
    while True:
        call()

for call in calls:
    threading.Thread(target=compute, args=(call,), daemon=True).start()
started.wait()
time.sleep(float(sys.argv[3]))
{ending}
"""
ENDINGS = {"end": "", "sys.exit": "sys.exit(0)"}
RUNS = 3


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    package = encoder_package()
    models = write_models(tmp_path_factory.mktemp("models"), package)
    # Encoders held by daemon threads at exit are never freed: their
    # unpacked packages stay, in the test's own folder.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1",
               TMPDIR=str(tmp_path_factory.mktemp("tmp")))

    def run(ending, wait):
        return subprocess.run(
            [sys.executable, "-c", PROGRAM.replace("{ending}", ENDINGS[ending]), str(models),
             str(package), str(wait)], capture_output=True, text=True, env=env, timeout=120)

    with ThreadPoolExecutor(3) as pool:
        futures = {ending: [pool.submit(run, ending, 0.05 + 0.15 * i) for i in range(RUNS)]
                   for ending in ENDINGS}
        yield futures
        for runs in futures.values():
            for future in runs:
                future.cancel()


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_exit_with_daemon_threads_computing_is_clean(outcomes, ending):
    for future in outcomes[ending]:
        done = future.result()
        assert "terminate called" not in done.stderr, done.stderr[-2000:]
        assert done.returncode == 0, f"status {done.returncode}: {done.stderr[-2000:]}"


# Daemon threads that raise one of the module's exceptions in a loop, whose
# class the program gave a Python __init__ that lets the lock go (as one
# that logs to a file does): at exit, a thread wakes inside it while the
# module makes the exception and the interpreter ends the thread there.
RAISING_PROGRAM = """
import sys, threading, time
import _lintara
from lab_models import open_lab
lab = open_lab(sys.argv[1], sys.argv[2])

def init(self, *args):
    time.sleep(0.0005)
    RuntimeError.__init__(self, *args)

_lintara.TransformerError.__init__ = init
started = threading.Barrier(5)

def raising():
    started.wait()
    while True:
        try:
            lab["encoder"].encode_ids([2, 12, 3], [1, 1])
        except _lintara.TransformerError:
            pass

for _ in range(4):
    threading.Thread(target=raising, daemon=True).start()
started.wait()
time.sleep(float(sys.argv[3]))
"""


def test_exit_while_daemon_threads_run_python_code_as_exceptions_are_made(tmp_path):
    package = encoder_package()
    models = write_models(tmp_path / "models", package)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1",
               TMPDIR=str(tmp_path))

    def run(wait):
        return subprocess.run([sys.executable, "-c", RAISING_PROGRAM, str(models), str(package),
                               str(wait)], capture_output=True, text=True, env=env, timeout=120)

    with ThreadPoolExecutor(3) as pool:
        done = list(pool.map(run, [0.05, 0.1, 0.2, 0.3, 0.4, 0.5]))
    for run_done in done:
        tail = run_done.stderr[-2000:]
        assert "terminate called" not in run_done.stderr, tail
        assert run_done.returncode == 0, f"status {run_done.returncode}: {tail}"


# Daemon threads that raise one of the module's exceptions in a loop, where
# Python code runs while the module makes the exception and calls the module
# again (exit_programs.Nesting): the class's __init__, or a finalizer that a
# collection runs then; DEPTH levels down (deeper levels raise again), a
# nested call that lets the lock go or holds it. The interpreter ends the
# threads wherever they are: in the nested call, in Python code of any level,
# in the module's making of an exception of any level. At exit, the atexit
# handler prints how many nested calls were made and the deepest level.
NESTING_PROGRAM = """
import atexit, sys, threading, time
from exit_programs import Nesting
from lab_models import open_lab
models, package, how, call, depth, wait = sys.argv[1:]
lab = open_lab(models, package)
lab["models"] = models
nestings = [Nesting(lab, how, [call], int(depth)) for _ in range(4)]
atexit.register(lambda: print("made", sum(n.made for n in nestings),
                              "deepest", max(n.deepest for n in nestings), flush=True))
started = threading.Barrier(len(nestings) + 1)

def loop(nesting):
    started.wait()
    while True:
        nesting()

for nesting in nestings:
    threading.Thread(target=loop, args=(nesting,), daemon=True).start()
started.wait()
time.sleep(float(wait))
"""
NESTING_CASES = list(itertools.product(NESTINGS, NESTED_CALLS, ("1", "2", "3")))
NESTING_WAITS = (0.1, 0.25, 0.4)


@pytest.fixture(scope="module")
def nestings(tmp_path_factory):
    yield from program_runs(tmp_path_factory, NESTING_PROGRAM,
                            {case: [(*case, wait) for wait in NESTING_WAITS]
                             for case in NESTING_CASES})


@pytest.mark.parametrize("case", NESTING_CASES, ids="-".join)
def test_exit_while_code_run_as_exceptions_are_made_calls_the_library(nestings, case):
    made, deepest = 0, 0
    for wait, future in zip(NESTING_WAITS, nestings[case]):
        done, tail = finished(future, wait)
        assert "Exception ignored" not in done.stderr, tail
        assert done.returncode == 0, f"status {done.returncode} (ending after {wait} s): {tail}"
        counts = done.stdout.split()
        assert counts[0::2] == ["made", "deepest"], (done.stdout, tail)
        made += int(counts[1])
        deepest = max(deepest, int(counts[3]))
    # The program did what it is there for.
    assert made > 0 and deepest == int(case[2]), (made, deepest)


# A program whose daemon thread waits on a queue in a function of its own
# with library objects in its frame, as a worker does between jobs.
# THREADS: "none" starts no thread; "idle" leaves it waiting; "joined" has an
# atexit handler stop and join it; "forked" runs on in the child of a fork
# (the parent only waits for it), where the thread is gone but its frame
# was never unwound. LEAK "yes" takes a reference to a document that nothing
# lets go, as a fault of reference counting would. ENDING as exit_programs.
REPORT_PROGRAM = """
import atexit, ctypes, os, queue, sys, threading
import exit_programs
from _lintara import Document, Pipeline
threads, leak, ending = sys.argv[1:]
jobs = queue.Queue()

def serve(pipeline, document, sentences, word):
    jobs.get()

document = Document.from_dict([[{"id": 1, "text": "Ada"}, {"id": 2, "text": "wrote"}]])
worker = threading.Thread(target=serve, daemon=True, args=(
    Pipeline("en", "tokenize,pos"), document, document.sentences,
    document.sentences[0].words[1]))
if threads != "none":
    worker.start()
if threads == "joined":
    atexit.register(lambda: (jobs.put(None), worker.join()))
if threads == "forked":
    child = os.fork()
    if child:
        os._exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
if leak == "yes":
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(Document("kept")))
exit_programs.ENDINGS[ending]()
"""
REPORT_CASES = list(itertools.product(("none", "idle", "joined", "forked"), ("no", "yes"),
                                      ("end", "sys.exit", "exception")))


@pytest.fixture(scope="module")
def reports():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")

    def run(case):
        return subprocess.run(
            [sys.executable, "-W", "ignore::DeprecationWarning", "-c", REPORT_PROGRAM, *case],
            capture_output=True, text=True, env=env, timeout=120)

    with ThreadPoolExecutor(4) as pool:
        futures = {case: pool.submit(run, case) for case in REPORT_CASES}
        yield futures
        for future in futures.values():
            future.cancel()


@pytest.mark.parametrize("case", REPORT_CASES, ids="-".join)
def test_exit_reports_leaks_only_where_they_are_leaks(reports, case):
    threads, leak, ending = case
    done = reports[case].result()
    assert done.returncode == STATUS[ending], done.stderr[-2000:]
    # The program's own traceback is all an unhandled exception prints.
    printed = done.stderr.split("RuntimeError: the program ends here\n")[-1]
    if leak == "yes" and threads in ("none", "joined"):
        assert 'nanobind: leaked 1 instances!\n - leaked instance' in printed, done.stderr
        assert 'of type "_lintara.Document"' in printed, done.stderr
    else:
        assert printed == "", done.stderr
