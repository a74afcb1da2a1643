import collections.abc
import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

import _lintara
from _lintara import Document, Pipeline, Processor, ProcessorNotImplementedError
from fixtures.bundle_writer import write_bundle, write_index
from fixtures.lemma_seq2seq_bundles import scripted_model
from fixtures.pipeline_bundles import ud_documents, write_lemmatiser, write_tokenizer
from sample_docs import build, sample_document

KINDS = ["langid", "tokenize", "mwt", "pos", "lemma", "depparse", "ner", "sentiment",
         "constituency", "coref", "morphseg"]

PROCESSOR_CLASSES = {
    "langid": _lintara.LangIDProcessor,
    "tokenize": _lintara.TokenizeProcessor,
    "mwt": _lintara.MWTProcessor,
    "pos": _lintara.POSProcessor,
    "lemma": _lintara.LemmaProcessor,
    "depparse": _lintara.DepparseProcessor,
    "ner": _lintara.NERProcessor,
    "sentiment": _lintara.SentimentProcessor,
    "constituency": _lintara.ConstituencyProcessor,
    "coref": _lintara.CorefProcessor,
    "morphseg": _lintara.MorphSegProcessor,
}


def names(pipeline):
    return [p.name for p in pipeline.processors]


def conll(documents):
    return [d.to_conll() for d in documents]


# --- construction ------------------------------------------------------------

@pytest.mark.parametrize("processors, expected", [
    (" tokenize , pos,, lemma ,", ["tokenize", "pos", "lemma"]),
    ("\ttokenize\r\n,\vpos\f", ["tokenize", "pos"]),
    ("", []),
    (" , ", []),
    (None, []),
    ([], []),
    (("tokenize", "mwt"), ["tokenize", "mwt"]),
    (["tokenize", "ner"], ["tokenize", "ner"]),
])
def test_processor_list(processors, expected):
    pipeline = Pipeline("en", processors)
    assert names(pipeline) == expected
    assert repr(pipeline) == f"<Pipeline lang=en processors={len(expected)}>"


PROCESSORS_TYPE = "processors must be None, a string or a sequence of strings"


@pytest.mark.parametrize("processors, error, message", [
    # Only the six ASCII white-space bytes are trimmed, and a newline inside
    # an item does not separate it.
    ("tokenize\u00a0", ValueError, "unknown processor: 'tokenize\u00a0'"),
    ("tokenize\npos", ValueError, "unknown processor: 'tokenize\npos'"),
    ("tokenize, Pos", ValueError, "unknown processor: 'Pos'"),
    ("tokenize,pos,tokenize", ValueError,
     "a processor may only appear once in a pipeline: 'tokenize'"),
    ("pos", _lintara.ProcessorRequirementsError,
     "processor 'pos' is missing requirements: tokenize"),
    ("tokenize,depparse", _lintara.ProcessorRequirementsError,
     "processor 'depparse' is missing requirements: pos, lemma"),
    (["tokenize", 1], TypeError, PROCESSORS_TYPE),
    (5, TypeError, PROCESSORS_TYPE),
    (b"tokenize", TypeError, PROCESSORS_TYPE),
])
def test_processor_list_errors(processors, error, message):
    with pytest.raises(error) as caught:
        Pipeline("en", processors)
    if message is not None:
        assert str(caught.value) == message


class Packages(collections.abc.Mapping):
    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class BrokenItems(Packages):
    def items(self):
        raise KeyError("no items")


class OddItems(Packages):
    def items(self):
        return [("pos",)]


def test_package_argument():
    plain = Pipeline("en", "tokenize,pos", "gsd")
    assert plain.package == "gsd"

    given = {"pos": "gsd"}
    mapped = Pipeline("en", "tokenize,pos", given)
    package = mapped.package
    assert type(package) is dict and package == given
    package["tokenize"] = "other"
    assert mapped.package == given

    # Keys come back in sorted order, whatever order they were given in.
    ordered = Pipeline("en", "tokenize,pos,lemma", {"pos": "b", "lemma": "a"})
    assert list(ordered.package) == ["lemma", "pos"]
    assert Pipeline("en", "tokenize,pos", Packages({"pos": "x"})).package == {"pos": "x"}
    assert Pipeline("en", "tokenize", {}).package == {}


STRING_OR_MAPPING = "package must be a string or mapping from processor names to package names"
MAPPING_STRINGS = "package mapping processor names and package names must be strings"


@pytest.mark.parametrize("package, error, message", [
    (["pos"], TypeError, STRING_OR_MAPPING),
    (None, TypeError, STRING_OR_MAPPING),
    (b"default", TypeError, STRING_OR_MAPPING),
    ({1: "gsd"}, TypeError, MAPPING_STRINGS),
    ({"pos": None}, TypeError, MAPPING_STRINGS),
    ({"pos": "\udc80"}, TypeError, MAPPING_STRINGS),
    # What the mapping's own items() raises reaches the caller as itself.
    (BrokenItems({"pos": "x"}), KeyError, "'no items'"),
    (OddItems({"pos": "x"}), TypeError, MAPPING_STRINGS),
    ("", ValueError, "a pipeline package cannot be empty"),
    ({"ner": "conll"}, ValueError, "package was specified for unrequested processor: 'ner'"),
    ({"pos": ""}, ValueError, "package for processor 'pos' cannot be empty"),
])
def test_package_errors(package, error, message):
    with pytest.raises(error) as caught:
        Pipeline("en", "tokenize,pos", package)
    assert str(caught.value) == message


def test_processors_are_converted_before_the_package():
    with pytest.raises(TypeError, match=f"^{PROCESSORS_TYPE}$"):
        Pipeline("en", 5, None)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(lang=""), ValueError, "a pipeline language is required"),
    (dict(lang="en", resources_version=""), ValueError,
     "a pipeline resources version cannot be empty"),
    (dict(lang=b"en"), TypeError, None),
    (dict(lang="en", verify_model_checksums=1), TypeError, None),
    (dict(lang="en", model_dir=3), TypeError, None),
    (dict(lang="en", langid_lang_subset="en"), TypeError, None),
    (dict(lang="en", processors=None, unknown=1), TypeError, None),
    (dict(), TypeError, None),
])
def test_constructor_argument_errors(kwargs, error, message):
    with pytest.raises(error) as caught:
        Pipeline(**kwargs)
    if message is not None:
        assert str(caught.value) == message


def test_default_pipeline_properties(tmp_path):
    pipeline = Pipeline("en")
    assert names(pipeline) == ["tokenize", "mwt", "pos", "lemma", "depparse"]
    assert repr(pipeline) == "<Pipeline lang=en processors=5>"
    assert (pipeline.lang, pipeline.package, pipeline.resources_version) == (
        "en", "default", "1.14.0")
    assert pipeline.model_dir is None
    # A model directory comes back as a pathlib.Path, from any path form.
    for given in (tmp_path, str(tmp_path), os.fsencode(tmp_path)):
        empty = Pipeline("fr", None, model_dir=given, resources_version="2.0")
        assert isinstance(empty.model_dir, pathlib.Path)
        assert empty.model_dir == tmp_path
        assert empty.resources_version == "2.0"


def test_missing_model_index_is_a_bundle_error(tmp_path):
    with pytest.raises(_lintara.ModelBundleError):
        Pipeline("en", "tokenize", model_dir=tmp_path)


def _entry_path(path):
    """An index whose tokenizer lies at `path`, beside a link "loop" to itself."""
    def write(root):
        en = root / "1.14.0" / "en"
        write_index(root, "1.14.0", "en", [("tokenize", "default", path)])
        (en / "loop").symlink_to("loop")
        return root
    return write


def _looping_index(root):
    en = root / "1.14.0" / "en"
    en.mkdir(parents=True)
    (en / "index.json").symlink_to("index.json")
    return root


def _looping_model_dir(root):
    (root / "loop").symlink_to("loop")
    return root / "loop"


# Every filesystem failure on the way to a bundle is a ModelBundleError that
# names the path and the system's reason, never a bare RuntimeError of the
# filesystem library; nothing at the index's path has no reason to give.
@pytest.mark.parametrize("make, message", [
    (_entry_path("x" * 300), "cannot open model bundle: {en}/" + "x" * 300 + ": File name too long"),
    (_entry_path("loop"), "cannot open model bundle: {en}/loop: Too many levels of symbolic links"),
    (_looping_index, "cannot open JSON file: {en}/index.json: Too many levels of symbolic links"),
    (_looping_model_dir, "cannot open JSON file: {en}/index.json: Too many levels of symbolic links"),
    (lambda root: root / ("m" * 300), "cannot open JSON file: {en}/index.json: File name too long"),
    (lambda root: root / "absent", "cannot open JSON file: {en}/index.json"),
], ids=["name_too_long", "bundle_loop", "index_loop", "model_dir_loop", "model_dir_too_long",
        "model_dir_absent"])
def test_unreachable_model_paths_are_bundle_errors(tmp_path, make, message):
    model_dir = make(tmp_path)
    with pytest.raises(_lintara.ModelBundleError) as error:
        Pipeline("en", "tokenize", model_dir=model_dir)
    assert str(error.value) == message.format(en=model_dir / "1.14.0" / "en")


def test_an_empty_model_directory_is_a_bundle_error():
    with pytest.raises(_lintara.ModelBundleError, match="^model directory path is empty$"):
        Pipeline("en", "tokenize", model_dir="")


# --- runs without processors and on unloaded processors ----------------------

def test_run_overloads_without_processors():
    pipeline = Pipeline("en", None)
    document = pipeline("a b")
    assert isinstance(document, Document)
    assert document.text == "a b" and len(document.sentences) == 0
    for run in (pipeline, pipeline.process):
        assert run([]) == [] and run(()) == []
        texts = run(("one", "two"))
        assert [d.text for d in texts] == ["one", "two"]
        given = [Document("x"), sample_document()]
        returned = run(given)
        assert len(returned) == 2
        assert all(r == g and r is not g for r, g in zip(returned, given))
        single = run(given[1])
        assert single == given[1] and single is not given[1]
        for bad in (5, b"text", None, [Document("x"), "y"], ["x", None]):
            with pytest.raises(TypeError):
                run(bad)
    for bulk in (pipeline.bulk_process, pipeline.process_many):
        assert bulk([]) == []
        assert [d.text for d in bulk(["a", "b"])] == ["a", "b"]
        doc = Document("z")
        assert bulk((doc,))[0] == doc
        # A str is not a sequence of texts here.
        for bad in ("ab", Document("x")):
            with pytest.raises(TypeError):
                bulk(bad)


def test_unloaded_pipeline_names_the_first_processor():
    pipeline = Pipeline("en")
    for call in (lambda: pipeline("a b"), lambda: pipeline.bulk_process(["a"]),
                 lambda: pipeline(Document("a"))):
        with pytest.raises(ProcessorNotImplementedError) as caught:
            call()
        assert str(caught.value) == (
            "the 'tokenize' processor is registered but native inference is not implemented")
    # Nothing to run means nothing to refuse.
    assert pipeline([]) == []


def test_processors_are_the_pipelines_own_objects():
    pipeline = Pipeline("en", ",".join(KINDS[1:]))
    processors = pipeline.processors
    assert [type(p) for p in processors] == [PROCESSOR_CLASSES[k] for k in KINDS[1:]]
    assert all(isinstance(p, Processor) for p in processors)
    again = pipeline.processors
    assert processors is not again
    assert all(a is b for a, b in zip(processors, again))
    del pipeline
    assert processors[0].name == "tokenize"
    with pytest.raises(ProcessorNotImplementedError):
        processors[0](Document("x"))


NO_BUNDLE = "the '{}' processor has no loaded model bundle"
DIRECT_CALLS = [
    ("langid", lambda p: p.identify("text")),
    ("langid", lambda p: p.identify_many(["text"])),
    ("tokenize", lambda p: p.predict_labels("text")),
    ("mwt", lambda p: p.expand("du")),
    ("lemma", lambda p: p.lemmatize("dogs")),
    ("lemma", lambda p: p.lemmatize(word="dogs", pos="NOUN")),
    ("ner", lambda p: p.tag(["a", "b"])),
    ("sentiment", lambda p: p.classify(tokens=["a"])),
    ("sentiment", lambda p: p.classify_many([["a"], []], batch_size=0)),
    ("constituency", lambda p: p.uses_xpos),
    ("constituency", lambda p: p.parse(["a"], ["DT"])),
    ("constituency", lambda p: p.parse_many(sentences=[["a"]], tags=[["DT"]])),
    ("coref", lambda p: p.predicts_singletons),
    ("coref", lambda p: p.predicts_zero_anaphora),
    ("morphseg", lambda p: p.segment("dogs")),
    ("morphseg", lambda p: p.segment_many(["dogs"])),
]


@pytest.mark.parametrize("kind, call", DIRECT_CALLS)
def test_unloaded_direct_calls(kind, call):
    with pytest.raises(ProcessorNotImplementedError) as caught:
        call(PROCESSOR_CLASSES[kind]())
    assert str(caught.value) == NO_BUNDLE.format(kind)


@pytest.mark.parametrize("kind, call", [
    ("ner", lambda p: p.tag("a b")),
    ("sentiment", lambda p: p.classify("a b")),
    ("sentiment", lambda p: p.classify_many(["a b"])),
    ("sentiment", lambda p: p.classify_many([["a"]], batch_size=-1)),
    ("constituency", lambda p: p.parse_many(["a"], [["DT"]])),
    ("constituency", lambda p: p.parse(["a"], "DT")),
    ("morphseg", lambda p: p.segment_many("dogs")),
    ("langid", lambda p: p.identify(b"text")),
    ("tokenize", lambda p: p.predict_labels(text="x")),
    ("mwt", lambda p: p.expand(None)),
    ("lemma", lambda p: p.lemmatize("dogs", 1)),
])
def test_direct_call_argument_errors(kind, call):
    with pytest.raises(TypeError):
        call(PROCESSOR_CLASSES[kind]())


def test_unloaded_processors_match_the_table():
    specs = _lintara.processor_specs()
    for kind, cls in PROCESSOR_CLASSES.items():
        processor = cls()
        assert isinstance(processor, Processor)
        assert processor.name == kind
        assert processor.implemented is False
        assert processor.bundle_path is None
        assert repr(processor) == f"<{kind} processor implemented=False>"
        assert (processor.requires, processor.provides, processor.module) == (
            specs[kind]["requires"], specs[kind]["provides"], specs[kind]["module"])
        assert processor.bulk_process([]) == []
        message = f"the '{kind}' processor is registered but native inference is not implemented"
        for run in (processor.process, processor,
                    lambda d: processor.bulk_process([d])):
            with pytest.raises(ProcessorNotImplementedError) as caught:
                run(sample_document())
            assert str(caught.value) == message
        with pytest.raises(TypeError):
            processor.process("text")
    assert _lintara.LangIDProcessor().lang_subset == []
    with pytest.raises(TypeError):
        Processor()


def test_processor_specs():
    specs = _lintara.processor_specs()
    assert list(specs) == KINDS
    assert specs["tokenize"] == {"requires": [], "provides": ["tokenize"], "module": "ud",
                                 "implemented": True}
    assert specs["depparse"]["requires"] == ["tokenize", "pos", "lemma"]
    assert specs["coref"]["module"] == "coref"
    for kind, entry in specs.items():
        assert list(entry) == ["requires", "provides", "module", "implemented"]
        assert entry["provides"] == [kind]
    # "implemented" says what this build can load and run.
    assert {kind for kind, entry in specs.items() if entry["implemented"]} == set(KINDS)
    assert all(isinstance(entry["implemented"], bool) for entry in specs.values())
    assert specs is not _lintara.processor_specs()
    assert _lintara.native_version() == _lintara.__version__ == "0.1.0"


def test_registration_order_of_values_processors_and_pipeline():
    names = list(vars(_lintara))
    values = ["CorefMention", "CorefChain", "CorefAttachment", "ConstituencyTree"]
    start = names.index("CorefMention")
    assert names[start:start + 5] == values + ["Document"]
    classes = ["Processor"] + [cls.__name__ for cls in PROCESSOR_CLASSES.values()]
    start = names.index("TreeSequence") + 1
    assert names[start:] == classes + ["Pipeline", "processor_specs", "native_version"]
    assert all(cls.__bases__ == (Processor,) for cls in PROCESSOR_CLASSES.values())


# --- loaded models -----------------------------------------------------------

def write_scripted(directory, processor, assets, script):
    """An MWT or lemma bundle whose seq2seq model always answers one text."""
    config, vocab, tensors = scripted_model(**script)
    config.update(assets.pop("config", {}))
    write_bundle(directory, processor, dict(assets, config=config, vocab=vocab), tensors)


@pytest.fixture(scope="module")
def models(tmp_path_factory, single_thread):
    root = tmp_path_factory.mktemp("models")
    en = root / "1.14.0" / "en"
    write_tokenizer(en / "tokenize", seed=3, mwt_bias=2.0)
    write_scripted(en / "mwt", "mwt",
                   {"config": {"dict_only": False, "ensemble_dict": True},
                    "expansion_dict": {"the": "th e"}},
                   {"units": "ab ", "output": ["a", " ", "b"]})
    write_scripted(en / "lemma", "lemma",
                   {"config": {"ensemble_dict": True},
                    "pos_dict": {"*": {"a": "A", "th": "TH"}}},
                   {"units": "xyz", "output": ["x", "y", "z"]})
    write_index(root, "1.14.0", "en", [("tokenize", "default", "tokenize"),
                                       ("mwt", "default", "mwt"),
                                       ("lemma", "default", "lemma")])
    return root


@pytest.mark.parametrize("file", ["manifest.json", "assets.json", "tensors.bin"])
def test_a_fifo_in_a_bundle_is_refused_without_blocking(tmp_path, file):
    # Construction holds the interpreter lock, so a blocked open would freeze
    # the whole interpreter: run it in a child process with a time limit.
    bundle = tmp_path / "tokenize"
    write_tokenizer(bundle, seed=1)
    (bundle / file).unlink()
    os.mkfifo(bundle / file)
    code = ("import sys, _lintara\n"
            "try:\n"
            "    _lintara.TokenizeProcessor(sys.argv[1])\n"
            "except _lintara.ModelBundleError as error:\n"
            "    print(error)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code, str(bundle)], capture_output=True,
                            text=True, timeout=60, env=env)
    where = {"manifest.json": "manifest.json", "assets.json": "manifest.assets.path",
             "tensors.bin": "manifest.tensor_file.path"}[file]
    assert result.stdout == f"bundle file must be a regular file at {where}\n", result.stderr


def _pos_with_label(root, label):
    """A POS bundle with one more UPOS label, `label` (bytes)."""
    from fixtures.pos_bundles import UPOS, PosShape, pos_model, write_pos
    assets, tensors, _ = pos_model(PosShape(upos=(*UPOS, "LABEL")), seed=2)
    text = json.dumps(assets, ensure_ascii=False).encode().replace(b'"LABEL"', b'"' + label + b'"')
    write_pos(root / "pos", text, tensors)
    return root / "pos" / "assets.json", lambda: _lintara.POSProcessor(root / "pos", True)


def _lemma_with_value(root, lemma):
    """A dictionary lemmatiser whose one lemma is `lemma` (bytes)."""
    write_bundle(root / "lemma", "lemma",
                 b'{"config": {"dict_only": true}, "pos_dict": {"*": {"abe": "' + lemma + b'"}}}')
    return root / "lemma" / "assets.json", lambda: _lintara.LemmaProcessor(root / "lemma", True)


def _index_with_package(root, package):
    """A model directory whose index names its tokenizer's package `package`
    (bytes)."""
    write_tokenizer(root / "1.14.0" / "en" / "tokenize", seed=1)
    index = write_index(root, "1.14.0", "en", [("tokenize", "PACKAGE", "tokenize")]) / "index.json"
    index.write_bytes(index.read_bytes().replace(b"PACKAGE", package))
    return index, lambda: Pipeline("en", "tokenize", model_dir=root, verify_model_checksums=True)


# A model whose JSON holds bytes that are not UTF-8 (a POS label, a lemma, an
# index entry) is corrupt: with its digests rewritten and verified it is still
# refused when it is read, with the file and the offset, instead of loading
# and failing at every later read of what it put into a document.
@pytest.mark.parametrize("write, good, bad", [
    (_pos_with_label, "\u4e00".encode(), b"\xe4\xb8"),
    (_lemma_with_value, "b\u00ffe".encode(), b"b\xffe"),
    (_index_with_package, "\u20ac".encode(), b"\xe2\x82"),
], ids=["pos_label", "lemma", "index_package"])
def test_json_that_is_not_utf8_is_refused_at_load(tmp_path, write, good, bad):
    _, load = write(tmp_path / "good", good)
    load()
    file, load = write(tmp_path / "bad", bad)
    offset = file.read_bytes().index(bad) + bad.startswith(b"b")
    with pytest.raises(_lintara.ModelBundleError) as error:
        load()
    assert str(error.value) == f"JSON file is not valid UTF-8 at byte {offset}: {file}"


TEXTS = [
    "The cat sat on the mat. It was happy!",
    "Another text, with commas; and more words here.",
    "x",
    "",
]


def test_loaded_processor(models):
    path = models / "1.14.0" / "en" / "tokenize"
    for given in (path, str(path), os.fsencode(path)):
        processor = _lintara.TokenizeProcessor(given)
        assert processor.implemented is True
        assert repr(processor) == "<tokenize processor implemented=True>"
        assert isinstance(processor.bundle_path, pathlib.Path)
        assert processor.bundle_path == path
    labels = processor.predict_labels("Hello there.")
    assert len(labels) == len("Hello there.")
    assert all(type(label) is int for label in labels)
    verified = _lintara.TokenizeProcessor(model_path=path, verify_checksums=True)
    assert verified.predict_labels("Hello there.") == labels
    # The tokenizer builds a new document and leaves the given one alone.
    given = Document("Hello there.")
    made = processor(given)
    assert not (made == given)
    assert len(given.sentences) == 0 and len(made.sentences) > 0
    with pytest.raises(_lintara.ModelBundleError):
        _lintara.TokenizeProcessor(models / "missing")
    with pytest.raises(TypeError):
        _lintara.TokenizeProcessor(path, 1)


def test_document_processed_in_place(models):
    lemma = _lintara.LemmaProcessor(models / "1.14.0" / "en" / "lemma")
    assert lemma.lemmatize("a") == "A"
    assert lemma.lemmatize("dogs", pos=None) == "xyz"
    doc = build("a b", [dict(tokens=[("a", None, {}), ("b", None, {})])])
    result = lemma.process(doc)
    assert result == doc and result is not doc
    assert [w.lemma for w in doc.sentences[0].words] == ["A", "xyz"]


def test_tokenize_mwt_lemma_end_to_end(models):
    pipeline = Pipeline("en", "tokenize,mwt,lemma", model_dir=models)
    assert [type(p) for p in pipeline.processors] == [
        _lintara.TokenizeProcessor, _lintara.MWTProcessor, _lintara.LemmaProcessor]
    assert all(p.implemented for p in pipeline.processors)
    assert pipeline.processors[2].bundle_path == models / "1.14.0" / "en" / "lemma"
    one_by_one = [pipeline(text) for text in TEXTS]
    expanded = 0
    for document in one_by_one:
        for sentence in document.sentences:
            for position, word in enumerate(sentence.words, start=1):
                assert word.id == position
                assert word.lemma == {"a": "A", "th": "TH"}.get(word.text, "xyz")
            expanded += sum(len(token.words) > 1 for token in sentence.tokens)
    assert expanded > 0
    assert one_by_one[0].num_words > 0 and one_by_one[3].num_words == 0
    assert conll(pipeline.bulk_process(TEXTS)) == conll(one_by_one)
    assert conll(pipeline.process_many([Document(t) for t in TEXTS])) == conll(one_by_one)
    assert "\t" in one_by_one[0].to_conll()


def lemmas(documents):
    return [[w.lemma for s in d.sentences for w in s.words] for d in documents]


def test_one_document_lemmatises_as_a_bulk_of_one(tmp_path, single_thread):
    """A document's dictionary misses are decoded in one batch, as in bulk:
    the same lemmas, with a random model deciding many of them."""
    en = tmp_path / "1.14.0" / "en"
    write_tokenizer(en / "tokenize", seed=5, hidden=16, emb=8)
    write_lemmatiser(en / "lemma", seed=6)
    write_index(tmp_path, "1.14.0", "en", [("tokenize", "default", "tokenize"),
                                           ("lemma", "default", "lemma")])
    pipeline = Pipeline("en", "tokenize,lemma", model_dir=tmp_path)
    texts = ud_documents(6, 8)
    one_by_one = [pipeline(text) for text in texts]
    assert lemmas(one_by_one) == lemmas(pipeline.bulk_process(texts))
    assert lemmas(one_by_one) == [lemmas(pipeline.bulk_process([t]))[0] for t in texts]
    words = [(w.text, w.lemma) for d in one_by_one for s in d.sentences for w in s.words]
    assert len(words) > 300 and len({lemma for _, lemma in words}) > 50


# --- the interpreter lock ----------------------------------------------------

def test_errors_come_back_with_the_lock_held(models):
    unloaded = Pipeline("en", "tokenize,mwt")
    loaded = _lintara.LemmaProcessor(models / "1.14.0" / "en" / "lemma")
    failures = []

    def run():
        for _ in range(50):
            try:
                unloaded(["a", "b"])
            except ProcessorNotImplementedError as error:
                failures.append(str(error))
            try:
                loaded.process(Document("no sentences"))
                loaded.bulk_process([Document("x")])
            except Exception as error:  # noqa: BLE001
                failures.append(f"unexpected {error!r}")

    threads = [threading.Thread(target=run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == [
        "the 'tokenize' processor is registered but native inference is not implemented"] * 200


def test_threads_sharing_a_pipeline_agree_with_one_thread(models):
    pipeline = Pipeline("en", "tokenize,mwt,lemma", model_dir=models)
    batches = [[f"{text} Batch {i} ends here." for text in TEXTS] for i in range(6)]
    expected = [conll(pipeline.bulk_process(batch)) for batch in batches]
    results = [None] * len(batches)

    def run(i):
        outputs = []
        for _ in range(3):
            outputs.append(conll(pipeline.bulk_process(batches[i])))
            outputs.append(conll([pipeline(text) for text in batches[i]]))
        results[i] = outputs

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(batches))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for i, outputs in enumerate(results):
        assert outputs == [expected[i]] * 6
