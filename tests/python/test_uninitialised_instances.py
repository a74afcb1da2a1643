"""An instance that was never initialised (made by __new__ alone, or by a
subclass whose __init__ does not call the class's) is refused with
TypeError wherever the module takes an instance of its class: the
pipeline's input reader (a Document alone or in a sequence), the
processors' runs, the constructors and setters that take trees, mentions
and chains, equality and membership, and `self` of every method and
property of every class. The binding layer warns that it met an
uninitialised instance, so the instance itself was refused. The cases
(uninitialised_instances.py) run in a process of their own under
PYTHONMALLOC=debug: before, the pipeline read the memory of such a
Document (a crash, or RuntimeError "in use" read from garbage)."""

import collections
import json
import os
import subprocess
import sys

import pytest

from uninitialised_instances import bound_classes


@pytest.fixture(scope="module")
def outcomes():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONMALLOC="debug")
    done = subprocess.run(
        [sys.executable, "-c", "import uninitialised_instances; uninitialised_instances.main()"],
        capture_output=True, text=True, env=env, timeout=300)
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    by_class = collections.defaultdict(list)
    for row in rows:
        if "case" in row:
            by_class[row["case"].split(" as ")[0]].append(row)
    finished = bool(rows) and rows[-1] == {"done": True}
    return done, finished, by_class


def test_every_case_ran(outcomes):
    done, finished, _ = outcomes
    assert finished, (done.returncode, done.stdout.splitlines()[-1:], done.stderr[-3000:])


@pytest.mark.parametrize("name", [cls.__name__ for cls in bound_classes()])
def test_uninitialised_instances_are_refused_with_type_error(outcomes, name):
    done, finished, by_class = outcomes
    rows = by_class[name]
    assert rows, (done.returncode, done.stderr[-3000:])
    wrong = [row for row in rows
             if not (row["error"] or "").startswith("TypeError") or not row["warned"]]
    assert wrong == [], wrong[:10]
