"""Signals that once went missing or came late during a computing call
(found by tests/fuzz/signal_fuzz.py), each kept as its case: the call, its
size, when the signal went (milliseconds after the call's start), how it
was sent and the handler. The sizes make each call take more than twice
CPU_LATENCY of CPU time (the lost ones were found, and minimised, at sizes
of a tenth of a second): a call that did not look for signals would bring
the exception late. The cases run through the fuzzer
(`--case`), each in a forked child with the fuzzer's limits (the lost ones
twice); each must end with the handler's exception within
signal_record.CPU_LATENCY of the calling thread's CPU time after the signal
or, for a handler that returns, with the call's full result (its run within
that bound), and the same call on the same objects must then give the
uninterrupted result."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import pytest

import _lintara

ROOT = pathlib.Path(__file__).resolve().parents[2]
FUZZER = ROOT / "tests" / "fuzz" / "signal_fuzz.py"
RUNS = 2


def case(row, n, delay_ms, sender="setitimer", signal="SIGALRM", handler="custom"):
    return {"row": row, "n": n, "moment": "during", "at": 0.0, "sender": sender,
            "signal": signal, "handler": handler, "delay": delay_ms / 1000}


def reading(row, n, wrap, sender="setitimer", signal="SIGALRM", handler="custom"):
    """A case whose list arguments are Python-implemented sequences (`wrap`:
    "userlist" or "reader"), with the signal halfway through their reading
    as measured in the same child."""
    return {"row": row, "n": n, "moment": "conversion", "at": 0.5, "sender": sender,
            "signal": signal, "handler": handler, "wrap": wrap}


# id: case. Before the first look for signals, 50 ms into a call, a handler's
# exception was raised inside the look's own Python code and lost there.
CASES = {
    "pipeline_bulk_strs_10ms": case("Pipeline.bulk_process-strs", 140, 10),
    "pipeline_document_at_start": case("Pipeline.__call__-document", 700, 0.1, "pthread_kill",
                                       "SIGUSR1"),
    "pipeline_many_documents_by_kill": case("Pipeline.process_many-documents", 220, 0.1, "kill",
                                            "SIGUSR1", "keyboard"),
    "pos_call_2ms": case("pos.__call__", 32000, 2, "pthread_kill", "SIGUSR1", "keyboard"),
    "constituency_parse_at_start": case("constituency.parse", 150, 0.1, "kill", "SIGUSR1",
                                        "keyboard"),
    "sentiment_classify_many_sigint": case("sentiment.classify_many", 120000, 7, "pthread_kill",
                                           "SIGINT", "default"),
    "tokenize_predict_labels_44ms": case("tokenize.predict_labels", 12000, 44, "pthread_kill"),
    "coref_call_47ms": case("coref.__call__", 1200, 47, "pthread_kill", "SIGALRM", "keyboard"),
    "coref_plan_resolve_16ms": case("CorefPlan.resolve", 1600, 16, "pthread_kill"),
    "lemma_bulk_8ms": case("lemma.bulk_process", 6400, 8, "kill", "SIGINT"),
    "langid_identify_36ms": case("langid.identify", 16000, 36, "pthread_kill"),
    "morphseg_plan_segment_many_34ms": case("MorphSegPlan.segment_many", 7500, 34, "pthread_kill",
                                            "SIGUSR1", "keyboard"),
    "byte_bpe_tokenize_at_start": case("ByteBPETokenizer.tokenize", 90000, 0.5, "kill",
                                       "SIGUSR1"),
    "transformer_tokenize_16ms": case("TransformerEncoder.tokenize", 45000, 16, "kill", "SIGINT"),
    "wordpiece_encode_56ms": case("WordPieceTokenizer.encode", 36000, 56),
    # A handler that returns: the call's full result, the handler run once.
    "pos_call_counting_handler": case("pos.__call__", 32000, 2, handler="count"),
}

# Calls that looked for signals too seldom: on one long input they computed
# (or built their result) for more than a second without a look, so the
# handler's exception came late (the sizes make the calls take one and a
# half to three seconds).
LATE = {
    # One long word through the seq2seq decoder.
    "mwt_expand_long_word": case("mwt.expand", 80000, 0.5, "kill", "SIGUSR1", "keyboard"),
    "lemma_lemmatize_long_word": case("lemma.lemmatize", 70000, 25),
    # One long word through the morpheme segmenter.
    "morphseg_segment_long_word": case("morphseg.segment", 20000, 4, "kill", "SIGALRM",
                                       "keyboard"),
    # One long sequence of ids through the transformer encoder.
    "encoder_encode_ids_long_sequence": case("TransformerEncoder.encode_ids", 60000, 43),
    # One long document through the seq2seq MWT expander.
    "mwt_process_long_document": case("mwt.process", 75000, 240, handler="keyboard"),
    # The words of one long document through NER.
    "ner_tag_long_document": case("ner.tag", 111141, 16, handler="keyboard"),
    # The convolutions over one sentence of millions of words.
    "sentiment_classify_long_sentence": case("sentiment.classify", 262139, 490,
                                             handler="keyboard"),
    # The result of 900,000 rows built under the lock, where no handler ran.
    "encoder_encode_ids_long_result": case("TransformerEncoder.encode_ids", 45000, 200,
                                           handler="keyboard"),
}


# Signals that came while the module read a sequence argument through its
# Python code (a collections.UserList, a reader over a generator): the
# handler's exception was dropped there, and the call failed with TypeError,
# or (the pipeline's runs) the argument was read again under another form
# and the call returned, with the full result or, from a reader read once
# already, an empty one.
WRAPPED = {
    "pipeline_many_strs_reader": reading("Pipeline.process_many-strs", 41, "reader",
                                         handler="keyboard"),
    "pipeline_many_documents_reader": reading("Pipeline.process_many-documents", 30, "reader",
                                              handler="keyboard"),
    "ner_bulk_process_userlist": reading("ner.bulk_process", 3774, "userlist",
                                         handler="keyboard"),
    "ner_tag_reader_sigint": reading("ner.tag", 20361, "reader", "kill", "SIGINT"),
    "sentiment_classify_userlist": reading("sentiment.classify", 19288, "userlist",
                                           handler="keyboard"),
    "sentiment_classify_many_userlist": reading("sentiment.classify_many", 6726, "userlist"),
    "morphseg_plan_segment_many_userlist": reading("MorphSegPlan.segment_many", 1291,
                                                   "userlist"),
    "coref_plan_resolve_default_sigint": reading("CorefPlan.resolve", 890, "userlist",
                                                 "pthread_kill", "SIGINT", "default"),
    "charlm_plan_encode_userlist": reading("CharLMPlan.encode", 780, "userlist",
                                           handler="keyboard"),
    "wordpiece_encode_reader": reading("WordPieceTokenizer.encode", 11307, "reader",
                                       "pthread_kill", "SIGINT"),
    "xlmr_encode_reader_sigusr1": reading("XLMRobertaTokenizer.encode", 8529, "reader", "kill",
                                          "SIGUSR1"),
    "encoder_tokenize_userlist": reading("TransformerEncoder.tokenize", 2259, "userlist",
                                         handler="keyboard"),
}


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every case's outcomes, the cases run three children at a time."""
    build = pathlib.Path(_lintara.__file__).resolve().parents[1]
    command = [sys.executable, str(FUZZER), "--build", str(build), "--workers", "3",
               "--out", str(tmp_path_factory.mktemp("signals"))]
    runs = [(name, CASES[name]) for name in CASES for _ in range(RUNS)]
    runs += [(name, WRAPPED[name]) for name in WRAPPED for _ in range(RUNS)]
    runs += [(name, LATE[name]) for name in LATE]
    for _, fields in runs:
        command += ["--case", json.dumps(fields)]
    env = dict(os.environ, OMP_NUM_THREADS="1")
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=900)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert len(lines) == len(runs), done.stderr[-3000:]
    outcomes: dict = {}
    for (name, _), line in zip(runs, lines):
        outcomes.setdefault(name, []).append(line)
    return outcomes


@pytest.mark.parametrize("name", [*CASES, *WRAPPED, *LATE])
def test_signal_reaches_the_caller(outcomes, name):
    for outcome in outcomes[name]:
        assert outcome["outcome"] in ("raised", "completed"), outcome


def test_signals_landed_while_sequences_were_read(outcomes):
    """The wrapped cases show what they are for: most of their handlers ran
    inside the sequences' Python code (timing decides each one)."""
    runs = [outcome for name in WRAPPED for outcome in outcomes[name]]
    landed = sum(bool(outcome["out"].get("handler_in_reading")) for outcome in runs)
    assert landed * 2 >= len(runs), (landed, len(runs))
