"""Signals at random moments of the dictionary and CoNLL-U forms and the
other reads that build a long list under the interpreter lock, whose
handlers act on the document or on from_dict's input; in a process of its
own (run by test_form_signals.py):

    python -c "import form_moments; form_moments.main()" - CASES_JSON

CASES_JSON is a list of cases (random_case): a form of long_forms.FORMS, the
moment of SIGALRM as a share of the call's length measured first (before
its first look, inside it, past its end), its sender (an interval timer, or
another process) and what the handler does at its first run: "raise" (it
raises), "return", "read" (reads the document), "write" (tries to write
it: refused inside the call, allowed after it), and for from_dict "mutate"
(sets the lemma of every entry of the input) and "clear" (clears every
entry). Prints one JSON line per case: how the call ended, whether it gave
the uninterrupted result, the CPU time of an uninterrupted call and of the
main thread where the call began (signal_record notes it at the signal and
at the handler's runs), the handler's runs and what its action met, for
"mutate" where the lemmas read switch to the handler's (None when they do
not switch once), whether the document is as it was and can be written to,
and the signal's record (signal_record)."""

import json
import signal
import sys
import time

from _lintara import CorefChain, CorefMention, Document, Word
from long_forms import FORMS, treebank_entries
from signal_record import SignalRecord, handler_runs

NAMES = ["Document.to_dict", "Document.from_dict", "Document.to_conll", "Sentence.to_dict",
         "Sentence.to_conll", "Sentence.dependencies", "Document.coref"]


# The lemma a handler's "mutate" sets (the treebank has words whose lemma is X).
MARK = "set by the handler"


class Stop(Exception):
    pass


def random_case(rng):
    form = rng.choice(NAMES)
    actions = ["raise", "return", "mutate", "clear"] if form == "Document.from_dict" else [
        "raise", "return", "read", "write"]
    return {"form": form, "action": rng.choice(actions), "sender": rng.choice(["timer", "process"]),
            "at": rng.choice([rng.uniform(0, 0.05), rng.uniform(0, 1), rng.uniform(0.9, 1.3)])}


def document_of(argument):
    """The document a call reads, if any."""
    return argument if isinstance(argument, Document) else None


def plain(value):
    """A result in values that compare: documents by their dictionary form,
    the module's other objects by what they hold."""
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, Document):
        return value.to_dict()
    if isinstance(value, Word):
        return ["word", value.id, value.text]
    if isinstance(value, CorefChain):
        return ["chain", value.index, value.representative_text, plain(value.mentions)]
    if isinstance(value, CorefMention):
        return ["mention", value.sentence, value.start_word, value.end_word]
    return value


def lemma_switch(document, expected):
    """The index of the first word whose lemma is the handler's MARK, when
    the words before it have their own lemmas and the rest MARK (len(words)
    when none has it); None otherwise."""
    got = [word.lemma for sentence in document.sentences for word in sentence.words]
    changed = [lemma == MARK for lemma in got]
    first = changed.index(True) if True in changed else len(changed)
    if any(changed[:first]) or not all(changed[first:]) or got[:first] != expected[:first]:
        return None
    return first


def run_case(case, call, argument, seconds, cpu, reference):
    document = document_of(argument)
    before = document.to_dict() if document is not None else None
    sentences = argument if case["form"] == "Document.from_dict" else None
    met = []

    def act(frame):
        """The handler's action, at its first run; what it met."""
        if met:
            return None
        action = case["action"]
        if action == "read":
            met.append(len(document.to_dict()))
        elif action == "write":
            try:
                document.lang = "xx"
                document.lang = None
                met.append("allowed")
            except RuntimeError as error:
                met.append("refused" if "in use" in str(error) else repr(error))
        elif action in ("mutate", "clear"):
            for entries in sentences:
                for entry in entries:
                    if action == "mutate":
                        entry["lemma"] = MARK
                    else:
                        entry.clear()
            met.append(action)
        else:
            met.append(action)
        return met[-1]

    record = SignalRecord(signal.SIGALRM, "custom" if case["action"] == "raise" else "count", Stop,
                          watch=act)
    if case["sender"] == "process":
        record.start_sender()
    result, outcome, started = None, "returned", None
    record.phase("calling")
    try:
        if case["sender"] == "process":
            record.kill_from_process(case["at"] * seconds)
        else:
            record.timer(case["at"] * seconds)
        started = time.thread_time()
        result = call(argument)
        record.wait_after()
    except Stop:
        record.caught()
        outcome = "Stop"
    except Exception as error:  # noqa: BLE001 - reported
        record.caught()
        outcome = f"{type(error).__name__}: {error}"
    record.finish()
    report = record.report()
    line = {"case": case, "seconds": seconds, "cpu": cpu, "started_cpu": started, "outcome": outcome,
            "runs": len(handler_runs(report)), "met": met, "signal": report}
    line["same"] = result is not None and plain(result) == reference
    line["switch"] = lemma_switch(result, reference_lemmas(reference)) if (
        case["action"] == "mutate" and isinstance(result, Document)) else None
    line["write"] = met[0] if case["action"] == "write" and met else None
    line["unchanged"] = document is None or document.to_dict() == before
    line["writable"] = True
    if document is not None:
        try:
            document.lang = "xx"
            document.lang = None
        except RuntimeError:
            line["writable"] = False
    return line


def reference_lemmas(reference):
    """The lemmas of a document's dictionary form, as the document has them."""
    return [entry.get("lemma") for sentence in reference for entry in sentence
            if isinstance(entry["id"], int)]


def main():
    cases = json.loads(sys.argv[2])
    made = {}
    for name in sorted({case["form"] for case in cases}):
        make, n = FORMS[name]
        call, argument = make(n)
        call(argument)  # warms up
        start, cpu = time.monotonic(), time.thread_time()
        result = call(argument)
        seconds, cpu = time.monotonic() - start, time.thread_time() - cpu
        made[name] = (call, argument, seconds, cpu, plain(result))
        del result
    for case in cases:
        call, argument, seconds, cpu, reference = made[case["form"]]
        if case["form"] == "Document.from_dict":
            # The handler may change the input: a fresh one for each case.
            argument = treebank_entries(FORMS[case["form"]][1])
        print(json.dumps(run_case(case, call, argument, seconds, cpu, reference)), flush=True)
