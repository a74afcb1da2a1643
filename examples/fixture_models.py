"""Writes the small model directory of the main job through the test-bundle
writer: a model index with one "langid", "tokenize", "mwt", "pos", "lemma",
"depparse", "ner", "sentiment", "constituency" and "morphseg" bundle each,
and a "coref" bundle when a coreference encoder package is given.

None of the models is trained. The tokenizer's weights are set by hand so that
the real network (embeddings, features, two bidirectional LSTMs, heads) ends
tokens before spaces and punctuation and ends sentences at ".", "!" and "?"
that are followed by a space or the end of a paragraph; every weight not named
below is zero. The multi-word-token expander and the lemmatiser are
dictionary-only bundles with a few English entries; the morpheme segmenter is
set by hand to copy letters, start a morpheme at each "s" and drop "." and
"!"; the language identifier, the taggers, the parsers, the sentiment
classifier and coreference are small ones with seeded random weights
(tests/fixtures/langid_bundles.py, pos_bundles.py, depparse_bundles.py,
ner_bundles.py, sentiment_bundles.py, constituency_bundles.py,
coref_bundles.py). Coreference runs over a tiny transformer encoder compiled
into an AOTInductor package (tests/fixtures/coref_encoder.py), which the
command compiles first (about 30 seconds of CPU time: half a minute on a
quiet 8-core machine, minutes on a busy one).

    python3 examples/fixture_models.py MODEL_DIR [--no-coref]
"""

from __future__ import annotations

import os
import shutil
import string
import subprocess
import sys
from pathlib import Path

import numpy as np

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))
from fixtures.bundle_writer import write_bundle, write_index  # noqa: E402
from fixtures import langid_bundles  # noqa: E402
from fixtures.coref_bundles import coref_model, write_coref  # noqa: E402
from fixtures.morphseg_bundles import letters_model  # noqa: E402
from fixtures.depparse_bundles import ParserOptions, parser_model  # noqa: E402
from fixtures.constituency_bundles import random_model as constituency_model  # noqa: E402
from fixtures.ner_bundles import ner_model  # noqa: E402
from fixtures.pos_bundles import pos_model  # noqa: E402
from fixtures.sentiment_bundles import make_model as sentiment_model  # noqa: E402

EMB, HIDDEN = 8, 8
FEATURES = ["space_before", "capitalized", "numeric", "end_of_para"]
UNITS = sorted(set(string.ascii_letters + string.digits + string.punctuation + " ") - {"\\"})
PUNCTUATION = set(string.punctuation)
SENTENCE_END = set(".!?")


def tokenizer_bundle() -> tuple[dict, dict]:
    unit2id = {"<PAD>": 0, "<UNK>": 1}
    for unit in UNITS:
        unit2id[unit] = len(unit2id)
    embeddings = np.zeros((len(unit2id), EMB), np.float32)
    for unit, row in unit2id.items():
        embeddings[row, 0] = unit in PUNCTUATION
        embeddings[row, 1] = unit in SENTENCE_END

    h, inputs = HIDDEN, EMB + len(FEATURES)
    lstm = {}
    for prefix, size in (("rnn.", inputs), ("rnn2.", 2 * h)):
        for suffix in ("", "_reverse"):
            lstm[f"{prefix}weight_ih_l0{suffix}"] = np.zeros((4 * h, size), np.float32)
            lstm[f"{prefix}weight_hh_l0{suffix}"] = np.zeros((4 * h, h), np.float32)
            lstm[f"{prefix}bias_ih_l0{suffix}"] = np.zeros(4 * h, np.float32)
            lstm[f"{prefix}bias_hh_l0{suffix}"] = np.zeros(4 * h, np.float32)
    # The backward LSTM of the first layer, gates in the order input, forget,
    # cell, output. Units 0-4 each hold one fact, about +0.76 when true and
    # -0.76 when false: 0 "this unit is a space", 1 "the next one is", 2 "this
    # unit is punctuation", 3 "the next one is", 4 "this unit ends sentences".
    w_ih, w_hh = lstm["rnn.weight_ih_l0_reverse"], lstm["rnn.weight_hh_l0_reverse"]
    bias = lstm["rnn.bias_ih_l0_reverse"]
    space_column = EMB + FEATURES.index("space_before")
    for unit in range(5):
        bias[unit] = 10.0            # input gate open
        bias[h + unit] = -10.0       # nothing remembered
        bias[3 * h + unit] = 10.0    # output gate open
    cell = 2 * h
    w_ih[cell + 0, space_column], bias[cell + 0] = 10.0, -5.0
    w_hh[cell + 1, 0] = 10.0
    w_ih[cell + 2, 0], bias[cell + 2] = 10.0, -5.0
    w_hh[cell + 3, 2] = 10.0
    w_ih[cell + 4, 1], bias[cell + 4] = 10.0, -5.0

    backward = h  # the backward half of the first LSTM's output
    tok = np.zeros((1, 2 * h), np.float32)
    tok[0, backward + 1] = tok[0, backward + 2] = tok[0, backward + 3] = 4.0
    sent = np.zeros((1, 2 * h), np.float32)
    sent[0, backward + 4], sent[0, backward + 1] = 10.0, 4.0
    tensors = {
        "embeddings.weight": embeddings,
        **lstm,
        "tok_clf.weight": tok,
        "tok_clf.bias": np.array([6.0], np.float32),
        "sent_clf.weight": sent,
        "sent_clf.bias": np.array([-6.0], np.float32),
        "tok_clf2.weight": np.zeros((1, 2 * h), np.float32),
        "sent_clf2.weight": np.zeros((1, 2 * h), np.float32),
    }
    config = {
        "emb_dim": EMB, "hidden_dim": HIDDEN, "feat_dim": len(FEATURES), "rnn_layers": 1,
        "hierarchical": True, "use_mwt": False, "hier_invtemp": 0.5, "skip_newline": False,
        "shorthand": "en_example", "lang": "en", "feat_funcs": FEATURES,
    }
    return {"config": config, "vocab": {"_unit2id": unit2id}}, tensors


MWT_ASSETS = {
    "config": {"dict_only": True, "ensemble_dict": True, "vocab_size": 0, "hidden_dim": 0,
               "num_layers": 0},
    "expansion_dict": {"can't": "ca n't", "won't": "wo n't"},
    "vocab": {"_unit2id": {}},
}

LEMMA_ASSETS = {
    "config": {"dict_only": True},
    "pos_dict": {"*": {"was": "be", "is": "be", "wrote": "write", "worked": "work",
                       "jumps": "jump", "programs": "program"}},
}


def write_model_dir(model_dir: str | Path, language: str = "en",
                    resources_version: str = "1.14.0",
                    coref_package: str | Path | None = None) -> Path:
    """Writes the bundles and their index; a "coref" bundle too when
    `coref_package` names a compiled encoder package (compile_coref_package)."""
    index_dir = Path(model_dir) / resources_version / language
    assets, tensors = tokenizer_bundle()
    pos_assets, pos_tensors, _ = pos_model(seed=1)
    parser_assets, parser_tensors, _ = parser_model(ParserOptions(seed=2))
    langid, langid_assets = langid_bundles.make_model(seed=6)
    bundles = {"langid": (langid_assets, langid_bundles.model_tensors(langid)),
               "tokenize": (assets, tensors), "mwt": (MWT_ASSETS, {}),
               "pos": (pos_assets, pos_tensors), "lemma": (LEMMA_ASSETS, {}),
               "depparse": (parser_assets, parser_tensors),
               "ner": ner_model(seed=3),
               "sentiment": sentiment_model(4),
               "constituency": constituency_model(seed=5)[:2],
               "morphseg": letters_model()}
    for processor, (assets, tensors) in bundles.items():
        write_bundle(index_dir / processor, processor, assets, tensors, language=language,
                     resources_version=resources_version)
    processors = list(bundles)
    if coref_package is not None:
        # Two chains on the sample text, one with a zero mention.
        write_coref(index_dir / "coref", *coref_model(seed=1, use_zeros=True),
                    coref_package, language=language, resources_version=resources_version)
        processors.append("coref")
    write_index(model_dir, resources_version, language,
                [(processor, "default", processor) for processor in processors])
    return Path(model_dir)


def compile_coref_package(out_dir: str | Path) -> Path:
    """Compiles the coreference tests' encoder into OUT_DIR/coref.pt2 (in a
    process of its own, which keeps inductor's scratch files under
    `out_dir`)."""
    quiet = dict(os.environ, PYTHONWARNINGS="ignore::FutureWarning")
    subprocess.run([sys.executable, str(TESTS / "fixtures" / "coref_encoder.py"), str(out_dir)],
                   check=True, env=quiet)
    return Path(out_dir) / "coref.pt2"


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["--no-coref"]):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    target = Path(sys.argv[1])
    if sys.argv[2:]:
        write_model_dir(target)
    else:
        encoder = target / "coref-encoder"
        try:
            write_model_dir(target, coref_package=compile_coref_package(encoder))
        finally:
            shutil.rmtree(encoder, ignore_errors=True)
