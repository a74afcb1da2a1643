"""Every argument that the module converts by hand, and every caster of its
own, takes or refuses an odd object (None, an instance that was never
initialised, an instance of another class of the module, a subclass, a
numpy integer, a Decimal, an __index__ object, True, a generator, a
__len__ of -1) as the binding layer's own conversion of the same type
does, with the same exception class, wherever the object stands: alone,
or first, in the middle or last of a list, a tuple or a sequence class
(odd_arguments.py has the table and the references). A value that the
reference takes gives what the converted value gives.

The cases run in a process of their own, once as usual and once under
PYTHONMALLOC=debug, which fills freed memory: a case that crashes fails
alone, and the cases after it run in a new process. Before, the pipeline's
runs given a Document and then None ([doc, None]) read a null pointer and
crashed the process; Document.from_dict's "id" and CorefMention's word
positions refused numpy integers, Decimal and __index__ objects ("has no
len()"); and from_dict took a sentence whose __len__ is -1, which tuple()
refuses."""

from __future__ import annotations

import collections
import json
import os
import subprocess
import sys

import pytest

from odd_arguments import cases, slots


NAMES = [case.name for case in cases()]


def run_cases(env):
    """Each case's outcome by index; a case in which the process ended
    is reported as crashed, and the process starts again after it."""
    rows, first, total = {}, 0, None
    while total is None or first < total:
        done = subprocess.run(
            [sys.executable, "-c", "import odd_arguments; odd_arguments.main()", str(first)],
            capture_output=True, text=True, env=env, timeout=900)
        lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        if not lines or "cases" not in lines[0]:
            pytest.fail(f"the cases did not start: {done.returncode} {done.stderr[-3000:]}")
        total = lines[0]["cases"]
        reported = [line for line in lines if "index" in line]
        rows.update((line["index"], line) for line in reported)
        if lines[-1] == {"done": True}:
            break
        crashed = reported[-1]["index"] + 1 if reported else first
        rows[crashed] = {"index": crashed, "name": NAMES[crashed], "crashed": done.returncode,
                         "stderr": done.stderr[-600:]}
        first = crashed + 1
    return rows


@pytest.fixture(scope="module", params=["default", "debug"])
def outcomes(request):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")
    env.pop("PYTHONMALLOC", None)
    if request.param == "debug":
        env["PYTHONMALLOC"] = "debug"
    rows = run_cases(env)
    by_slot = collections.defaultdict(list)
    for row in rows.values():
        by_slot[row["name"].split(": ")[0]].append(row)
    crashed = [row for row in rows.values() if "crashed" in row]
    return by_slot, crashed


def problem(row):
    if "crashed" in row:
        return f"the process ended ({row['crashed']}): {row['stderr']}"
    got, expected = row["got"], row["expected"]
    if "value" not in expected and "message" not in expected:
        # The reference refused the value: the same exception class.
        if got.get("error") != expected["error"]:
            return f"got {got}, but the reference raised {expected['error']}"
        return None
    if got != expected:
        return f"got {got}\n      expected {expected}"
    return None


def test_no_case_crashed(outcomes):
    _, crashed = outcomes
    assert not crashed, [(row["index"], row["crashed"], row["stderr"][-300:]) for row in crashed]


@pytest.mark.parametrize("slot", [slot.name for slot in slots()])
def test_odd_objects_convert_as_the_binding_layer_converts_them(outcomes, slot):
    by_slot, _ = outcomes
    rows = by_slot[slot]
    assert rows, "no case of this argument ran"
    failures = [f"{row['name']}: {found}"
                for row in rows if (found := problem(row))]
    assert not failures, f"{len(failures)} of {len(rows)}:\n" + "\n".join(failures[:40])
