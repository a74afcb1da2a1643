"""A signal at any moment of a computing call, in a process of its own (run
by test_signal_moments.py):

    python -c "import signal_moments; signal_moments.main()" MODELS CASE

MODELS is the main job's model directory (fixtures.example_models) and CASE
a key of CASES. The call runs once to the end, which gives its length and
its result; then, for each moment of MOMENTS (seconds, or fractions of the
call's length), SIGALRM is set off by a timer at that moment of a call whose
handler raises, and again with a handler that returns. Prints one JSON
object per moment: how long after the signal the handler's exception came
in (None when it never came), and for the handler that returns whether the
call gave the full result and the handler ran once; each with the signal's
record (signal_record). The time limit of run_cases bounds the calls: the
objects and the argument are made off its clock (child_clock)."""

import json
import signal
import sys
import time

import torch

from _lintara import Pipeline, WordPieceTokenizer
from child_clock import clock
from fixtures.transformer_packages import SMALL_VOCABULARY
from signal_record import SignalRecord, handler_runs, latency

# Absolute moments near the start (before and around the first look, 50 ms
# into the call), then fractions of the call's length, past its end too.
MOMENTS = [0.0, 0.001, 0.01, 0.03, 0.045, 0.06, 0.1, "0.3", "0.6", "0.9", "0.99", "1.1"]
CALM_MOMENTS = [0.0, 0.01, 0.045, "0.5"]


class Stop(Exception):
    pass


def texts(count):
    return [f"Ada{i} Lovelace wrote the first program. She worked with Charles{i} Babbage."
            for i in range(count)]


def processor(models, processors, name):
    return next(p for p in Pipeline("en", processors, model_dir=models).processors
                if p.name == name)


# Each case: (function, argument), sized to take some 0.3-1 s.
CASES = {
    "Pipeline.bulk_process": lambda models: (
        Pipeline("en", "tokenize,pos,constituency", model_dir=models).bulk_process, texts(400)),
    "Pipeline one long sentence": lambda models: (
        Pipeline("en", "tokenize,pos,lemma,depparse", model_dir=models),
        " ".join(f"word{i}" for i in range(3500))),
    "MorphSegProcessor.segment_many": lambda models: (
        processor(models, "tokenize,morphseg", "morphseg").segment_many,
        [f"{i}segmentations" for i in range(20000)]),
    "SentimentProcessor.classify_many": lambda models: (
        processor(models, "tokenize,sentiment", "sentiment").classify_many,
        [text.split() for text in texts(100000)]),
    "TokenizeProcessor.predict_labels": lambda models: (
        processor(models, "tokenize", "tokenize").predict_labels, " ".join(texts(10000))),
    "WordPieceTokenizer.encode": lambda models: (
        WordPieceTokenizer(SMALL_VOCABULARY).encode, [f"{i}unbelievable" * 3 for i in range(300000)]),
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
    """Calls with SIGALRM set off `moment` seconds into the call, its handler
    raising Stop or returning; the signal's record (signal_record: phases
    "calling" and, once the call has returned, "after the work") and the
    result (None if it raised)."""
    record = SignalRecord(signal.SIGALRM, "custom" if raising else "count", Stop)
    result = None
    record.phase("calling")
    try:
        record.timer(moment)
        result = call(argument)
        # A signal set off near the end or after it comes in here.
        record.wait_after()
    except Stop:
        record.caught()
    record.finish()
    return record.report(), result


def main():
    torch.set_num_threads(1)
    models, case = sys.argv[1:3]
    clock("off")
    call, argument = CASES[case](models)
    clock("on")
    call(argument)  # warms up
    start = time.monotonic()
    reference = digest(call(argument))
    length = time.monotonic() - start

    def seconds(moment):
        return float(moment) * length if isinstance(moment, str) else moment

    rows = []
    for moment in MOMENTS:
        record, _ = signalled(call, argument, seconds(moment), raising=True)
        rows.append({"moment": moment, "raising": True, "latency": latency(record), "signal": record})
    for moment in CALM_MOMENTS:
        record, result = signalled(call, argument, seconds(moment), raising=False)
        rows.append({"moment": moment, "raising": False, "signal": record,
                     "runs": len(handler_runs(record)),
                     "full_result": result is not None and digest(result) == reference})
    print(json.dumps({"length": length, "rows": rows}))
