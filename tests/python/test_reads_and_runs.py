"""Reads of a document that let the interpreter lock go in their middle,
getters whose result is being built while what they read is replaced, and
forks while other threads' calls hold documents. The programs are in
paused_reads.py; each case runs in a child process of its own, so that a
crash or a hang fails that case alone.

- A read (to_dict, repr, str and format of Document, Sentence, Token and
  Word) paused at a garbage collection inside it, by a gc.callbacks entry
  or a finalizer that blocks: meanwhile runs given the document (the MWT
  expander, which rebuilds the storage, bulk runs, the pipeline) and every
  kind of setter raise "in use", other reads proceed, and the paused read
  gives the document as it was when it began.
- Getters that build lists (Document.coref, Word.coref_chains,
  Sentence.dependencies, get_roots, entities, MISC, morphemes, ...) while a
  finalizer run by a collection inside them, or a setter on another
  thread, replaces what they read: the value from before or after, never
  a mix, and no crash (also under PYTHONMALLOC=debug).
- os.fork() and a fork-started multiprocessing pool at random moments of
  other threads' calls and of a paused read: in the child every document
  reads, takes writes and runs, and the child leaves normally (through
  os._exit, and through the interpreter's exit with a daemon thread
  computing); the parent's calls go on to their end.
"""

import json

import pytest

import paused_reads
from child_cases import run_cases


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    models = paused_reads.write_models(tmp_path_factory.mktemp("models"))
    yield from run_cases("paused_reads", [models], paused_reads.cases(), timeout=900)


def assert_clean(done):
    failed = []
    for line in done.stdout.splitlines():
        try:
            check = json.loads(line)
        except ValueError:
            continue
        if not check.get("ok", True):
            failed.append(check)
    assert done.returncode == 0 and not failed, (
        f"status {done.returncode}, failed checks:\n"
        + "\n".join(json.dumps(check)[:600] for check in failed)
        + f"\n{done.stdout[-2000:]}\n{done.stderr[-3000:]}")


def cases_of(kind):
    """The cases of a kind, with those run under PYTHONMALLOC=debug."""
    return [case for case in paused_reads.cases()
            if case.split("/")[0] == kind
            or (case.startswith("malloc-debug/") and case.split("/")[1] == kind)]


@pytest.mark.parametrize("case", cases_of("paused"))
def test_a_paused_read_holds_its_document(outcomes, case):
    assert_clean(outcomes[case].result())


@pytest.mark.parametrize("case", cases_of("finalizer"))
def test_a_finalizer_inside_a_getter_replaces_what_it_reads(outcomes, case):
    assert_clean(outcomes[case].result())


@pytest.mark.parametrize("case", cases_of("thread"))
def test_another_thread_replaces_what_a_getter_reads(outcomes, case):
    assert_clean(outcomes[case].result())


@pytest.mark.parametrize("case", ["fork", "pool"])
def test_a_fork_while_calls_and_reads_hold_documents(outcomes, case):
    assert_clean(outcomes[case].result())
