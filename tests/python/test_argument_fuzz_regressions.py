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

# Hooked objects (tests/fuzz/container_hooks.py) that change the container
# they sit in while the module converts it: the module read an item it did
# not own after the hook had freed it. Dictionary import: an id's __len__
# drops its entry, which held the last reference to it.
CALLS["hook_from_dict_id_len_drops_entry"] = (
    "Document.from_dict",
    "L.Document.from_dict(wired([[{'id': hooked('seq', [1], '__len__', 'drop', 'parent')}]]))")
# The binding layer's list conversion: a list's item array, read after the
# conversion of an item (a nested sequence's __len__, a number's __index__ or
# __float__) emptied or extended the list. The processor methods convert
# before they look for their model, so unloaded ones will do; so do the
# encoder's constructors before they open the package.
_EMPTY_PAIR = "wired([hooked('seq', [], '__len__', 'clear', 'parent'), []])"
CALLS.update({
    "hook_classify_many_sentence_len_clears_list": (
        "SentimentProcessor.classify_many",
        f"L.SentimentProcessor().classify_many({_EMPTY_PAIR})"),
    "hook_parse_many_sentence_len_clears_list": (
        "ConstituencyProcessor.parse_many",
        f"L.ConstituencyProcessor().parse_many({_EMPTY_PAIR}, [[], []])"),
    "hook_parse_many_tags_len_clears_list": (
        "ConstituencyProcessor.parse_many",
        f"L.ConstituencyProcessor().parse_many([[], []], {_EMPTY_PAIR})"),
    "hook_bpe_merge_len_drops_pair": (
        "ByteBPETokenizer()",
        "L.ByteBPETokenizer(['<unk>', '<s>', '</s>', 't', 'h', 'th'], "
        "wired([hooked('list', ('t', 'h'), '__len__', 'drop', 'parent')]))"),
    "hook_xlmr_score_float_clears_list": (
        "XLMRobertaTokenizer()",
        "L.XLMRobertaTokenizer(['<unk>', '<s>', '</s>'], "
        "wired([hooked('float', 0.0, '__float__', 'clear', 'parent'), 0.0, 0.0]), "
        "[0, 0, 0, 0], 0)"),
    "hook_xlmr_charsmap_index_clears_list": (
        "XLMRobertaTokenizer()",
        "L.XLMRobertaTokenizer(['<unk>', '<s>', '</s>'], [0.0] * 3, "
        "wired([hooked('int', 0, '__index__', 'clear', 'parent'), 0, 0, 0]), 0)"),
    "hook_encoder_bpe_merge_len_drops_pair": (
        "TransformerEncoder()",
        "L.TransformerEncoder({encoder}, ['<unk>', '<s>', '</s>', 't', 'h', 'th'], "
        "wired([hooked('seq', ('t', 'h'), '__len__', 'drop', 'parent')]), False)"),
    "hook_encoder_score_float_clears_list": (
        "TransformerEncoder()",
        "L.TransformerEncoder({encoder}, ['<unk>', '<s>', '</s>'], "
        "wired([hooked('float', 0.0, '__float__', 'clear', 'parent'), 0.0, 0.0]), "
        "[0, 0, 0, 0], 0)"),
    "hook_encoder_charsmap_index_clears_list": (
        "TransformerEncoder()",
        "L.TransformerEncoder({encoder}, ['<unk>', '<s>', '</s>'], [0.0] * 3, "
        "wired([hooked('int', 0, '__index__', 'clear', 'parent'), 0, 0, 0]), 0)"),
    "hook_encode_ids_index_clears_ids": (
        "TransformerEncoder.encode_ids",
        "L.TransformerEncoder({encoder}, ['[PAD]', '[UNK]', '[CLS]', '[SEP]', 'a']).encode_ids("
        "wired([hooked('int', 2, '__index__', 'clear', 'parent'), 3]))"),
    "hook_encode_ids_index_clears_mask": (
        "TransformerEncoder.encode_ids",
        "L.TransformerEncoder({encoder}, ['[PAD]', '[UNK]', '[CLS]', '[SEP]', 'a']).encode_ids("
        "[2, 3], wired([hooked('int', 1, '__index__', 'clear', 'parent'), 1]))"),
    "hook_coref_resolve_index_clears_sentence_ids": (
        "CorefPlan.resolve",
        "L.CorefPlan({coref}).resolve(['the', 'cat'], "
        "wired([hooked('int', 0, '__index__', 'clear', 'parent'), 0]))"),
})

# A sequence whose __len__ claims 2**40 items and holds one or none: read
# into a tuple of the length it claimed, it ran out of memory.
CALLS.update({
    "lying_length_pipeline_process": (
        "Pipeline.process", 'L.Pipeline("en", None).process(Seq(["a"], "len_huge"))'),
    "lying_length_pipeline_process_many": (
        "Pipeline.process_many", 'L.Pipeline("en", None).process_many(Seq([], "len_huge"))'),
    "lying_length_wordpiece_encode": (
        "WordPieceTokenizer.encode",
        'L.WordPieceTokenizer(["[UNK]", "[CLS]", "[SEP]", "a"]).encode(Seq(["a"], "len_huge"))'),
    "lying_length_parse_many": (
        "ConstituencyProcessor.parse_many",
        'L.ConstituencyProcessor().parse_many(Seq([], "len_huge"), [])'),
})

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
    from fixtures.coref_bundles import coref_model, write_coref
    from test_coref import encoder_package

    scratch = tmp_path_factory.mktemp("argument-fuzz")
    loop = scratch / "loop"
    loop.symlink_to("loop")
    # The coreference tests' encoder, alone and in a coreference bundle.
    fixtures = {"{loop}": loop, "{encoder}": encoder_package(),
                "{coref}": write_coref(scratch / "coref", *coref_model(seed=1), encoder_package())}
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
        for name, path in fixtures.items():
            call = call.replace(name, repr(str(path)))
        command += ["--entry", entry, "--source", call]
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
