"""The dictionary and CoNLL-U forms, and the other reads that build a long
list under the interpreter lock (Sentence.dependencies, Document.coref,
CorefChain.mentions), look for signals as they go (long_forms.FORMS: calls
of some tens of milliseconds):

- a signal a millisecond into the call stops it with the handler's
  exception, after a small part of its CPU time (a call that never looked
  would run to its end first), and leaves its document as it was, free to
  be written again;
- a handler that returns, run every millisecond, lets the call finish with
  the result of an uninterrupted one; meanwhile it may read the document,
  its writes are refused ("the document is in use by a call on another
  thread"), and no list or dictionary of the result is among the objects
  the collector lists (gc.get_objects and the referrers of what it lists);
- from_dict reads its list of sentences at the start, each sentence's list
  of entries as it reaches it and each entry's dictionary once, with looks
  between entries: a handler that changes the dictionaries not read yet
  changes what the rest of the document reads, one that clears them fails
  the import as an entry without an id does, and one that clears the lists
  leaves the sentences not reached yet empty (and the document as many
  sentences as the list had);
- a handler that runs during a call without the lock (at its look for
  signals) may import a long document, set a document's coreference chains
  and rebuild its entities, whose library code has interruption points of
  its own.

form_moments.py sends signals at random moments of these calls, in
children, one under PYTHONMALLOC=debug."""

import gc
import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

from _lintara import Document
from alarms import run_under_alarm
from child_cases import STARTING, check_case_shares
from container_walks import Walker, containers
from form_moments import MARK, document_of, plain, random_case
from long_forms import FORMS, treebank_entries
from signal_record import CPU_LATENCY, explain

IN_USE = "the document is in use by a call on another thread"


class Stop(Exception):
    pass


@pytest.fixture(scope="module")
def calls():
    """name: (call, argument, its result, its CPU time) of each form."""
    made = {}
    for name, (make, n) in FORMS.items():
        call, argument = make(n)
        spent = []
        for _ in range(2):
            start = time.thread_time()
            result = call(argument)
            spent.append(time.thread_time() - start)
        made[name] = (call, argument, result, min(spent))
    return made


@pytest.mark.parametrize("name", FORMS)
def test_an_early_signal_stops_the_call(calls, name):
    call, argument, _, cpu = calls[name]
    document = document_of(argument)
    before = document.to_dict() if document is not None else None

    def stop(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGALRM, stop)
    start = time.thread_time()
    outcome = "returned"
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        try:
            call(argument)
            # (A handler due at the call's end runs here at the latest.)
            time.thread_time()
        except Stop:
            outcome = "stopped"
        spent = time.thread_time() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert outcome == "stopped" and spent < cpu / 2, (
        f"{outcome} after {spent * 1000:.1f} ms of CPU time of a call of {cpu * 1000:.1f} ms")
    if document is not None:
        # As it was, and no longer held by the call.
        assert document.to_dict() == before
        document.lang = "xx"
        document.lang = None


@pytest.mark.parametrize("name", FORMS)
def test_a_handler_that_returns_lets_the_call_finish(calls, name):
    """The handler first runs early in the call, at one of its looks for
    signals (the CPU time of the calling thread tells), and walks the
    collector's objects only when it runs inside the call, as its refused
    write shows (it also runs once right after the call returns, when the
    result is whole); a read without a document has its walks checked for
    containers met before they were whole."""
    call, argument, expected, cpu = calls[name]
    document = document_of(argument)
    seen = {"refused": 0, "written": 0, "read": 0}
    walker = Walker()
    next_walk = [0.0]
    first_run = []

    def act():
        if not first_run:
            first_run.append(time.thread_time())
        inside = document is None
        if document is not None:
            try:
                document.lang = "xx"
                document.lang = None
                seen["written"] += 1
            except RuntimeError as error:
                assert str(error) == IN_USE
                seen["refused"] += 1
                inside = True
            seen["read"] += len(document.sentences[0].words[0].text) > 0
        if inside and time.monotonic() >= next_walk[0]:
            walker.walk(gc.get_objects())
            next_walk[0] = time.monotonic() + 0.003

    walker.start()
    start = time.thread_time()
    result = run_under_alarm(call, (argument,), act)
    assert plain(result) == plain(expected)
    assert first_run and first_run[0] - start < cpu / 2, (
        f"the handler first ran {(first_run[0] - start) * 1000:.1f} ms of CPU time into a call "
        f"of {cpu * 1000:.1f} ms" if first_run else "the handler never ran")
    assert walker.walks > 0
    if document is None:
        assert walker.check(result) == []
        return
    # No list or dictionary of the result met inside the call.
    made = [c for c in containers(result, []) if type(c) in (list, dict)]
    met = [type(c).__name__ for c in made if walker.met.get(id(c)) is c]
    assert met == [], f"{len(met)} of {len(made)} containers of the result met during the call"
    # The handler read the document inside the call, and the call let it go.
    assert seen["refused"] > 0 and seen["read"] > 0, seen
    document.lang = "xx"
    document.lang = None


def lemmas(document):
    return [word.lemma for sentence in document.sentences for word in sentence.words]


@pytest.mark.parametrize("action", ["lemma", "clear", "lists"])
def test_from_dict_reads_what_a_handler_leaves_of_the_entries(action):
    """The handler acts once, at its first run, a millisecond or more into
    the import."""
    sentences = treebank_entries(30_000)
    expected = lemmas(Document.from_dict(sentences))
    acted = []

    def act():
        if acted:
            return
        acted.append(True)
        for entries in sentences:
            if action == "lists":
                entries.clear()
            for entry in entries:
                if action == "lemma":
                    entry["lemma"] = MARK
                else:
                    entry.clear()
        if action == "lists":
            sentences.clear()

    if action == "clear":
        with pytest.raises(ValueError, match="^every token entry must contain an id$"):
            run_under_alarm(Document.from_dict, (sentences,), act)
        return
    counts = [len(entries) for entries in sentences]
    document = run_under_alarm(Document.from_dict, (sentences,), act)
    assert acted
    if action == "lists":
        # The list of sentences was read at the start, each sentence's list
        # of entries as the import reached it: those after the handler's
        # run were empty by then.
        got = [len(sentence.to_dict()) for sentence in document.sentences]
        assert len(got) == len(counts)
        read = next((k for k, count in enumerate(got) if count == 0), None)
        assert read is not None, "the handler ran after the import"
        assert 0 < read and got[:read] == counts[:read] and not any(got[read:]), read
        return
    # The words read before the handler's run as they were, the rest as it
    # left them; it ran inside the import.
    changed = [got == MARK for got in lemmas(document)]
    assert True in changed, "the handler ran after the import"
    first = changed.index(True)
    assert 0 < first and all(changed[first:]), first
    assert not any(changed[:first])
    assert lemmas(document)[:first] == expected[:first]


# Run in a child (a hang ends with its time limit): a call without the lock
# (an encoder of a long list of words) whose handler, at one of its looks,
# imports a long document, sets its coreference chains and rebuilds its
# entities; library code with interruption points of its own, run with the
# lock held. Prints what the handler made and the main thread's CPU time
# from the timer's signal to the handler's run (at most: the timer goes off
# when the thread has had at most its delay of CPU time since it was set).
HANDLER_OF_A_RELEASED_CALL = """
import json, signal, sys, time
from _lintara import CorefChain, CorefMention, Document, WordPieceTokenizer
from fixtures.transformer_packages import SMALL_VOCABULARY
sentences = [[{"id": i, "text": f"w{i}", "ner": "S-PER"} for i in range(1, 101)] for _ in range(300)]
chains = [CorefChain(k, [CorefMention(k, 0, 1), CorefMention(k, 1, 2)], "w1", 0) for k in range(300)]
done = {}
ran = []

def handler(signum, frame):
    if not done:
        ran.append(time.thread_time())
        document = Document.from_dict(sentences)
        document.coref = chains
        document.rebuild_entities()
        done.update(words=document.num_words, chains=len(document.coref), entities=len(document.ents))

tokenizer = WordPieceTokenizer(SMALL_VOCABULARY)
words = [f"{i}unbelievable" * 3 for i in range(600000)]
signal.signal(signal.SIGALRM, handler)
set_at = time.thread_time()
signal.setitimer(signal.ITIMER_REAL, 0.1)
tokenizer.encode(words)
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps({"made": done, "cpu_after_the_signal": ran[0] - set_at - 0.1 if ran else None}))
"""


def test_a_handler_during_a_call_without_the_lock_may_import_and_write():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")
    try:
        done = subprocess.run([sys.executable, "-c", STARTING + HANDLER_OF_A_RELEASED_CALL],
                              capture_output=True, text=True, env=env, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the handler never returned (waited for the interpreter lock its thread held)")
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout)
    # At a look inside the call, not once it has returned.
    spent = out["cpu_after_the_signal"]
    assert spent is not None and spent < CPU_LATENCY, (
        f"the handler ran {spent * 1000:.1f} ms of CPU time after the signal" if spent is not None
        else "the handler never ran")
    assert out["made"] == {"words": 30000, "chains": 300, "entities": 30000}


CASES = int(os.environ.get("FORM_CASES", "36"))


def check_case(line):
    why = json.dumps(line)[:3000]
    case = line["case"]
    # A signal sent (by a process, which reads the CPU clock) in the first
    # half of the call's CPU time has its handler run at a look inside it:
    # within a quarter of the call's CPU time.
    sent = line["signal"]["cpu"]["sends"]
    if sent and sent[0] is not None and line["started_cpu"] is not None and (
            sent[0] - line["started_cpu"] < line["cpu"] / 2):
        ran = line["signal"]["cpu"]["handled"]
        assert ran and ran[0] - sent[0] < line["cpu"] / 4, (
            f"{case['form']}: the handler ran {(ran[0] - sent[0]) * 1000:.1f} ms of CPU time after "
            f"the signal, in a call of {line['cpu'] * 1000:.1f} ms" if ran else "the handler never ran",
            explain(line["signal"]), why)
    # The document as it was, and free to be written, however the call ended.
    assert line["unchanged"] and line["writable"], why
    if case["action"] == "raise":
        assert line["outcome"] == "Stop", why
    elif case["action"] == "clear":
        assert line["outcome"] == "ValueError: every token entry must contain an id" or (
            line["outcome"] == "returned" and line["same"]), why
    elif case["action"] == "mutate":
        assert line["outcome"] == "returned" and line["switch"] is not None, why
    else:
        assert line["outcome"] == "returned" and line["same"] and line["runs"] >= 1, why
        # Writes are refused inside the call, allowed after it.
        if case["action"] == "write":
            assert line["write"] in ("refused", "allowed"), why


def test_signals_at_random_moments_of_the_forms(tmp_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    cases = [random_case(rng) for _ in range(CASES)]
    # Three children, the third under PYTHONMALLOC=debug.
    shares = [cases[k::3] for k in range(3)]
    check_case_shares("form_moments", "-", shares, tmp_path, check_case, seed)
