"""Mutated model bundles that once crashed the process, hung it, exhausted
its memory or raised an error of another class (found by
tests/fuzz/model_fuzz.py), kept as the base fixture of their family variant
plus the mutation records, written at test time (with the model index and
the bundles it lists, for a mutant loaded through a pipeline). Each mutant
must be refused with the family's error (or the bundle reader's
ModelBundleError, or an error the family lets through as it is) or load and
run, its annotations read back; it runs in a child process with the fuzzer's
memory and time limits, so that a fault that comes back fails its case
instead of killing the test run. Mutants that once loaded and failed only at
their first run (or ran on a misread network) must be refused at loading,
with the family's message. Against the sanitizer build (build-asan/, with
its runtime preloaded as tests/fuzz/README.md shows) the mutants replay
under the fuzzer's --asan settings, and a sanitizer report fails the case."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
from collections.abc import Mapping

import pytest

import _lintara

ROOT = pathlib.Path(__file__).resolve().parents[2]
FUZZ = ROOT / "tests" / "fuzz"
sys.path.insert(0, str(FUZZ))

from fuzz_bases import VARIANTS, Packages, write_variant  # noqa: E402
from fuzz_bundle import Bundle, apply_records, raw  # noqa: E402
from fuzz_targets import REQUIREMENT_VARIANTS  # noqa: E402


def shape(tensor, dims):
    return {"op": "shape", "tensor": tensor, "shape": dims}


def config(key, value):
    return {"op": "set", "path": ["config", key], "value": value}


def assets(path, value):
    return {"op": "set", "path": path, "value": value}


def manifest(key, value):
    return {"op": "set", "file": "manifest", "path": [key], "value": value}


def entry(path, links=(), place=False):
    """The family loaded through a model index whose entry for it is
    `path`, with symbolic links made beside the index."""
    return {"op": "index", "entry": path, "links": [list(link) for link in links], "place": place}


# id: (family, variant, records). The id names what the mutant once did.
CASES = {
    # Zero-row LSTM weights passed loading and crashed inside ATen's LSTM.
    "langid_empty_lstm_weight_segv": ("langid", "two_layers", [shape("lstm.weight_ih_l1_reverse", [0, 14])]),
    "ner_empty_lstm_weight_segv": ("ner", "char", [shape("taggerlstm.lstm.weight_hh_l0", [0, 5])]),
    # A tokenizer head without rows left no class to choose: division by zero.
    "tokenize_classifier_without_classes_fpe": ("tokenize", "mwt", [shape("tok_clf2.weight", [0, 16])]),
    # A layer count far beyond the layers present was allocated for.
    "langid_layer_count_oom": ("langid", "two_layers", [config("num_layers", 2 ** 40)]),
    "langid_layer_count_reserve": ("langid", "float64", [config("num_layers", 2 ** 63 - 1)]),
    # 2 x hidden_dim overflowed (reported by the sanitizer build).
    "langid_hidden_dim_overflow": ("langid", "float64", [config("hidden_dim", 2 ** 63 - 1)]),
    # A character id of 2^63-1 overflowed the copy decoder's output width and
    # the beam search wrote past its buffers.
    "lemma_copy_char_id_corruption": ("lemma", "seq2seq_copy_beam_pos_edit", [
        {"op": "set", "path": ["vocab", "char", "_unit2id", "a"], "value": 2 ** 63 - 1}]),
    # Configured counts sized the decoder's buffers and its steps unchecked.
    "lemma_beam_size_oom": ("lemma", "seq2seq_copy", [config("beam_size", 2 ** 31 - 1)]),
    "lemma_batch_size_oom": ("lemma", "seq2seq", [config("batch_size", 2 ** 31)]),
    "mwt_max_dec_len_hang": ("mwt", "seq2seq", [config("max_dec_len", 2 ** 40)]),
    "mwt_seq2seq_hidden_dim_oom": ("mwt", "seq2seq", [config("hidden_dim", 2 ** 31)]),
    # The boundary classifier's LSTM ran with a hidden width of -1 / 2 and on
    # an input width the embedding does not have.
    "mwt_classifier_negative_hidden_fpe": ("mwt", "classifier", [config("hidden_dim", -1)]),
    "mwt_classifier_empty_input_width_segv": ("mwt", "classifier", [
        shape("encoder.weight_ih_l0", [16, 0])]),
    "mwt_classifier_layer_count_oom": ("mwt", "classifier", [config("num_layers", 2 ** 31)]),
    # A copy decoder's character id of 2^32 made its output gigabytes wide.
    "mwt_copy_char_id_oom": ("mwt", "seq2seq_copy_beam", [
        {"op": "set", "path": ["vocab", "_unit2id", "n"], "value": 2 ** 32}]),
    # Empty BiLSTM weights and character-model initial states of the wrong
    # size reached ATen's LSTM.
    "sentiment_empty_bilstm_weight_segv": ("sentiment", "bilstm", [shape("bilstm.weight_hh_l1", [0, 4])]),
    "ner_char_initial_state_rows_segv": ("ner", "float64", [shape("charmodel.charlstm_h_init", [3, 1, 4])]),
    "pos_empty_char_initial_state_segv": ("pos", "plain", [shape("charmodel.charlstm_c_init", [0, 1, 7])]),
    # Layer counts and widths that sized allocations unchecked.
    "ner_layer_count_oom": ("ner", "cased", [config("num_layers", 2 ** 40)]),
    "ner_char_layer_count_oom": ("ner", "float64", [config("char_num_layers", 2 ** 31)]),
    "tokenize_hidden_dim_oom": ("tokenize", "plain", [config("hidden_dim", 2 ** 32)]),
    # The parser's input width summed configured widths that overflowed
    # (reported by the sanitizer build).
    "depparse_tag_width_overflow": ("depparse", "plain_lower", [config("tag_emb_dim", 2 ** 63 - 1)]),
    # Messages that quote bytes that are not UTF-8 reached Python as
    # UnicodeDecodeError instead of the family's error.
    "tokenize_feature_name_not_utf8": ("tokenize", "mwt", [
        assets(["config", "feat_funcs", 3], raw(b"\xfe"))]),
    "sentiment_wordvec_method_not_utf8": ("sentiment", "charlm_bilstm", [
        config("extra_wordvec_method", raw(b"\xe4\xb8"))]),
    "coref_artifact_not_utf8": ("coref", "zeros", [
        assets(["transformer", "artifact"], raw(b"\xf8\x88\x80\x80\x80"))]),
    "coref_tokenizer_type_not_utf8": ("coref", "plain", [
        assets(["transformer", "tokenizer", "type"], raw(b"\xed\xbf\xbf"))]),
    "constituency_transition_kind_not_utf8": ("constituency", "xpos_one_layer", [
        assets(["transitions", 5, "kind"], "open" + raw(b"\xed\xa0\xbd\xed\xb8\x80"))]),
    "pos_manifest_processor_not_utf8": ("pos", "plain_ignore_lower", [
        manifest("processor", "pos" + raw(b"\xed\xa0\xbd\xed\xb8\x80"))]),
    "charlm_manifest_processor_not_utf8": ("charlm", "forward_float16", [
        manifest("processor", raw(b"\xed\xa0\xbd\xed\xb8\x80"))]),
    # Strings that are not UTF-8 loaded with verified checksums and went into
    # the document, whose exports then raised UnicodeDecodeError.
    "pos_upos_label_not_utf8": ("pos", "charlm_projected", [
        assets(["vocab", "upos", "_id2unit", 3], "<ROOT>" + raw(b"\xc3"))]),
    "pos_xpos_label_not_utf8": ("pos", "plain_ignore_lower", [
        assets(["vocab", "xpos", "_id2unit", 1], "<UNK>" + raw(b"\xed\xa0\xbd\xed\xb8\x80"))]),
    "pos_feature_value_not_utf8": ("pos", "plain_ignore_lower", [
        assets(["vocab", "feats", "_id2unit", "Definite", 1], "<UNK>" + raw(b"\xf0\x9f\x98"))]),
    "lemma_dictionary_value_not_utf8": ("lemma", "dictionary", [
        assets(["pos_dict", "NOUN", "cats"], raw(b"\xc0\x80"))]),
    "lemma_character_not_utf8": ("lemma", "seq2seq_beam", [
        assets(["vocab", "char", "_id2unit", 15], raw(b"\xed\xa0\x80"))]),
    "mwt_expansion_not_utf8": ("mwt", "dictionary", [
        assets(["expansion_dict", "can't"], "ca n't" + raw(b"\xc0\xaf"))]),
    "mwt_raw_byte_in_assets": ("mwt", "dictionary", [
        {"op": "bytes", "file": "assets", "edit": "insert", "at": 138, "data": "bf"}]),
    "ner_tag_not_utf8": ("ner", "float64", [
        assets(["vocab", "tag", "_id2unit", "0", 13], raw(b"\xc0\xaf"))]),
    "depparse_relation_not_utf8": ("depparse", "plain_lower", [
        assets(["vocab", "deprel", "_id2unit", 7], raw(b"\xed\xbf\xbf") + "nsubj:pass")]),
    "constituency_label_not_utf8": ("constituency", "everything", [
        assets(["transitions", 3, "labels"], ["S" + raw(b"\xbf")])]),
    "morphseg_target_not_utf8": ("morphseg", "letters", [
        assets(["target_vocabulary", 4], "DELETE" + raw(b"\xc3"))]),
    "langid_label_not_utf8": ("langid", "three_layers", [
        {"op": "rename_key", "path": ["tag_to_idx", "it"], "to": raw(b"\xc0\xaf") + "it"}]),
    "tokenize_manifest_language_not_utf8": ("tokenize", "plain", [
        manifest("language", "en" + raw(b"\xf0\x80\x80\xaf"))]),
    # A model index whose entry the filesystem cannot resolve let its error
    # through as a bare RuntimeError; a missing entry with bytes that are not
    # UTF-8 raised UnicodeDecodeError.
    "index_entry_symlink_loop": ("tokenize", "plain", [entry("loop", [("loop", "loop")])]),
    "index_entry_symlink_loop_inside": ("pos", "plain", [entry("loop/pos", [("loop", "loop")])]),
    "index_entry_too_many_links": ("lemma", "dictionary", [entry("up/" * 41 + "lemma", [("up", ".")])]),
    "index_entry_component_too_long": ("mwt", "classifier", [entry("m" * 256)]),
    "index_entry_path_too_long": ("morphseg", "letters", [entry("/".join(["d" * 200] * 21) + "/morphseg")]),
    "index_entry_missing_not_utf8": ("ner", "cased", [entry(raw(b"\xbf"))]),
    "index_entry_bytes_not_utf8": ("sentiment", "charlm_bilstm", [
        {"op": "bytes", "file": "index", "edit": "replace", "at": 250, "data": "bf"}]),
}


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    return Packages(tmp_path_factory.mktemp("packages"))


class LinkBases(Mapping):
    """The bundle of each family that a mutant's index lists beside it or
    links to, as the fuzzer chooses them, written on first use."""

    def __init__(self, directory, packages):
        self.directory = directory
        self.packages = packages
        self.written = {}

    def __getitem__(self, family):
        if family not in VARIANTS:
            raise KeyError(family)
        if family not in self.written:
            variant = REQUIREMENT_VARIANTS.get(family, next(iter(VARIANTS[family])))
            self.written[family] = write_variant(family, variant, self.directory / family,
                                                 self.packages)
        return self.written[family]

    def __iter__(self):
        return iter(VARIANTS)

    def __len__(self):
        return len(VARIANTS)


@pytest.fixture(scope="module")
def link_bases(tmp_path_factory, packages):
    return LinkBases(tmp_path_factory.mktemp("link-bases"), packages)


def replay(family, variant, records, tmp_path, packages, link_bases):
    """The fuzzer's outcome for the mutant and its report line."""
    base = write_variant(family, variant, tmp_path / "base", packages)
    mutant = apply_records(Bundle.read(base), records).write(tmp_path / "mutant", link_bases)
    build = pathlib.Path(_lintara.__file__).resolve().parents[1]
    # The sanitizer build imports only with its runtime preloaded: replay
    # there as the fuzzer's --asan runs do, so that its reports count.
    sanitized = ["--asan"] if "libasan" in os.environ.get("LD_PRELOAD", "") else []
    done = subprocess.run(
        [sys.executable, str(FUZZ / "model_fuzz.py"), "--replay", str(mutant), "--family", family,
         "--build", str(build), "--out", str(tmp_path / "out"), "--timeout", "120",
         "--memory-mb", "2048", *sanitized],
        capture_output=True, text=True, timeout=600)
    report = f"{done.stdout.strip()}\n{json.dumps(records)[:2000]}\n{done.stderr[-2000:]}"
    return done.stdout.split(":", 1)[0], report


@pytest.mark.parametrize("case", sorted(CASES))
def test_mutant_is_refused_or_runs(case, tmp_path, packages, link_bases):
    outcome, report = replay(*CASES[case], tmp_path, packages, link_bases)
    assert outcome in ("ran", "refused_family", "refused_bundle", "refused_specified"), (
        f"{case}: {report}")


# Bundles whose parts do not fit together and that once loaded, to fail at
# their first run or to run on with a misread network: refused at loading,
# with the loader's message.
LOAD_REFUSALS = {
    # A feature function more than the network's feature columns.
    "tokenize_feature_past_the_columns": ("tokenize", "plain", [
        config("feat_funcs", ["space_before", "capitalized", "numeric", "end_of_para", "currency"])],
        "TokenizerModelError tokenizer config value does not match feat_dim: feat_funcs"),
    # A feature gone from the vocabulary: the classifiers after it read the
    # next feature's values.
    "pos_feature_removed": ("pos", "plain", [
        {"op": "delete", "path": ["vocab", "feats", "_id2unit", "Case"]}],
        "POSModelError POS vocabulary does not match the feature classifiers present at "
        "assets.vocab.feats._id2unit"),
    # An Open whose marker is no row of the dummy embedding.
    "constituency_open_index_past_the_dummy_rows": ("constituency", "everything", [
        assets(["transitions", 4, "open_index"], 2 ** 31)],
        "ConstituencyModelError constituency Open index is outside dummy embeddings at "
        "assets.transitions[4].open_index"),
}


@pytest.mark.parametrize("case", sorted(LOAD_REFUSALS))
def test_misfits_are_refused_at_loading(case, tmp_path, packages, link_bases):
    family, variant, records, refusal = LOAD_REFUSALS[case]
    _, report = replay(family, variant, records, tmp_path, packages, link_bases)
    assert report.splitlines()[0] == f"refused_family: {refusal}", f"{case}: {report}"


# The character LM plan lets the JSON reader's errors out unconverted (a
# plain RuntimeError): the fuzzer counts them as refusals of their own, but
# the same error inside a plan that converts JSON errors is the family's.
JSON_ERRORS = {
    "charlm_missing_key": ("charlm", "forward", [{"op": "delete", "path": ["config", "char_hidden_dim"]}],
                           "refused_specified"),
    "charlm_wrong_type": ("charlm", "backward", [{"op": "set", "path": ["is_forward_lm"], "value": "true"}],
                          "refused_specified"),
    "pos_charlm_missing_key": ("pos", "charlm", [
        {"op": "delete", "path": ["charlm", "forward", "config", "char_hidden_dim"]}], "refused_family"),
}


@pytest.mark.parametrize("case", sorted(JSON_ERRORS))
def test_json_errors_are_counted_where_they_belong(case, tmp_path, packages, link_bases):
    family, variant, records, expected = JSON_ERRORS[case]
    outcome, report = replay(family, variant, records, tmp_path, packages, link_bases)
    assert outcome == expected, f"{case}: {report}"
