import importlib
import sys
import textwrap
import weakref

import pytest

import _lintara
import _lintara_probe
from sample_docs import sample_document

EXCEPTION_BASES = {
    "ProcessorNotImplementedError": NotImplementedError,
    "ProcessorRequirementsError": ValueError,
    "ModelBundleError": RuntimeError,
    "TokenizerModelError": _lintara.ModelBundleError,
    "Seq2SeqModelError": _lintara.ModelBundleError,
    "MWTModelError": _lintara.ModelBundleError,
    "POSModelError": _lintara.ModelBundleError,
    "LemmaModelError": _lintara.ModelBundleError,
    "DepparseModelError": _lintara.ModelBundleError,
    "NERModelError": _lintara.ModelBundleError,
    "SentimentModelError": _lintara.ModelBundleError,
    "ConstituencyModelError": _lintara.ModelBundleError,
    "CorefModelError": _lintara.ModelBundleError,
    "CharLMModelError": _lintara.ModelBundleError,
    "LangIDModelError": _lintara.ModelBundleError,
    "MorphSegModelError": _lintara.ModelBundleError,
    "WordPieceError": RuntimeError,
    "SubwordError": RuntimeError,
    "TransformerError": RuntimeError,
}

DOCUMENT_CLASSES = {"Document", "Sentence", "Token", "Word", "Span"}
VIEW_CLASSES = {
    "SentenceSequence", "_SentenceIterator",
    "TokenSequence", "_TokenIterator",
    "WordSequence", "_WordIterator",
    "SpanSequence", "_SpanIterator",
    "TreeSequence", "_TreeIterator",
}
MODEL_CLASSES = [
    "TensorDescriptor", "ModelBundle", "CharLMPlan", "CorefPrediction", "CorefPlan",
    "MorphSegPlan", "WordPieceEncoding", "WordPieceTokenizer", "ByteBPETokenizer",
    "XLMRobertaTokenizer", "TransformerEncoder",
]
VALUE_CLASSES = ["CorefMention", "CorefChain", "CorefAttachment", "ConstituencyTree"]
PROCESSOR_CLASSES = [
    "Processor", "LangIDProcessor", "TokenizeProcessor", "MWTProcessor", "POSProcessor",
    "LemmaProcessor", "DepparseProcessor", "NERProcessor", "SentimentProcessor",
    "ConstituencyProcessor", "CorefProcessor", "MorphSegProcessor", "Pipeline",
]
ATTRIBUTES = {"__doc__", "__version__", "free_threaded_build", "processor_specs",
              "native_version"}
STANDARD_MODULE_ATTRIBUTES = {"__name__", "__loader__", "__package__", "__spec__", "__file__"}


def test_module_attributes():
    assert _lintara.__doc__ == "Native components of Lintara."
    assert _lintara.__version__ == "0.1.0"
    assert _lintara.native_version() == _lintara.__version__
    assert _lintara.free_threaded_build is False


def test_module_holds_exactly_the_registered_names():
    expected = (STANDARD_MODULE_ATTRIBUTES | ATTRIBUTES | set(EXCEPTION_BASES)
                | set(MODEL_CLASSES) | set(VALUE_CLASSES) | DOCUMENT_CLASSES | VIEW_CLASSES | set(PROCESSOR_CLASSES))
    assert set(vars(_lintara)) == expected


def test_registration_order():
    # Module attributes keep insertion order: attributes, exceptions in
    # table order, bundles, plans, tokenizers and the encoder, tree and
    # coreference values, document classes, views,
    # processors and the pipeline, then the functions.
    names = [n for n in vars(_lintara) if not n.startswith("__") or n == "__version__"]
    assert names == [
        "__version__", "free_threaded_build", *EXCEPTION_BASES, *MODEL_CLASSES, *VALUE_CLASSES,
        "Document", "Sentence", "Token", "Word", "Span",
        "_SentenceIterator", "SentenceSequence", "_TokenIterator", "TokenSequence",
        "_WordIterator", "WordSequence", "_SpanIterator", "SpanSequence",
        "_TreeIterator", "TreeSequence",
        *PROCESSOR_CLASSES, "processor_specs", "native_version",
    ]


def test_reimport_returns_the_same_module():
    again = importlib.import_module("_lintara")
    assert again is _lintara
    assert again.POSModelError is _lintara.POSModelError
    import _lintara as third
    assert third is _lintara


def test_import_in_a_subinterpreter_is_refused():
    import _xxsubinterpreters as interpreters

    channel = interpreters.channel_create()
    interp = interpreters.create()
    try:
        code = textwrap.dedent(f"""
            import sys
            sys.path[:0] = {sys.path!r}
            import _xxsubinterpreters as interpreters
            try:
                import _lintara
                outcome = "imported"
            except ImportError as error:
                outcome = "ImportError: " + str(error)
            except BaseException as error:
                outcome = type(error).__name__ + ": " + str(error)
            outcome += "|" + str("_lintara" in sys.modules)
            interpreters.channel_send(channel, outcome.encode())
        """)
        interpreters.run_string(interp, code, shared={"channel": channel})
        outcome = interpreters.channel_recv(channel).decode()
    finally:
        interpreters.destroy(interp)
        interpreters.channel_destroy(channel)
    assert outcome == ("ImportError: module _lintara does not support loading in "
                       "subinterpreters|False")
    # The main interpreter's module is untouched.
    assert sys.modules["_lintara"] is _lintara


@pytest.mark.parametrize("name, base", EXCEPTION_BASES.items())
def test_exception_classes(name, base):
    cls = getattr(_lintara, name)
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "_lintara"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None


@pytest.mark.parametrize("name", EXCEPTION_BASES)
def test_each_library_exception_arrives_as_its_own_class(name):
    # Every translator is tried before ModelBundleError's, so a family error
    # never arrives as the base class.
    message = f"the {name} failed: 'x'"
    with pytest.raises(getattr(_lintara, name)) as caught:
        _lintara_probe.throw_error(name, message)
    assert type(caught.value) is getattr(_lintara, name)
    assert caught.value.args == (message,)
    assert str(caught.value) == message


def test_family_errors_are_caught_by_the_base_clauses():
    with pytest.raises(_lintara.ModelBundleError):
        _lintara_probe.throw_error("CharLMModelError", "m")
    with pytest.raises(RuntimeError):
        _lintara_probe.throw_error("TransformerError", "m")
    with pytest.raises(ValueError):
        _lintara_probe.throw_error("ProcessorRequirementsError", "m")
    with pytest.raises(NotImplementedError):
        _lintara_probe.throw_error("ProcessorNotImplementedError", "m")


@pytest.mark.parametrize("kind, python_class", [
    ("invalid_argument", ValueError),
    ("domain_error", ValueError),
    ("length_error", ValueError),
    ("range_error", ValueError),
    ("out_of_range", IndexError),
    ("overflow_error", OverflowError),
    ("logic_error", RuntimeError),
    ("runtime_error", RuntimeError),
    ("JsonError", RuntimeError),
])
def test_standard_exceptions(kind, python_class):
    with pytest.raises(python_class) as caught:
        _lintara_probe.throw_error(kind, "plain message")
    assert type(caught.value) is python_class
    assert caught.value.args == ("plain message",)


# Bytes of a message that are not UTF-8 (a lone continuation byte, a
# truncated sequence), and the text they arrive as.
NOT_UTF8 = b"value '\xff' then '\xe4\xb8' ends"
ESCAPED = "value '\\xff' then '\\xe4\\xb8' ends"

STANDARD_CLASSES = {
    "invalid_argument": ValueError,
    "domain_error": ValueError,
    "length_error": ValueError,
    "range_error": ValueError,
    "out_of_range": IndexError,
    "overflow_error": OverflowError,
    "logic_error": RuntimeError,
    "runtime_error": RuntimeError,
    "JsonError": RuntimeError,
}


@pytest.mark.parametrize("kind, python_class", [
    *((name, getattr(_lintara, name)) for name in EXCEPTION_BASES),
    *STANDARD_CLASSES.items(),
])
def test_messages_that_are_not_utf8_keep_their_class(kind, python_class):
    # Undecodable bytes are escaped; the class and the rest of the message
    # survive (not a UnicodeDecodeError).
    with pytest.raises(python_class) as caught:
        _lintara_probe.throw_error(kind, NOT_UTF8)
    assert type(caught.value) is python_class
    assert caught.value.args == (ESCAPED,)
    assert not hasattr(caught.value, "__notes__")
    # Valid UTF-8 arrives decoded, not escaped.
    with pytest.raises(python_class) as caught:
        _lintara_probe.throw_error(kind, "caf\u00e9 \u4e2d".encode())
    assert caught.value.args == ("caf\u00e9 \u4e2d",)


# Every class that loading can raise carries where it arose.
LOADING_KINDS = [name for name in EXCEPTION_BASES if not name.startswith("Processor")] + [
    "JsonError"]


@pytest.mark.parametrize("kind", LOADING_KINDS)
def test_loading_errors_carry_the_processor_and_bundle_as_a_note(kind):
    python_class = getattr(_lintara, kind, RuntimeError)
    with pytest.raises(python_class) as caught:
        _lintara_probe.throw_error(kind, "tensor file size mismatch", processor="pos",
                                   bundle=b"/models/pos-\xff")
    assert type(caught.value) is python_class
    assert caught.value.args == ("tensor file size mismatch",)
    assert str(caught.value) == "tensor file size mismatch"
    assert caught.value.__notes__ == [
        "while loading the 'pos' processor from bundle /models/pos-\\xff"]
    with pytest.raises(python_class) as caught:
        _lintara_probe.throw_error(kind, b"expected object key at JSON byte 1", processor="ner",
                                   model_index="/models/1.14.0/en/index.json")
    assert caught.value.__notes__ == [
        "while resolving the 'ner' processor in model index /models/1.14.0/en/index.json"]
    # Thrown outside any loading: no note.
    with pytest.raises(python_class) as caught:
        _lintara_probe.throw_error(kind, "m")
    assert not hasattr(caught.value, "__notes__")


def test_binding_library_kinds_pass_unchanged():
    with pytest.raises(TypeError) as caught:
        _lintara_probe.throw_error("type_error", "wrong type")
    assert type(caught.value) is TypeError and caught.value.args == ("wrong type",)
    with pytest.raises(StopIteration) as caught:
        _lintara_probe.throw_error("stop_iteration", "")
    assert caught.value.args == ("",)
    # A Python error carried through library code is restored as it was.
    with pytest.raises(KeyError) as caught:
        _lintara_probe.throw_error("python_error", "the key")
    assert type(caught.value) is KeyError and caught.value.args == ("the key",)


def test_bad_alloc_and_foreign_exceptions():
    with pytest.raises(MemoryError):
        _lintara_probe.throw_error("bad_alloc", "")
    with pytest.raises(SystemError) as caught:
        _lintara_probe.throw_error("not_an_exception", "")
    assert caught.value.args == (
        "nanobind::detail::nb_func_error_except(): exception could not be translated!",)


def test_library_errors_through_the_document_classes():
    doc = _lintara.Document("ab")
    with pytest.raises(IndexError, match="^code point index is outside the document$"):
        doc.byte_offset(3)
    root = sample_document().sentences[0].dependencies[1][0]
    with pytest.raises(RuntimeError, match="^the synthetic ROOT word is immutable$"):
        root.lemma = "x"
    with pytest.raises(TypeError):
        _lintara.Document("\udc80")  # cannot be encoded as UTF-8


@pytest.mark.parametrize("name", sorted(DOCUMENT_CLASSES - {"Document"} | VIEW_CLASSES))
def test_classes_without_constructor(name):
    with pytest.raises(TypeError):
        getattr(_lintara, name)()


def test_classes_take_no_new_attributes():
    doc = _lintara.Document("x")
    with pytest.raises(TypeError):
        weakref.ref(doc)
    with pytest.raises(AttributeError):
        doc.colour = "red"
    with pytest.raises(AttributeError):
        doc.sentences.colour = "red"


def test_classes_are_not_final_and_have_no_docstrings():
    class MyDocument(_lintara.Document):
        pass

    assert MyDocument("a").text == "a"
    assert _lintara.Document.__doc__ is None
