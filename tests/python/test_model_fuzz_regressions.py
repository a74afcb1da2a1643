"""Mutated model bundles that once crashed the process, hung it or exhausted
its memory (found by tests/fuzz/model_fuzz.py), kept as the base fixture of
their family variant plus the mutation records, written at test time. Each
mutant must be refused with the family's error (or the bundle reader's
ModelBundleError, or an error the family lets through as it is) or load and
run; it runs in a child process with the fuzzer's memory and time limits, so
that a fault that comes back fails its case instead of killing the test
run. Against the sanitizer build (build-asan/, with its runtime preloaded as
tests/fuzz/README.md shows) the mutants replay under the fuzzer's --asan
settings, and a sanitizer report fails the case."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import pytest

import _lintara

ROOT = pathlib.Path(__file__).resolve().parents[2]
FUZZ = ROOT / "tests" / "fuzz"
sys.path.insert(0, str(FUZZ))

from fuzz_bases import Packages, write_variant  # noqa: E402
from fuzz_bundle import Bundle, apply_records  # noqa: E402


def shape(tensor, dims):
    return {"op": "shape", "tensor": tensor, "shape": dims}


def config(key, value):
    return {"op": "set", "path": ["config", key], "value": value}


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
}


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    return Packages(tmp_path_factory.mktemp("packages"))


def replay(family, variant, records, tmp_path, packages):
    """The fuzzer's outcome for the mutant and its report line."""
    base = write_variant(family, variant, tmp_path / "base", packages)
    mutant = apply_records(Bundle.read(base), records).write(tmp_path / "mutant")
    build = pathlib.Path(_lintara.__file__).resolve().parents[1]
    # The sanitizer build imports only with its runtime preloaded: replay
    # there as the fuzzer's --asan runs do, so that its reports count.
    sanitized = ["--asan"] if "libasan" in os.environ.get("LD_PRELOAD", "") else []
    done = subprocess.run(
        [sys.executable, str(FUZZ / "model_fuzz.py"), "--replay", str(mutant), "--family", family,
         "--build", str(build), "--out", str(tmp_path / "out"), "--timeout", "120",
         "--memory-mb", "2048", *sanitized],
        capture_output=True, text=True, timeout=600)
    report = f"{done.stdout.strip()}\n{json.dumps(records)}\n{done.stderr[-2000:]}"
    return done.stdout.split(":", 1)[0], report


@pytest.mark.parametrize("case", sorted(CASES))
def test_mutant_is_refused_or_runs(case, tmp_path, packages):
    outcome, report = replay(*CASES[case], tmp_path, packages)
    assert outcome in ("ran", "refused_family", "refused_bundle", "refused_specified"), (
        f"{case}: {report}")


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
def test_json_errors_are_counted_where_they_belong(case, tmp_path, packages):
    family, variant, records, expected = JSON_ERRORS[case]
    outcome, report = replay(family, variant, records, tmp_path, packages)
    assert outcome == expected, f"{case}: {report}"
