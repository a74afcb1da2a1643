"""Calls with odd arguments that once aborted the interpreter or raised an
error of the wrong class (found by tests/fuzz/argument_fuzz.py), each kept
as its smallest call. They run through the fuzzer (`--source`), every call
in a forked child with the fuzzer's memory and time limits, so that an abort
fails its case instead of the test run. Each must return or raise an
exception its entry point may raise (TypeError, ValueError and its subclasses
such as UnicodeEncodeError, the library's own classes such as
ModelBundleError); a UnicodeDecodeError, a plain RuntimeError ("std::bad_cast",
a filesystem error) or a signal fails it. Against the sanitizer build (with
its runtime preloaded, as tests/fuzz/README.md shows) the calls run under the
fuzzer's --asan settings."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import pytest

import _lintara

ROOT = pathlib.Path(__file__).resolve().parents[2]
FUZZER = ROOT / "tests" / "fuzz" / "argument_fuzz.py"

# id: (entry point, call). The call is Python source over L (the module).
CALLS = {
    # A package that cannot be encoded: the encoding error was cleared and
    # then raised as a Python error with none set ("Critical nanobind error").
    "pipeline_package_surrogate_abort": ("Pipeline()",
                                         'L.Pipeline("en", "tokenize", package="\\ud83d")'),
    # Processor names that cannot be encoded, alone, in a list, or not
    # strings at all: the binding library's failed cast (std::bad_cast).
    "pipeline_processors_surrogate": ("Pipeline()", 'L.Pipeline("en", "\\udfff")'),
    "pipeline_processor_list_surrogate": ("Pipeline()",
                                          'L.Pipeline("en", ["tokenize", "\\udcff"])'),
    "pipeline_processors_object": ("Pipeline()", 'L.Pipeline("en", object())'),
    # Dictionary import: the text and entry values through the failed cast.
    "from_dict_text_surrogate": ("Document.from_dict",
                                 'L.Document.from_dict([[{"id": 1, "text": "a"}]], "\\udcff")'),
    "from_dict_text_bytes": ("Document.from_dict",
                             'L.Document.from_dict([[{"id": 1, "text": "a"}]], b"\\xff")'),
    "from_dict_text_object": ("Document.from_dict",
                              'L.Document.from_dict([[{"id": 1, "text": "a"}]], object())'),
    "from_dict_value_surrogate": ("Document.from_dict",
                                  'L.Document.from_dict([[{"id": 2, "upos": "\\udcff"}]])'),
    "from_dict_value_bytes": ("Document.from_dict",
                              'L.Document.from_dict([[{"id": 2, "spaces_before": b"\\xff"}]])'),
    "from_dict_head_not_a_number": ("Document.from_dict",
                                    'L.Document.from_dict([[{"id": 2, "head": ""}]])'),
    # A coreference word position whose items are not 32-bit ints.
    "coref_mention_position_surrogate": ("CorefMention()", 'L.CorefMention(0, (1, "\\udc80"), 1)'),
    "coref_mention_position_too_large": ("CorefMention()", "L.CorefMention(0, 0, 1 << 40)"),
}

# Every loader of a model path: a path that is not UTF-8 came back as
# UnicodeDecodeError (the error message quotes it), and filesystem errors
# came through as a bare RuntimeError.
LOADERS = {
    "ModelBundle()": "L.ModelBundle({})",
    **{f"{name}()": f"L.{name}({{}})" for name in (
        "TokenizeProcessor", "MWTProcessor", "POSProcessor", "LemmaProcessor", "DepparseProcessor",
        "NERProcessor", "SentimentProcessor", "ConstituencyProcessor", "CorefProcessor",
        "LangIDProcessor", "MorphSegProcessor", "CharLMPlan", "CorefPlan", "MorphSegPlan")},
    "TransformerEncoder()": 'L.TransformerEncoder({}, ["[UNK]", "[CLS]", "[SEP]", "a"])',
    "Pipeline()": 'L.Pipeline("en", "tokenize", model_dir={})',
}
PATHS = {
    "not_utf8_bytes": 'b"/nonexistent-\\xff"',
    "surrogate_escaped_str": '"/nonexistent-\\udc80"',
    "empty": '""',
    "name_too_long": '"/" + "n" * 300',
    "symlink_loop": "{loop}",
}
for _entry, _call in LOADERS.items():
    for _kind, _path in PATHS.items():
        CALLS[f"{_entry[:-2]}_{_kind}"] = (_entry, _call.format(_path))


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every call's outcome, from one run of the fuzzer."""
    scratch = tmp_path_factory.mktemp("argument-fuzz")
    loop = scratch / "loop"
    loop.symlink_to("loop")
    names = sorted(CALLS)
    command = [sys.executable, str(FUZZER), "--build",
               str(pathlib.Path(_lintara.__file__).resolve().parents[1]),
               "--out", str(scratch / "out"), "--timeout", "120", "--memory-mb", "2048",
               "--workers", "4"]
    # CPython's debug allocator fills what it frees, so that a read of a
    # freed object crashes. The sanitizer build imports only with its runtime
    # preloaded: run there as the fuzzer's --asan runs do, so that its reports
    # count.
    env = dict(os.environ, PYTHONMALLOC="debug")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        command.append("--asan")
        env.pop("PYTHONMALLOC")
    for name in names:
        entry, call = CALLS[name]
        command += ["--entry", entry, "--source", call.replace("{loop}", repr(str(loop)))]
    done = subprocess.run(command, capture_output=True, text=True, timeout=900, env=env)
    lines = done.stdout.splitlines()
    assert len(lines) == len(names), done.stderr[-3000:]
    return dict(zip(names, map(json.loads, lines)))


@pytest.mark.parametrize("name", sorted(CALLS))
def test_call_returns_or_raises_an_ordinary_error(name, outcomes):
    outcome = outcomes[name]
    assert outcome["outcome"] in ("accepted", "ordinary"), (
        f"{CALLS[name][1]}: {outcome['outcome']} {outcome['type']}: {outcome['message'][:500]}\n"
        f"{outcome['stderr']}")
