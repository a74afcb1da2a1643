"""A fork while other threads use the library, in a process of its own (run
by test_fork.py):

    python -c "import fork_runs; fork_runs.main()" MODELS CASE

MODELS is the main job's model directory (fixtures.example_models) and CASE
a key of CASES. The case forks while other threads compute or read; each
child of the fork checks what it was given to check, reports as JSON
through a pipe and leaves with os._exit. A child that does not report
within CHILD_SECONDS is killed and counted as hung. Prints one JSON object:
the children's reports and what the forking process saw."""

import gc
import itertools
import json
import os
import pathlib
import sys
import threading
import time

import _lintara as L
from child_cases import fork_reporting
from lab_models import text

# Seconds a forked child may take for its checks: the longest (the dictionary
# form of a document of 40,000 sentences and a POS run over it) take some
# 2.5 s on a quiet machine.
CHILD_SECONDS = 30
IN_USE = "the document is in use by a call on another thread"


def attempt(function):
    """[outcome, detail]: "done" and the value, or the exception."""
    try:
        return ["done", function()]
    except BaseException as error:  # noqa: BLE001 - the outcome is reported
        return [type(error).__name__, str(error)[:300]]


def fork_and_check(checks, parent=None):
    """Forks; the child runs `checks()` (a dict of attempts) and reports it,
    the parent runs `parent()` at once if given. Returns the report, or
    "hung" / the child's status when it gives none."""
    pid, read_end = fork_reporting(checks, "child_error", parent, default=str)
    deadline = time.monotonic() + CHILD_SECONDS
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            os.close(read_end)
            return "hung"
        time.sleep(0.005)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    if status != 0 or not data:
        return f"status {status}"
    return json.loads(data)


def open_models(models):
    root = pathlib.Path(models)
    pipeline = L.Pipeline("en", "tokenize,mwt,pos,lemma,depparse", model_dir=root)
    tokenize = L.Pipeline("en", "tokenize", model_dir=root)
    pos = L.POSProcessor(root / "1.14.0" / "en" / "pos")
    return pipeline, tokenize, pos


def long_call_started(call, seconds=0.1):
    """Starts `call` on a thread and returns the thread once it has run for
    `seconds`."""
    thread = threading.Thread(target=call)
    thread.start()
    time.sleep(seconds)
    return thread


def document_checks(doc, processor, small, expected_small):
    """What a child checks on a document that another thread held: it reads,
    takes writes and computing calls, and the processor gives what it gave
    before the fork on a small document."""
    def checks():
        return {"to_dict": attempt(lambda: len(doc.to_dict())),
                "write": attempt(lambda: setattr(doc, "lang", "en")),
                "call": attempt(lambda: processor.process(doc) == doc),
                "small": attempt(lambda: processor.process(small()).to_dict() == expected_small)}
    return checks


def held_by_a_call(models, on_main):
    """A document held by a computing call when the process forks: the call
    runs on another thread (the main thread forks), or on the main thread
    (another thread forks)."""
    _, tokenize, pos = open_models(models)
    doc = tokenize(text(20000))
    quiet = pos.process(tokenize(text(20000))).to_dict()

    def small():
        return tokenize("Ada wrote it.")

    expected_small = pos.process(small()).to_dict()
    checks = document_checks(doc, pos, small, expected_small)
    seen = {}
    finished = threading.Event()

    def outlived():
        seen["call_outlived_fork"] = not finished.is_set()

    def call():
        pos.process(doc)
        finished.set()

    if on_main:
        def fork_later():
            time.sleep(0.1)
            seen["child"] = fork_and_check(checks, outlived)
        forker = threading.Thread(target=fork_later)
        forker.start()
        call()
        forker.join()
    else:
        thread = long_call_started(call)
        seen["child"] = fork_and_check(checks, outlived)
        thread.join()
    seen["parent_result"] = doc.to_dict() == quiet
    return seen


def held_by_a_read(models):
    """A document that another thread is reading (its to_dict paused in a
    collection callback) when the main thread forks."""
    doc = L.Document.from_dict([[{"id": i, "text": f"w{i}", "lemma": "l"} for i in range(1, 400)]])
    quiet = doc.to_dict()
    reading, go_on = threading.Event(), threading.Event()
    result = {}

    def callback(phase, info):
        if phase == "start" and threading.current_thread() is reader and not reading.is_set():
            reading.set()
            go_on.wait()

    def read():
        saved = gc.get_threshold()
        gc.set_threshold(1)
        try:
            result["read"] = doc.to_dict()
        finally:
            gc.set_threshold(*saved)

    gc.callbacks.append(callback)
    reader = threading.Thread(target=read)
    reader.start()
    reading.wait()
    seen = {"refused_while_read": attempt(lambda: setattr(doc, "lang", "x"))}
    seen["child"] = fork_and_check(lambda: {
        "write": attempt(lambda: setattr(doc, "lang", "en")),
        "to_dict": attempt(lambda: doc.to_dict() == quiet)})
    go_on.set()
    reader.join()
    gc.callbacks.remove(callback)
    seen["parent_result"] = result.get("read") == quiet
    seen["write_after"] = attempt(lambda: setattr(doc, "lang", "en"))
    return seen


def forks_during(computing, check, forks=20):
    """Forks up to `forks` times while two threads run `computing()` again
    and again; each child runs `check()`. Stops at the first child that
    fails."""
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            computing()

    threads = [threading.Thread(target=loop) for _ in range(2)]
    for thread in threads:
        thread.start()
    try:
        children = []
        for _ in range(forks):
            time.sleep(0.005)
            children.append(fork_and_check(lambda: {"check": attempt(check)}))
            if children[-1] != {"check": ["done", True]}:
                break
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    return {"children": children}


SERIAL = itertools.count()
LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)]
VOCABULARY = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", *LETTERS, *("##" + c for c in LETTERS)]


def tokenizer_cache(models):
    """Threads encoding words the tokenizer has not seen (its cache
    changes under a lock) while the process forks."""
    tokenizer = L.WordPieceTokenizer(VOCABULARY)
    expected = tokenizer.encode(["abc", "xyz"]).input_ids
    return forks_during(
        lambda: tokenizer.encode([f"w{next(SERIAL)}x{i}" for i in range(20000)]),
        lambda: tokenizer.encode(["abc", "xyz"]).input_ids == expected)


def pipeline_runs(models):
    """Threads running the pipeline over texts while the process forks."""
    pipeline, _, _ = open_models(models)
    expected = pipeline("Ada Lovelace wrote the first program.").to_dict()
    return forks_during(
        lambda: pipeline([text(20, next(SERIAL))]),
        lambda: pipeline("Ada Lovelace wrote the first program.").to_dict() == expected)


CASES = {
    "a call on another thread holds the document": lambda m: held_by_a_call(m, False),
    "a call on the main thread holds the document": lambda m: held_by_a_call(m, True),
    "a read on another thread holds the document": held_by_a_read,
    "threads fill a tokenizer's cache": tokenizer_cache,
    "threads run the pipeline": pipeline_runs,
}


def main():
    models, case = sys.argv[1:3]
    print(json.dumps(CASES[case](models), default=str))
