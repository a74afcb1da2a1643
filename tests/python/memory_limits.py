"""One call that runs out of memory, in a process of its own (run by
test_out_of_memory.py):

    python -c "import memory_limits; memory_limits.main()" MODELS PACKAGE CASE

MODELS is a model directory written by lab_models.write_models, PACKAGE its
coreference encoder package and CASE a key of CASES. The process makes the
case's inputs and its reference results first, then limits its address
space (RLIMIT_AS) to what it uses plus the case's headroom, far less than
the call needs, and makes the call: either converting its arguments does
not fit (the C++ copy of a list or a str is larger than the Python object,
which refers to one item many times), or ATen's allocator fails inside the
computation (tensors much larger than the inputs). Then it lifts the limit
(the heap may keep the address space that the failed call took) and makes
a call of the same kind with inputs that fit. Prints one JSON object: the
error's class and message, whether the call after it gave the reference
result and, for a run over documents, whether the documents were left as
they were and usable (still under the limit), and whether a second run
over them gave the reference.

CASE may also be a key of LOADING: the coreference processor (its bundle
maps a tensor file and its transformer package, and loads the package) is
loaded alone and by a pipeline, each in a fork whose address space is
limited to what it uses plus each of LOADING_HEADROOMS; prints, for each,
what it gave (the error's class, message and notes, or "loaded")."""

import json
import re
import resource
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from _lintara import CorefProcessor, Document, Pipeline, XLMRobertaTokenizer
from child_cases import in_fork
from lab_models import open_lab, text, words
from test_model_bindings import EMPTY_CHARSMAP, XLMR_SCORES, XLMR_VOCABULARY

MB = 1 << 20


def address_space():
    """The process's address-space size (VmSize) in bytes."""
    with open("/proc/self/status") as status:
        return int(re.search(r"VmSize:\s+(\d+) kB", status.read()).group(1)) * 1024


@dataclass
class Case:
    """make(lab) -> (call, small): `call` does not fit within `headroom`
    bytes; `small()` is a call of the same kind that fits, whose result is
    the reference for the call after the failure. For a run over documents,
    make(lab) -> (call, the documents it is given)."""
    headroom: int
    make: Callable


def document_state(document):
    return [document.to_dict(), [(s.text, s.sentiment) for s in document.sentences]]


def pipeline_bulk_strs(lab):
    texts = ["a " * 500] * 500_000  # 500 MB of UTF-8 copies
    return (lambda: lab["pipeline"].bulk_process(texts),
            lambda: [d.to_conll() for d in lab["pipeline"].bulk_process([text(1)] * 2)])


def segment_many_strs(lab):
    many = ["ab" * 500] * 500_000
    return (lambda: lab["morphseg"].segment_many(many),
            lambda: lab["morphseg"].segment_many(words(2)))


def segment_str(lab):
    long = "ab" * 50_000_000  # 100 MB
    return lambda: lab["morphseg"].segment(long), lambda: lab["morphseg"].segment("abab")


def encode_ids_ints(lab):
    ids = [2] + [12] * 16_000_000 + [3]  # a vector of 128 MB
    return (lambda: lab["encoder"].encode_ids(ids),
            lambda: lab["encoder"].encode_ids([2, 12, 13, 3]))


def xlmr_floats(lab):
    scores = [0.5] * 16_000_000  # a vector of 64 MB

    def call():
        XLMRobertaTokenizer(XLMR_VOCABULARY, scores, EMPTY_CHARSMAP, 0)

    def small():
        tokenizer = XLMRobertaTokenizer(XLMR_VOCABULARY, XLMR_SCORES, EMPTY_CHARSMAP, 0)
        return tokenizer.encode(["the", "cat"]).input_ids
    return call, small


def charlm_long_word(lab):
    # The LM runs a million characters 65,536 positions at a time: about
    # 29 MB of states and working buffers, which do not fit in 20 MB.
    word = "ab" * 500_000
    return lambda: lab["charlm"].encode([word]), lambda: lab["charlm"].encode(["abab", "ba"])


def encoder_long_sequence(lab):
    ids = [2] + [12] * 1_000_000 + [3]  # hidden states of 32 MB, inside the package
    return (lambda: lab["encoder"].encode_ids(ids),
            lambda: lab["encoder"].encode_ids([2, 12, 13, 3]))


def long_sentence_documents(lab):
    """A sentence of 3,000 words, whose arc scores (36 MB) do not fit, beside
    a short one."""
    before = lab["prerequisites"]["depparse"]
    return [before("Ada wrote the first program."), before(" ".join(["word"] * 3000))]


def depparse_documents(lab):
    documents = long_sentence_documents(lab)
    depparse = lab["processors"]["depparse"]
    return lambda: depparse.bulk_process(documents), documents


CASES = {
    # Conversions of arguments.
    "Pipeline.bulk_process-strs": Case(64 * MB, pipeline_bulk_strs),
    "MorphSegPlan.segment_many-strs": Case(64 * MB, segment_many_strs),
    "MorphSegPlan.segment-str": Case(64 * MB, segment_str),
    "TransformerEncoder.encode_ids-ints": Case(64 * MB, encode_ids_ints),
    "XLMRobertaTokenizer-floats": Case(32 * MB, xlmr_floats),
    # ATen's allocator in computing calls.
    "CharLMPlan.encode-long-word": Case(20 * MB, charlm_long_word),
    "TransformerEncoder.encode_ids-long": Case(24 * MB, encoder_long_sequence),
    # A run over documents.
    "DepparseProcessor.bulk_process-documents": Case(16 * MB, depparse_documents),
}


LOADING_HEADROOMS = [0, MB, 4 * MB, 16 * MB]


def coref_loadings(models):
    bundle = Path(models) / "1.14.0" / "en" / "coref"
    loads = {"processor": lambda: CorefProcessor(bundle),
             "pipeline": lambda: Pipeline("en", "tokenize,coref", model_dir=models)}

    def limited(headroom, load):
        limit = address_space() + headroom
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        try:
            load()
        except MemoryError as error:
            return ["MemoryError", str(error), getattr(error, "__notes__", None)]
        except BaseException as error:  # noqa: BLE001 - reported, then judged by the test
            return [type(error).__name__, str(error)[:400], None]
        return ["loaded", "", None]

    return {"outcomes": [[name, headroom >> 20, *in_fork(lambda: limited(headroom, load))]
                         for name, load in loads.items() for headroom in LOADING_HEADROOMS],
            "bundle": str(bundle)}


LOADING = {"CorefProcessor-loading": coref_loadings}


def outcome(call):
    try:
        call()
    except Exception as error:
        return {"error": type(error).__name__, "message": str(error)[:400]}
    return {"error": None, "message": ""}


def documents_usable(documents):
    """Every read and write of a document works (none is left in use)."""
    for document in documents:
        word = document.sentences[-1].words[0]
        lemma = word.lemma
        word.lemma = "x"
        word.lemma = lemma
        document.to_conll()
        Document.from_dict(document.to_dict(), document.text)
    return True


def main():
    models, package, name = sys.argv[1:]
    if name in LOADING:
        print(json.dumps(LOADING[name](models)))
        return
    case = CASES[name]
    lab = open_lab(models, package)
    report = {}
    if name.endswith("-documents"):
        call, documents = case.make(lab)
        reference = long_sentence_documents(lab)
        lab["processors"]["depparse"].bulk_process(reference)
        states = [document_state(d) for d in documents]
        limit = address_space() + case.headroom
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        report.update(outcome(call))
        report["unchanged"] = [document_state(d) for d in documents] == states
        report["usable"] = documents_usable(documents)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        call()
        report["rerun_as_reference"] = (
            [document_state(d) for d in documents] == [document_state(d) for d in reference])
    else:
        call, small = case.make(lab)
        expected = small()
        limit = address_space() + case.headroom
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        report.update(outcome(call))
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        report["small_call_after"] = small() == expected
    print(json.dumps(report))
