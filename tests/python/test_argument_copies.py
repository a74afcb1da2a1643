"""The module copies a sequence argument that is no list or tuple into a
tuple of its own before it converts the items, reading the sequence item by
item, which runs the sequence's own Python code and with it any other: a
signal handler, the finalizers and gc.callbacks of a collection. Python code
that walks the collector's objects then and reads every item of every
tuple, as memory and leak tools do, never meets the copy half-filled (an
empty slot crashed the process): every argument of every bound function that
takes a sequence, given sequences implemented in Python, under the walkers
of argument_copies.py, with the interpreter's allocator and with its debug
allocator, which fills freed memory. Each call's result is the one it gives
with lists.

The table of arguments is checked against the bindings: every parameter that
the module's signatures give as a sequence (or a pair), and every one taken
as a plain object that the module reads as a sequence, is in it."""

from __future__ import annotations

import json
import os
import re
import sys

import pytest

import _lintara
from argument_copies import ARGUMENTS, CASES, MODES
from child_cases import run_timed
from lab_models import write_models
from test_coref import encoder_package

# Parameters taken as plain objects that the module reads another way.
NO_SEQUENCES = {
    ("Pipeline.__init__", "package"): "a str, or a mapping read through its items()",
    ("Document.from_dict", "text"): "a str or None",
}
# Parameters taken as plain objects that the module reads as sequences.
OBJECT_SEQUENCES = {
    ("Pipeline.__init__", "processors"), ("CorefMention.__init__", "start_word"),
    ("CorefMention.__init__", "end_word"),
}


def bound_functions():
    """(name, function) of every function the module binds: its functions,
    its classes' methods and their properties' setters."""
    for name, value in vars(_lintara).items():
        if isinstance(value, type):
            for attribute, member in vars(value).items():
                if isinstance(member, property):
                    if member.fset is not None:
                        yield f"{name}.{attribute}", member.fset
                elif hasattr(member, "__nb_signature__"):
                    yield f"{name}.{attribute}", member
                elif hasattr(getattr(member, "__func__", None), "__nb_signature__"):
                    yield f"{name}.{attribute}", member.__func__
        elif hasattr(value, "__nb_signature__"):
            yield name, value


def parameters(signature):
    """(name, annotation) of each parameter of a signature's text."""
    inside = signature[signature.index("(") + 1:signature.rindex(") ->")]
    depth, start, parts = 0, 0, []
    for i, char in enumerate(inside + ","):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(inside[start:i].strip())
            start = i + 1
    for part in parts:
        name, _, annotation = part.partition(":")
        if annotation:
            yield name.strip(), annotation.split(" = ")[0].strip()


def sequence_parameters():
    """The (function, parameter) pairs that take a sequence, and those taken
    as a plain object."""
    sequences, objects = set(), set()
    for name, function in bound_functions():
        for signature, *_ in function.__nb_signature__:
            for parameter, annotation in parameters(signature):
                if re.search(r"\bSequence\b|\btuple\[", annotation):
                    sequences.add((name, parameter))
                elif re.fullmatch(r"object( \| None)?", annotation):
                    objects.add((name, parameter))
    return sequences, objects


def test_every_sequence_argument_of_the_bindings_is_in_the_table():
    sequences, objects = sequence_parameters()
    assert len(sequences) > 30
    assert objects == OBJECT_SEQUENCES | set(NO_SEQUENCES)
    assert sequences | OBJECT_SEQUENCES == set(ARGUMENTS)


@pytest.fixture(scope="module")
def lab_paths(tmp_path_factory):
    package = encoder_package()
    return write_models(tmp_path_factory.mktemp("models"), package), package


def run_all(lab_paths, mode, debug_malloc, scratch):
    """Each case's outcome by name: its "done" line, or how its child ended
    ("crash": its exit status, with the end of its error output). A child
    that ends inside a case leaves the cases after it to a new child."""
    models, package = lab_paths
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1",
               TMPDIR=str(scratch))
    if debug_malloc:
        env["PYTHONMALLOC"] = "debug"
    outcomes, left = {}, list(CASES)
    while left:
        # (faulthandler: a crash tells where the walker was.)
        done = run_timed([sys.executable, "-X", "faulthandler", "-c",
                          "import argument_copies; argument_copies.main()",
                          str(models), str(package), mode, *left], env, 900)
        started = None
        for line in done.stdout.splitlines():
            message = json.loads(line) if line.startswith("{") else {}
            if "done" in message:
                outcomes[message["case"]], started = message["done"], None
            elif "case" in message:
                started = message["case"]
        if started is None:
            assert done.returncode == 0 and set(outcomes) == set(CASES), done.stderr[-3000:]
            break
        stack = [line.strip() for line in done.stderr.splitlines() if line.startswith("  File")]
        outcomes[started] = {"crash": done.returncode, "at": stack[:3]}
        left = left[left.index(started) + 1:]
    return outcomes


@pytest.mark.parametrize("allocator", ["pymalloc", "debug"])
@pytest.mark.parametrize("mode", MODES)
def test_no_walker_meets_an_argument_copy_half_filled(lab_paths, mode, allocator, tmp_path):
    outcomes = run_all(lab_paths, mode, allocator == "debug", tmp_path)
    failures = []
    for case, outcome in outcomes.items():
        if "crash" in outcome or "error" in outcome or outcome["partial"] or not outcome["same"]:
            failures.append(f"{case}: {outcome}")
        elif outcome["inside"] == 0:
            failures.append(f"{case}: no walk while an item was read: {outcome}")
    assert not failures, f"{len(failures)} of {len(outcomes)}:\n" + "\n".join(failures)
