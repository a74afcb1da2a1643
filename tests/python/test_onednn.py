"""No computation of the library makes or runs a oneDNN primitive for a
float32 model. oneDNN, when its first primitive cannot be made for lack of
memory, fails every later one of the process (or crashes), so a library that
runs none keeps clear of that.

Every processor (process, bulk_process and its direct calls), the character
LM, coreference and morpheme-segmentation plans, the transformer encoder and
a pipeline of every processor run over every model variant the fixtures
write (tests/fuzz/fuzz_bases.py with its transformer variants, and a tagger
and a parser whose character model is wider than 256), over inputs whose
sequences all have one length and inputs of several lengths, at 1 and 2
intra-op threads, each case in a process of its own with oneDNN's verbose
output on (onednn_runs.py); no run may write a primitive's line. A control
case runs torch's own LSTM, which oneDNN runs, so that a check that sees
nothing cannot pass unnoticed.

Variants of other dtypes run too, but their lines are not held against
them: ATen's LSTM runs those, and hands them to oneDNN on CPUs where it
supports their type."""

import dataclasses
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from child_cases import run_cases
from lab_models import write_models
from test_coref import compiled_once, encoder_package

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Variants whose weights are not float32.
OTHER_DTYPES = {("charlm", "forward_float16"), ("ner", "float64"), ("langid", "float64")}
FAMILIES = ["tokenize", "mwt", "lemma", "charlm", "pos", "ner", "depparse", "constituency",
            "sentiment", "langid", "morphseg", "coref"]
CASES = FAMILIES + ["encoder", "pipeline", "control"]


def small_package():
    """The small test transformer's package, compiled once per build and torch
    release."""
    pytest.importorskip("torch")
    return compiled_once("small-package", ("transformer_packages.py",), ("small",)) / "small.pt2"


def write_wide_variants(bases):
    """A tagger and a parser whose character model has 264 hidden units and
    knows the characters of onednn_runs.CHARACTERS, added to the catalog."""
    from fixtures.depparse_bundles import ParserOptions, Vocabularies, write_parser_bundle
    from fixtures.pos_bundles import CHARS, PosShape, pos_model, write_pos
    from onednn_runs import CHARACTERS

    catalog_path = bases / "catalog.json"
    catalog = json.loads(catalog_path.read_text())
    shape = PosShape(char_hidden_dim=264, hidden_dim=20, chars=tuple(CHARS + CHARACTERS))
    write_pos(bases / "pos" / "wide", *pos_model(shape, seed=3))
    small = Vocabularies.small()
    vocabularies = dataclasses.replace(small, chars=small.chars + CHARACTERS)
    write_parser_bundle(bases / "depparse" / "wide",
                        ParserOptions(char_hidden_dim=264, hidden_dim=20, vocabularies=vocabularies))
    for family in ("pos", "depparse"):
        catalog.append({"family": family, "variant": "wide", "path": str(bases / family / "wide"),
                        "transformer": False})
    catalog_path.write_text(json.dumps(catalog, indent=1) + "\n")


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    package = encoder_package()
    bases = tmp_path_factory.mktemp("bases")
    (bases / "packages").mkdir()
    # Copies: a bundle's files must lie inside it, also through links.
    shutil.copyfile(package, bases / "packages" / "coref.pt2")
    shutil.copyfile(small_package(), bases / "packages" / "small.pt2")
    subprocess.run([sys.executable, str(ROOT / "tests" / "fuzz" / "fuzz_bases.py"), str(bases),
                    "--transformer"], check=True, capture_output=True, cwd=ROOT)
    write_wide_variants(bases)
    lab = write_models(tmp_path_factory.mktemp("lab"), package)
    # Encoders unpack their packages under TMPDIR.
    env = dict(os.environ, ONEDNN_VERBOSE="2", DNNL_VERBOSE="2",
               TMPDIR=str(tmp_path_factory.mktemp("tmp")))
    yield from run_cases("onednn_runs", [bases, lab, package], CASES, env=env)


@pytest.mark.parametrize("case", CASES)
def test_no_run_makes_a_onednn_primitive(outcomes, case):
    done = outcomes[case].result()
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert not report["errors"], report["errors"]
    runs = report["runs"]
    if case == "control":
        assert all(runs.values()), runs
        return
    assert any("equal" in name for name in runs), runs
    with_primitives = {name: lines for name, lines in runs.items()
                       if lines and (case, name.split(" ")[0].partition("/")[2]) not in OTHER_DTYPES}
    assert not with_primitives, with_primitives
