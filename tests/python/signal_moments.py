"""A signal at any moment of a long call, in a process of its own (run by
test_signal_moments.py):

    python -c "import signal_moments; signal_moments.main()" MODELS CASE

MODELS is the main job's model directory (fixtures.example_models) and CASE
a key of CASES: a computing call that runs without the interpreter lock, or
a dictionary or text form that holds it (long_forms.FORMS). The call is
grown, doubling its size, until it takes MIN_CPU seconds of CPU time, so
that a call that does not look for signals shows on any machine; it then
runs once to the end, which gives its length and its result; then, for each
moment of MOMENTS (seconds, or fractions of the call's length), another
process sends SIGALRM at that moment of a call whose handler raises, and
again with a handler that returns; it reads the CPU time of the calling
(main) thread right before its kill. Prints one JSON object: the call's
size, length and CPU time, and per moment the main thread's CPU time from
the signal to the exception (None when it never came), and for the handler
that returns whether the call gave the full result and the handler ran once;
each with the signal's record (signal_record). The time limit of run_cases
bounds the calls: the objects and the argument are made off its clock
(child_clock)."""

import json
import signal
import sys
import time

import torch

from _lintara import Pipeline, WordPieceTokenizer
from child_clock import clock
from fixtures.transformer_packages import SMALL_VOCABULARY
from long_forms import FORMS
from signal_record import CPU_LATENCY, SignalRecord, cpu_latency, handler_runs

# Absolute moments near the start (before and around the first look of a
# call without the lock, 50 ms into it), then fractions of the call's
# length, past its end too.
MOMENTS = [0.0, 0.001, 0.01, 0.03, 0.045, 0.06, 0.1, "0.3", "0.6", "0.9", "0.99", "1.1"]
CALM_MOMENTS = [0.0, 0.01, 0.045, "0.5"]
# The CPU time a call is grown to: without its looks, the signals of the
# first moments would wait for most of it, twice CPU_LATENCY or more. (Not
# much more: a call's conversion of its argument before its first look, and
# its letting go of what it made after its last, grow with it.)
MIN_CPU = 2 * CPU_LATENCY


class Stop(Exception):
    pass


def texts(count):
    return [f"Ada{i} Lovelace wrote the first program. She worked with Charles{i} Babbage."
            for i in range(count)]


def processor(models, processors, name):
    return next(p for p in Pipeline("en", processors, model_dir=models).processors
                if p.name == name)


# Each case: (maker(models, n) -> (function, argument), the first n), n
# some tenths of a second of work on a quiet machine.
CASES = {
    "Pipeline.bulk_process": (lambda models, n: (
        Pipeline("en", "tokenize,pos,constituency", model_dir=models).bulk_process, texts(n)), 400),
    "Pipeline one long sentence": (lambda models, n: (
        Pipeline("en", "tokenize,pos,lemma,depparse", model_dir=models),
        " ".join(f"word{i}" for i in range(n))), 3500),
    "MorphSegProcessor.segment_many": (lambda models, n: (
        processor(models, "tokenize,morphseg", "morphseg").segment_many,
        [f"{i}segmentations" for i in range(n)]), 20000),
    "SentimentProcessor.classify_many": (lambda models, n: (
        processor(models, "tokenize,sentiment", "sentiment").classify_many,
        [text.split() for text in texts(n)]), 100000),
    "TokenizeProcessor.predict_labels": (lambda models, n: (
        processor(models, "tokenize", "tokenize").predict_labels, " ".join(texts(n))), 10000),
    "WordPieceTokenizer.encode": (lambda models, n: (
        WordPieceTokenizer(SMALL_VOCABULARY).encode, [f"{i}unbelievable" * 3 for i in range(n)]), 300000),
    # Under the lock: the dictionary and CoNLL-U forms.
    **{name: (lambda models, n, make=make: make(n), n * 4)
       for name, (make, n) in FORMS.items()
       if name in ("Document.to_dict", "Document.from_dict", "Document.to_conll", "Sentence.to_dict",
                   "Sentence.to_conll")},
}


def digest(result):
    """Plain values standing for a result: documents by their dictionary form."""
    if hasattr(result, "to_dict"):
        return repr(result.to_dict())
    if isinstance(result, list) and result and hasattr(result[0], "to_dict"):
        return repr([document.to_dict() for document in result])
    if hasattr(result, "input_ids"):
        return repr((result.input_ids, result.attention_mask, result.word_ids))
    return repr(result)


def signalled(call, argument, moment, raising):
    """Calls with SIGALRM sent by another process `moment` seconds into the
    call, its handler raising Stop or returning; the signal's record
    (signal_record: phases "calling" and, once the call has returned, "after
    the work") and the result (None if it raised)."""
    record = SignalRecord(signal.SIGALRM, "custom" if raising else "count", Stop)
    record.start_sender()
    result = None
    record.phase("calling")
    try:
        record.kill_from_process(moment)
        result = call(argument)
        # A signal set off near the end or after it comes in here.
        record.wait_after()
    except Stop:
        record.caught()
    record.finish()
    return record.report(), result


def grown(make, n, models):
    """(call, argument, n, result, seconds, CPU seconds) of the first size
    from `n` on, half as large again each time, whose call takes MIN_CPU of
    CPU time (at most some 40 times `n`), timed once warmed up."""
    for _ in range(10):
        clock("off")
        call, argument = make(models, n)
        clock("on")
        call(argument)  # warms up
        start, cpu = time.monotonic(), time.thread_time()
        result = call(argument)
        seconds, cpu = time.monotonic() - start, time.thread_time() - cpu
        if cpu >= MIN_CPU:
            break
        del call, argument, result
        n = n * 3 // 2
    return call, argument, n, result, seconds, cpu


def main():
    torch.set_num_threads(1)
    models, case = sys.argv[1:3]
    make, n = CASES[case]
    call, argument, n, result, length, cpu = grown(make, n, models)
    reference = digest(result)
    del result

    def seconds(moment):
        return float(moment) * length if isinstance(moment, str) else moment

    rows = []
    for moment in MOMENTS:
        record, _ = signalled(call, argument, seconds(moment), raising=True)
        rows.append({"moment": moment, "raising": True, "cpu_latency": cpu_latency(record),
                     "signal": record})
    for moment in CALM_MOMENTS:
        record, result = signalled(call, argument, seconds(moment), raising=False)
        rows.append({"moment": moment, "raising": False, "signal": record,
                     "cpu_latency": cpu_latency(record), "runs": len(handler_runs(record)),
                     "full_result": result is not None and digest(result) == reference})
    print(json.dumps({"size": n, "length": length, "cpu": cpu, "rows": rows}))
