"""A constructor's instance is claimed before any Python code of the call
runs. Converting a constructor's arguments may run Python code of the
caller's (a path's __fspath__, a sequence's __len__, __getitem__ or
__iter__, an integer's __index__, a float's __float__, a mapping's
__getitem__), which may call __init__ of the same instance again, on the
same thread or on another one. That call is refused with RuntimeError "the
instance is being loaded by another call", and the first one ends as it
would have alone. Before, both ran, the first building its object in place
over the second's, whose destructor never ran (its memory lost, the folder a
transformer package was unpacked into left behind); a second __init__ on
another thread while a package loaded was refused with TypeError and a
warning about a "relinquished" instance.

construction_claims.py holds the table of constructors (every class with an
__init__ whose arguments' conversion can run Python code: the processors'
loading overloads, the three overloads of the transformer encoder, ...)
and the ways to make each argument run Python code."""

import json
import os
import random
import subprocess
import sys
import warnings

import pytest

import _lintara as L
import construction_claims as C
from test_coref import encoder_package


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    from fixtures.example_models import fixture_models
    models = tmp_path_factory.mktemp("claim-models")
    fixture_models().write_model_dir(models, coref_package=encoder_package())
    C.write_charlm(models)
    return models, encoder_package()


def constructors(cls):
    return (isinstance(cls, type) and type(cls).__name__ == "nb_type" and
            type(cls.__dict__.get("__init__")).__name__ == "nb_method")


def test_the_table_holds_every_constructor(lab):
    made = {cls.__name__ for cls in vars(L).values() if constructors(cls)}
    in_table = {cls.__name__ for _, cls, _, _ in C.calls(*lab)}
    assert made == in_table | C.WITHOUT_PYTHON


# The mentions' positions read a pair by index, never through __iter__.
NOT_ITERATED = {("CorefMention", "#1"), ("CorefMention", "#2")}


@pytest.mark.parametrize("label", [label for label, _, _, _ in C.calls("/m", "/p")])
def test_init_reentered_while_its_arguments_convert_is_refused(lab, label, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    _, cls, args, kwargs = next(row for row in C.calls(*lab) if row[0] == label)
    plain = C.outcome(lambda: cls(*args, **kwargs))
    wrong = []
    positions = C.positions(args, kwargs)
    assert positions
    for name, how, make in positions:
        for thread in (False, True):
            outer, inner, made = C.reentered(cls, args, kwargs, make, thread)
            expected_inner = C.BEING_LOADED
            if how == "__iter__" and (label, name) in NOT_ITERATED:
                expected_inner = "hook not run"
            # A failing call fails alike, and leaves the instance free to
            # initialise again.
            if (inner, outer.split(":")[0], made) != (expected_inner, plain.split(":")[0], plain == "ok"):
                wrong.append((name, how, "thread" if thread else "same thread", outer, inner, made))
    assert wrong == [], wrong[:5]
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("label", ["TransformerEncoder(bpe)", "CorefMention", "Pipeline"])
def test_an_instance_whose_init_failed_can_be_initialised(lab, label):
    """A call that fails (its argument's own method raises, KeyboardInterrupt
    included, or the argument is of the wrong type) leaves the instance as
    it was: not made, and not claimed."""
    _, cls, args, kwargs = next(row for row in C.calls(*lab) if row[0] == label)
    for raised in (KeyboardInterrupt, ValueError):
        def hook():
            raise raised()

        for name, how, make in C.positions(args, kwargs):
            if how == "__iter__" and (label, name) in NOT_ITERATED:
                continue
            instance = cls.__new__(cls)
            hooked_args, hooked_kwargs = make(hook)
            with pytest.raises(raised):
                cls.__init__(instance, *hooked_args, **hooked_kwargs)
            assert C.outcome(lambda: cls.__init__(instance, *args, **kwargs)) == C.outcome(
                lambda: cls(*args, **kwargs))
    instance = cls.__new__(cls)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError):
            cls.__init__(instance, object())
    cls.__init__(instance, *args, **kwargs)
    assert C.is_made(instance, cls, args, kwargs)


def run_fuzz(lab, scratch, cases, seed, debug_malloc):
    scratch.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1",
               TMPDIR=str(scratch))
    if debug_malloc:
        env["PYTHONMALLOC"] = "debug"
    done = subprocess.run([sys.executable, "-c", "import construction_claims; construction_claims.fuzz()",
                           str(lab[0]), str(lab[1]), str(cases), str(seed)],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, (seed, done.stderr[-3000:])
    return [json.loads(line) for line in done.stdout.splitlines()]


def check_fuzz_case(line):
    results = line["results"]
    refused = [r for r in results
               if r == C.BEING_LOADED or r.startswith("TypeError: __init__(): incompatible")]
    succeeded = [r for r in results if r == "ok"]
    if succeeded:
        # One made it; the other met it claimed or made.
        assert len(succeeded) == 1 and len(refused) == 1 and line["made"], line
    else:
        # Both failed alike (the call fails on its own), or one was refused.
        assert not line["made"], line


@pytest.mark.parametrize("debug_malloc", [False, True])
def test_two_threads_initialise_one_instance_at_random_moments(lab, tmp_path, debug_malloc):
    seed = random.randrange(1 << 30)
    cases = int(os.environ.get("CLAIM_CASES", "40"))
    lines = run_fuzz(lab, tmp_path / "tmp", cases, seed, debug_malloc)
    *runs, totals = lines
    for line in runs:
        try:
            check_fuzz_case(line)
        except AssertionError as error:
            raise AssertionError(f"seed {seed}: {error}") from None
    assert totals["left"] == [], (seed, totals)
