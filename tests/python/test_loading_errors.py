"""Errors of loading models reach Python with their own class and message:
bytes of a message that are not UTF-8 arrive escaped, and an error met while a
processor loads names the processor and its bundle (or the model index) in a
note."""

import json
import shutil

import numpy as np
import pytest

import _lintara
from fixtures.bundle_writer import WRONG_DIGEST, write_bundle, write_index
from fixtures.coref_bundles import coref_model, write_coref
from fixtures.pipeline_bundles import write_lemmatiser, write_tokenizer
from fixtures.sentiment_bundles import base_model, write_model

# Bytes that are not UTF-8 (a lone lead byte, a truncated sequence) and the
# text they arrive as.
NOT_UTF8 = b"bad\xff\xe4\xb8"
ESCAPED = "bad\\xff\\xe4\\xb8"
# Written where the bytes go, then replaced by them in the assets file.
MARKER = "NOT-UTF8-MARKER"


def put_bytes_for_marker(bundle):
    assets = bundle / "assets.json"
    assets.write_bytes(assets.read_bytes().replace(MARKER.encode(), NOT_UTF8))


def edit_assets(bundle, edit):
    assets = bundle / "assets.json"
    document = json.loads(assets.read_text(encoding="utf-8"))
    edit(document)
    assets.write_text(json.dumps(document), encoding="utf-8")


def write_sentiment(bundle, package):
    assets, tensors = base_model()
    assets["config"]["extra_wordvec_method"] = MARKER
    write_model(bundle, assets, tensors)


def write_tokenizer_feature(bundle, package):
    write_tokenizer(bundle, seed=1)
    edit_assets(bundle, lambda assets: assets["config"]["feat_funcs"].append(MARKER))


def write_coref_artifact(bundle, package):
    assets, tensors = coref_model()
    assets["transformer"]["artifact"] = MARKER
    write_coref(bundle, assets, tensors, package)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """A file for the coref bundles' artifact; no test loads it."""
    path = tmp_path_factory.mktemp("package") / "model.pt2"
    path.write_bytes(b"not a compiled package")
    return path


@pytest.mark.parametrize("write, processor, error, message", [
    (write_sentiment, _lintara.SentimentProcessor, _lintara.SentimentModelError,
     "unsupported sentiment extra word-vector method: '{escaped}'"),
    (write_tokenizer_feature, _lintara.TokenizeProcessor, _lintara.TokenizerModelError,
     "unsupported tokenizer feature: {escaped}"),
    (write_coref_artifact, _lintara.CorefProcessor, _lintara.TransformerError,
     "AOTInductor transformer model does not exist: {bundle}/{escaped}"),
], ids=["sentiment method", "tokenizer feature", "coref artifact"])
def test_model_values_that_are_not_utf8_keep_the_error_class(tmp_path, package, write, processor,
                                                             error, message):
    bundle = tmp_path / "bundle"
    write(bundle, package)
    put_bytes_for_marker(bundle)
    with pytest.raises(RuntimeError) as caught:  # not UnicodeDecodeError
        processor(bundle)
    text = str(caught.value)
    if ESCAPED in text:
        assert type(caught.value) is error
        assert caught.value.args == (message.format(escaped=ESCAPED, bundle=bundle),)
    else:
        # A bundle reader that refuses JSON text that is not UTF-8 names the
        # byte offset instead.
        assert isinstance(caught.value, _lintara.ModelBundleError)
        assert "byte" in text
    assert caught.value.__notes__ == [
        f"while loading the '{processor().name}' processor from bundle {bundle}"]


def test_paths_that_are_not_utf8_keep_the_error_class(tmp_path):
    missing = b"/nonexistent/\xff"
    cases = [
        (lambda: _lintara.ModelBundle(missing), "model bundle is not a directory: /nonexistent/\\xff",
         None),
        (lambda: _lintara.POSProcessor(missing), "model bundle is not a directory: /nonexistent/\\xff",
         ["while loading the 'pos' processor from bundle /nonexistent/\\xff"]),
        (lambda: _lintara.Pipeline("en", "tokenize", model_dir=missing),
         "cannot open JSON file: /nonexistent/\\xff/1.14.0/en/index.json",
         ["while resolving the 'tokenize' processor in model index "
          "/nonexistent/\\xff/1.14.0/en/index.json"]),
    ]
    for build, message, notes in cases:
        with pytest.raises(_lintara.ModelBundleError) as caught:
            build()
        assert type(caught.value) is _lintara.ModelBundleError
        assert caught.value.args == (message,)
        assert getattr(caught.value, "__notes__", None) == notes
    # The file system's own error, whose text quotes the path, keeps its class
    # too: a RuntimeError (or a ModelBundleError, which is one).
    too_long = bytes(tmp_path) + b"/" + b"\xff" * 300
    with pytest.raises(RuntimeError) as caught:
        _lintara.ModelBundle(too_long)
    assert "\\xff" * 300 in str(caught.value)


# --- which of a pipeline's bundles failed ---------------------------------------

@pytest.fixture(scope="module")
def good_bundles(tmp_path_factory):
    root = tmp_path_factory.mktemp("good")
    write_tokenizer(root / "tokenize", seed=3)
    write_lemmatiser(root / "lemma", seed=4)
    return root


def coref_with(edit):
    def write(bundle, package):
        assets, tensors = coref_model()
        edit(assets)
        write_coref(bundle, assets, tensors, package)
    return write


# The vocabulary is the fixtures' own list: edits make a new one.
def duplicate_cls(assets):
    tokenizer = assets["transformer"]["tokenizer"]
    tokenizer["vocabulary"] = tokenizer["vocabulary"] + ["[CLS]"]


def byte_bpe(assets):
    tokenizer = assets["transformer"]["tokenizer"]
    vocabulary = tokenizer["vocabulary"]
    tokenizer.update(type="ByteBPE", merges=[], add_prefix_space=False,
                     vocabulary=vocabulary + vocabulary[:1])


def mwt_bundle(assets=None, **options):
    def write(bundle, package):
        write_bundle(bundle, "mwt", assets, {"w": np.zeros(2, np.float32)}, **options)
    return write


# The third processor's bundle of a pipeline whose first two load: what is
# written, whether checksums are verified, and the error class and message.
BAD_BUNDLES = {
    "size": ("mwt", mwt_bundle(edits=[(["tensor_file", "size"], 99)]), False,
             _lintara.ModelBundleError, "tensor file size mismatch"),
    "checksum": ("mwt", mwt_bundle(edits=[(["tensor_file", "sha256"], WRONG_DIGEST)]), True,
                 _lintara.ModelBundleError, "tensor file checksum mismatch"),
    "assets JSON": ("mwt", mwt_bundle(assets="{"), False, _lintara.MWTModelError,
                    "expected object key at JSON byte 1"),
    # The coref plan lets the JSON reader's own error through.
    "JSON error": ("coref", coref_with(lambda assets: assets.pop("config")), False, RuntimeError,
                   "missing JSON key 'config' at assets"),
    "transformer": ("coref", coref_with(lambda assets: assets["transformer"].update(backend="onnx")),
                    False, _lintara.TransformerError, "unsupported transformer runtime backend"),
    "WordPiece": ("coref", coref_with(duplicate_cls), False, _lintara.WordPieceError,
                  "WordPiece vocabulary contains duplicate token: [CLS]"),
    "subword": ("coref", coref_with(byte_bpe), False, _lintara.SubwordError,
                "byte-level BPE vocabulary contains a duplicate token"),
}


@pytest.mark.parametrize("case", BAD_BUNDLES)
def test_the_bad_bundle_of_a_pipeline_is_named(tmp_path, good_bundles, package, case):
    processor, write, verify, error, message = BAD_BUNDLES[case]
    en = tmp_path / "1.14.0" / "en"
    shutil.copytree(good_bundles, en)
    write(en / "bad", package)
    write_index(tmp_path, "1.14.0", "en", [("tokenize", "default", "tokenize"),
                                           ("lemma", "default", "lemma"),
                                           (processor, "default", "bad")])
    good = _lintara.Pipeline("en", "tokenize,lemma", model_dir=tmp_path,
                             verify_model_checksums=verify)
    assert all(p.implemented for p in good.processors)
    with pytest.raises(error) as caught:
        _lintara.Pipeline("en", ["tokenize", "lemma", processor], model_dir=tmp_path,
                          verify_model_checksums=verify)
    assert type(caught.value) is error
    assert caught.value.args == (message,)
    assert caught.value.__notes__ == [
        f"while loading the '{processor}' processor from bundle {en / 'bad'}"]


def test_a_malformed_model_index_is_named(tmp_path):
    index_dir = write_index(tmp_path, "1.14.0", "en", [])
    (index_dir / "index.json").write_text("{")
    with pytest.raises(_lintara.ModelBundleError) as caught:
        _lintara.Pipeline("en", "tokenize,lemma", model_dir=tmp_path)
    assert type(caught.value) is _lintara.ModelBundleError
    assert caught.value.args == ("expected object key at JSON byte 1",)
    assert caught.value.__notes__ == [
        f"while resolving the 'tokenize' processor in model index {index_dir / 'index.json'}"]
