"""Ctrl-C while the module converts a long argument read by Python code, in
a process of its own (run by test_conversion_interrupts.py):

    python -c "import conversion_interrupts; conversion_interrupts.main()" MODELS SCRATCH CASE

MODELS is the main job's model directory (fixtures.example_models), SCRATCH
a directory for the line file of the lazy reader, CASE a key of CASES: a
call and a maker of its argument, a sequence whose items Python code gives
(a collections.UserList, or a reader of a file's lines). Reading such an
argument takes from some ten to a few hundred milliseconds, measured
first (the shortest of three tuple() readings, which read it as the module
does). Then, for each moment of
FRACTIONS (shares of that length) and each sender, a fresh argument is
passed to the call while SIGINT comes from another thread (os.kill), or
SIGALRM from setitimer whose handler is Python's SIGINT handler, at that
moment. The handler notes where it ran: in the reader's Python code (the
argument was being converted), or elsewhere (the library's look for
signals, after the conversion). Prints one JSON object: the conversion's
length and, per run, whether KeyboardInterrupt reached the caller (else the
class of what did, or that the call returned), whether the handler ran
during the conversion, and the signal's record (signal_record)."""

import collections
import json
import os
import signal
import sys
import time
from pathlib import Path

import torch

from _lintara import MorphSegPlan, Pipeline
from signal_record import SignalRecord, handler_runs

FRACTIONS = (0.1, 0.3, 0.5, 0.7)
SENDERS = ("kill", "timer")
# The Python code that reads the arguments.
READING = ("__getitem__", "__iter__", "__len__", "read_line")


class LineReader:
    """The lines of a file, read lazily: __len__ from an index of line
    offsets made up front, __getitem__ reading the line from the file (in
    order, which is how a conversion asks for them)."""

    def __init__(self, path, offsets):
        self.file = open(path, encoding="utf-8")  # noqa: SIM115 - closed by the reader's owner
        self.offsets = offsets

    def __len__(self):
        return len(self.offsets)

    def __getitem__(self, index):
        if not 0 <= index < len(self.offsets):
            raise IndexError(index)
        return self.read_line(self.offsets[index])

    def read_line(self, offset):
        self.file.seek(offset)
        return self.file.readline().rstrip("\n")


def line_file(scratch, count):
    """A file of `count` texts, one a line, and its line offsets."""
    path = Path(scratch) / f"lines-{os.getpid()}.txt"
    offsets, position = [], 0
    with open(path, "w", encoding="utf-8") as out:
        for i in range(count):
            line = f"Text number {i} was written by Ada{i}.\n"
            offsets.append(position)
            position += len(line.encode("utf-8"))
            out.write(line)
    return path, offsets


def morphseg(models):
    return next(p for p in Pipeline("en", "tokenize,morphseg", model_dir=models).processors
                if p.name == "morphseg")


TEXTS = [f"Text number {i} was written by Ada{i}." for i in range(100_000)]
WORDS = [f"w{i}segments" for i in range(1_000_000)]

# Each case: (models, scratch) -> (call, maker of a fresh argument).
CASES = {
    "Pipeline.bulk_process over a UserList of 100,000 texts": lambda models, scratch: (
        Pipeline("en", "tokenize", model_dir=models).bulk_process,
        lambda: collections.UserList(TEXTS)),
    "Pipeline.__call__ over a lazy reader of 100,000 lines": lambda models, scratch: (
        Pipeline("en", "tokenize", model_dir=models),
        (lambda path, offsets: lambda: LineReader(path, offsets))(*line_file(scratch, 100_000))),
    "Pipeline.process_many over a lazy reader of 100,000 lines": lambda models, scratch: (
        Pipeline("en", "tokenize", model_dir=models).process_many,
        (lambda path, offsets: lambda: LineReader(path, offsets))(*line_file(scratch, 100_000))),
    "MorphSegProcessor.segment_many over a UserList of a million words": lambda models, scratch: (
        morphseg(models).segment_many, lambda: collections.UserList(WORDS)),
    "MorphSegPlan.segment_many over a UserList of a million words": lambda models, scratch: (
        MorphSegPlan(Path(models) / "1.14.0" / "en" / "morphseg").segment_many,
        lambda: collections.UserList(WORDS)),
}


def interrupted(call, argument, delay, sender):
    """Calls with SIGINT (or SIGALRM handled as SIGINT) sent `delay`
    seconds into the call; returns the run's report, with the signal's
    record (signal_record)."""
    record = SignalRecord(signal.SIGINT if sender == "kill" else signal.SIGALRM)
    outcome = "returned"
    record.phase("calling")
    try:
        if sender == "kill":
            record.kill_from_thread(delay)
        else:
            record.timer(delay)
        call(argument)
        # A signal that came after the call is handled here.
        record.wait_after()
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
        record.caught()
    except BaseException as error:  # noqa: BLE001 - reported
        outcome = f"{type(error).__name__}: {str(error)[:200]}"
        record.caught()
    record.finish()
    report = record.report()
    ran_in = [names for _, _, names, _ in handler_runs(report)]
    return {"sender": sender, "delay": delay, "outcome": outcome,
            "in_conversion": bool(ran_in) and any(name in READING for name in ran_in[0]),
            "signal": report}


def main():
    torch.set_num_threads(1)
    # The sending thread takes the interpreter lock from the reading main
    # thread within a tenth of a millisecond, not five.
    sys.setswitchinterval(1e-4)
    models, scratch, case = sys.argv[1:4]
    call, make = CASES[case](models, scratch)
    # The shortest of three readings: a busy machine only makes a reading
    # longer, and so the signals land earlier in it.
    length = float("inf")
    for _ in range(3):
        argument = make()
        start = time.perf_counter()
        tuple(argument)
        length = min(length, time.perf_counter() - start)
    runs = [interrupted(call, make(), fraction * length, sender)
            for fraction in FRACTIONS for sender in SENDERS]
    print(json.dumps({"conversion_seconds": length, "runs": runs}))
