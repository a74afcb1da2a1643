"""One long call interrupted by SIGINT, in a process of its own (run by
test_interrupts.py):

    python -c "import interrupted_runs; interrupted_runs.main()" MODELS PACKAGE CASE

MODELS is a model directory written by lab_models.write_models, PACKAGE its
coreference encoder package and CASE a key of CASES. The call runs once to
the end (its result is the reference), then on fresh inputs with SIGINT sent
after SIGNAL_AFTER seconds from another thread, then once more to the end on
the same objects. Prints one JSON object: the uninterrupted seconds (and CPU
seconds), the signal's record (signal_record) and how long KeyboardInterrupt
took to come in after the signal, in wall time and in the calling thread's
CPU time (None when it did not come), whether the inputs were
left as the case's failure rule says and whether the run after the
interruption gave the reference. The time limit of run_cases bounds the
three calls: the objects and inputs are made, and the results and documents
compared, off its clock (child_clock); the inputs of a case can take longer
to make than its call.

Each case's size makes the uninterrupted call take one to a few seconds on
a quiet machine, most of them in the library (not in converting arguments
and results, which hold the interpreter lock), and its memory stay within a
gigabyte or two."""

import hashlib
import itertools
import json
import signal
import sys
import time

from _lintara import CorefPrediction, Document, TransformerEncoder, WordPieceEncoding
from child_clock import clock
from fixtures.transformer_packages import SMALL_VOCABULARY
from lab_models import TOKENIZERS, open_lab, text, words
from signal_record import SignalRecord, cpu_latency, latency

SIGNAL_AFTER = 0.5


def document_state(document):
    """Everything a run may write into a document."""
    return [document.lang, document.to_dict(),
            [(s.sentiment, str(s.constituency)) for s in document.sentences], repr(document.coref)]


RECORD_FIELDS = {WordPieceEncoding: ("input_ids", "attention_mask", "word_ids"),
                 CorefPrediction: ("word_clusters", "span_clusters", "zero_words")}


def feed(hasher, value):
    """Feeds a result or a document to `hasher` as plain values, a part at a
    time (results run to millions of items)."""
    if isinstance(value, Document):
        hasher.update(repr(document_state(value)).encode())
    elif type(value) in RECORD_FIELDS:
        for field in RECORD_FIELDS[type(value)]:
            feed(hasher, getattr(value, field))
    elif isinstance(value, list) and value and isinstance(value[0], (list, Document)):
        for item in value:
            feed(hasher, item)
    elif isinstance(value, list):
        for start in range(0, len(value), 65536):
            hasher.update(repr(value[start:start + 65536]).encode())
    else:
        hasher.update(repr(value).encode())


def digest(value):
    """A short stand-in for a result or a document, equal when they are."""
    hasher = hashlib.sha256()
    feed(hasher, value)
    return hasher.hexdigest()


class Run:
    """function(*inputs) with inputs made beforehand by make_inputs();
    `documents(inputs)` are the documents passed in."""

    def __init__(self, function, make_inputs, documents=lambda inputs: []):
        self.function, self.make_inputs, self.documents = function, make_inputs, documents
        self.inputs = make_inputs()

    def call(self):
        return self.function(*self.inputs)

    def again(self):
        """The same call on fresh inputs."""
        return Run(self.function, self.make_inputs, self.documents)

    def states(self):
        return [digest(d) for d in self.documents(self.inputs)]


def texts(count):
    """`count` texts of eight sentences each, no two alike."""
    return [text(4, first=4 * i) for i in range(count)]


def documents_for(lab, name, count):
    """Documents of texts(count) with what processor `name` needs before it."""
    before = lab["prerequisites"][name]
    return before.bulk_process(texts(count)) if before else [Document(t) for t in texts(count)]


def bulk_run(name, count):
    """Processor `name`'s bulk run over `count` documents."""
    return lambda lab: Run(lab["processors"][name].bulk_process,
                           lambda: (documents_for(lab, name, count),), lambda inputs: inputs[0])


def long_words(count, piece):
    """`count` words of `piece` ten times over, each with a number in front:
    much work in the library for a result of one item (a row, a subword, a
    morpheme) per word, whose conversion holds the interpreter lock."""
    return [f"{i}{piece * 10}" for i in range(count)]


def encode_run(tokenizer, piece, count):
    """A tokenizer's encode of long_words(count, piece); a tokenizer of its
    own for every run, so that no run finds another's words in its cache."""
    return lambda lab: Run(TOKENIZERS[tokenizer]().encode, lambda: (long_words(count, piece),))


def long_word_encoder(lab):
    """The lab's transformer encoder taking words of up to 100000 characters:
    a word of many subwords runs through many windows and gives one row."""
    return TransformerEncoder(lab["encoder"].model_path, SMALL_VOCABULARY,
                              max_input_characters_per_word=100000)


def coref_inputs(count):
    return words(count), [i // 7 for i in range(len(words(count)))]


def long_sentence_run(name, count):
    """Processor `name`'s run over one document of one sentence of `count`
    words: work that grows faster than the sentence (a parser's scores and
    tree), in one piece."""
    def make(lab):
        before = lab["prerequisites"][name]
        return Run(lab["processors"][name].process,
                   lambda: (before(" ".join(f"Word{i}" for i in range(count))),),
                   lambda inputs: [inputs[0]])
    return make


def repeated_words(count, piece, distinct):
    """`count` words of `piece`, each with one of `distinct` numbers in
    front: the network sees `distinct` words, the normalisation every one.
    The list repeats `distinct` str objects, whose UTF-8 form is made once,
    so that converting the argument takes little of the call."""
    different = [f"{i}{piece}" for i in range(distinct)]
    return [different[i % distinct] for i in range(count)]


def dictionary_lemma_run(count, repeats):
    """The dictionary lemmatiser's bulk run over `count` tokenized
    documents, the list `repeats` times over (so that a long run is quick to
    make); the result and the documents watched are the `count` distinct
    ones."""
    def make(lab):
        def make_inputs():
            tokenize = lab["processors"]["tokenize"]
            return (tokenize.bulk_process([Document(t) for t in texts(count)]) * repeats,)
        lemma = lab["lemma_dictionary"]
        return Run(lambda documents: lemma.bulk_process(documents)[:count], make_inputs,
                   lambda inputs: inputs[0][:count])
    return make


# How the failure rule leaves the documents passed in:
# "unchanged": the run writes only once every document is done;
# "in order": documents run one after another, the first ones are as an
#   uninterrupted run leaves them, the rest unchanged;
# "earlier processors": a pipeline run whose processors before the tokenizer
#   write into the documents passed in (language identification), each
#   document unchanged or as an uninterrupted run leaves it;
# None: no document is passed in.
CASES = {
    "Pipeline.__call__ texts": (None, lambda lab: Run(lab["pipeline"], lambda: (texts(300),))),
    "Pipeline.bulk_process documents": ("earlier processors", lambda lab: Run(
        lab["pipeline"].bulk_process, lambda: ([Document(t) for t in texts(300)],),
        lambda inputs: inputs[0])),
    # One long document through batched stages.
    "Pipeline.__call__ one long text": (None, lambda lab: Run(
        lab["prerequisites"]["depparse"], lambda: (text(10000),))),
    "pos.bulk_process": ("unchanged", bulk_run("pos", 10000)),
    "lemma.bulk_process": ("unchanged", bulk_run("lemma", 5500)),
    "dictionary lemma.bulk_process": ("unchanged", dictionary_lemma_run(1500, 100)),
    "depparse.bulk_process": ("unchanged", bulk_run("depparse", 3000)),
    # One sentence: its scoring and tree decoding take seconds.
    "depparse.process one long sentence": ("unchanged", long_sentence_run("depparse", 5000)),
    "morphseg.bulk_process": ("unchanged", bulk_run("morphseg", 4500)),
    "langid.bulk_process": ("unchanged", bulk_run("langid", 18000)),
    # The tokenizer builds new documents and leaves those passed in alone.
    "tokenize.bulk_process": (None, bulk_run("tokenize", 9000)),
    "ner.bulk_process": ("in order", bulk_run("ner", 15000)),
    "constituency.bulk_process": ("in order", bulk_run("constituency", 800)),
    "coref.bulk_process": ("in order", bulk_run("coref", 1750)),
    "CharLMPlan.encode": (None, lambda lab: Run(lab["charlm"].encode,
                                                 lambda: (long_words(80000, "abcdefghij"),))),
    "CorefPlan.resolve": (None, lambda lab: Run(lab["coref"].resolve, lambda: coref_inputs(3500))),
    "MorphSegPlan.segment_many": (None, lambda lab: Run(lab["morphseg"].segment_many,
                                                         lambda: (long_words(5000, "abcdefghij"),))),
    # Long words, few of them distinct: mostly the normalisation of every word.
    "MorphSegPlan.segment_many repeated words": (None, lambda lab: Run(
        lab["morphseg"].segment_many, lambda: (repeated_words(150000, "ΑΒΓΔΕΖΗΘΙΚ" * 80, 100),))),
    # One word: a recurrence and a classifier over all of its characters.
    "MorphSegPlan.segment one long word": (None, lambda lab: Run(
        lab["morphseg"].segment, lambda: ("abcdefghij" * 60000,))),
    "WordPieceTokenizer.encode": (None, encode_run("wordpiece", "qqqqqqqqq", 1500000)),
    "ByteBPETokenizer.encode": (None, encode_run("bpe", "the", 700000)),
    "XLMRobertaTokenizer.encode": (None, encode_run("unigram", "cat", 500000)),
    "TransformerEncoder.encode": (None, lambda lab: Run(long_word_encoder(lab).encode,
                                                         lambda: (["un" + "believ" * 1600] * 16000,))),
}


def interrupted(run):
    """Runs `run` with SIGINT sent after SIGNAL_AFTER seconds from another
    thread; the signal's record (signal_record: phases "calling" and, once
    the call has returned, "after the work")."""
    record = SignalRecord(signal.SIGINT)
    record.phase("calling")
    try:
        record.kill_from_thread(SIGNAL_AFTER)
        run.call()
        record.wait_after()
    except KeyboardInterrupt:
        record.caught()
    record.finish()
    return record.report()


def on_the_clock(call):
    """call(), on the clock of the time limit."""
    clock("on")
    try:
        return call()
    finally:
        clock("off")


def measure(rule, run):
    """Runs the three calls of `run` (see the module's description); the
    uninterrupted seconds are the last call's, which like the interrupted one
    finds the process warmed up by the first. Called off the clock."""
    reference = digest(on_the_clock(run.call))
    written = run.states()

    run = run.again()
    before = run.states()
    record = on_the_clock(lambda: interrupted(run))
    after = run.states()
    done = sum(1 for _ in itertools.takewhile(lambda pair: pair[0] == pair[1], zip(after, written)))
    inputs_as_rule = {
        None: True,
        "unchanged": after == before,
        "in order": after[done:] == before[done:],
        "earlier processors": all(a in (b, w) for a, b, w in zip(after, before, written)),
    }[rule]
    run = run.again()
    start, cpu = time.monotonic(), time.thread_time()
    result = on_the_clock(run.call)
    seconds, cpu = time.monotonic() - start, time.thread_time() - cpu
    same_result_after = digest(result) == reference
    return {"signal": record, "latency": latency(record), "cpu_latency": cpu_latency(record),
            "inputs_as_rule": inputs_as_rule, "documents": len(after), "documents_done": done,
            "run_writes": written != before, "same_result_after": same_result_after,
            "seconds": seconds, "cpu": cpu}


def main():
    import torch
    torch.set_num_threads(1)
    models, package, case = sys.argv[1:4]
    clock("off")
    rule, make = CASES[case]
    print(json.dumps(measure(rule, make(open_lab(models, package)))))
