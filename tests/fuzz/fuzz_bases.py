"""The valid bundles the model fuzzer starts from: one per family variant that
the fixture writers of tests/fixtures make.

    python3 tests/fuzz/fuzz_bases.py OUT_DIR [--transformer] [FAMILY ...]

writes OUT_DIR/<family>/<variant>/ for every variant of the families named
(all by default) and OUT_DIR/catalog.json, a list of {"family", "variant",
"path", "transformer"}. Variants over a compiled transformer package (coref
always; the taggers', parsers' and sentiment's transformer variants with
--transformer) compile the package once into OUT_DIR/packages/ (about a
minute each), or reuse it there.

This runs in a process of its own: the writers import torch, which the
fuzzer's parent must not start.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Callable

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(HERE))

from fixtures.bundle_writer import write_bundle  # noqa: E402

FIXTURES = TESTS / "fixtures"


class Packages:
    """Compiled transformer packages, made on first use and kept in a
    directory: "small" (the tagger's test transformer) and "coref" (the
    width-8 coreference encoder)."""

    def __init__(self, directory: Path):
        self.directory = directory

    def _make(self, name: str, command: list[str], produced: str) -> Path:
        target = self.directory / f"{name}.pt2"
        if not target.exists():
            scratch = self.directory / f"{name}-build"
            shutil.rmtree(scratch, ignore_errors=True)
            subprocess.run([sys.executable, command[0], str(scratch), *command[1:]],
                           check=True, cwd=TESTS.parent)
            (scratch / produced).replace(target)
            shutil.rmtree(scratch, ignore_errors=True)
        return target

    def small(self) -> Path:
        return self._make("small", [str(FIXTURES / "transformer_packages.py"), "small"], "small.pt2")

    def coref(self) -> Path:
        return self._make("coref", [str(FIXTURES / "coref_encoder.py")], "coref.pt2")


# ---------------------------------------------------------------------------
# The writers: each takes the bundle directory and the packages.

def _tokenizer(use_mwt: bool) -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        from fixtures.pipeline_bundles import write_tokenizer

        write_tokenizer(directory, seed=3, mwt_bias=0.0)
        if not use_mwt:
            from fuzz_bundle import Bundle

            bundle = Bundle.read(directory)
            bundle.assets["config"]["use_mwt"] = False
            bundle.tensors = [t for t in bundle.tensors if not t.name.startswith("mwt_")]
            shutil.rmtree(directory)
            bundle.write(directory)
    return write


def _mwt_dictionary(directory: Path, packages: Packages) -> None:
    write_bundle(directory, "mwt",
                 {"config": {"dict_only": True, "ensemble_dict": False, "vocab_size": 4,
                             "hidden_dim": 2, "num_layers": 1},
                  "expansion_dict": {"du": "de le", "can't": "ca n't", "ab": "a b", "x": ""},
                  "vocab": {"_unit2id": {"a": 4}}})


def _mwt_classifier(ensemble: bool) -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        import tempfile

        from fixtures import mwt_classifier_reference

        with tempfile.TemporaryDirectory() as scratch:
            mwt_classifier_reference.main(["", scratch])
            shutil.copytree(Path(scratch) / ("ensemble" if ensemble else "classifier"), directory)
    return write


def _seq2seq_model(processor: str, **overrides) -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        from fixtures import seq2seq_bundles as s

        config = s.base_config(**overrides)
        tensors = s.model_tensors(config, seed=5)
        if processor == "mwt":
            config.update({"dict_only": False, "ensemble_dict": True})
            assets = {"config": config, "expansion_dict": {"du": "de le"},
                      "vocab": s.vocab(s.CHARS)}
            write_bundle(directory, "mwt", assets, tensors)
        else:
            s.write_model(directory, config, tensors, processor="lemma",
                          assets_edits=[(["pos_dict"], {"NOUN": {"mice": "mouse"}, "*": {"went": "go"}})])
    return write


def _lemma_dictionary(pos: bool) -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        write_bundle(directory, "lemma", {
            "config": {"dict_only": True, "pos": pos},
            "pos_dict": {"NOUN": {"cats": "cat", "mice": "mouse", "blank": ""},
                         "*": {"ran": "run", "went": "go"}, "_": {"bare": "tagless"},
                         "VERB": {"gone": None}}})
    return write


def _lemma_ensemble(directory: Path, packages: Packages) -> None:
    from fixtures.pipeline_bundles import write_lemmatiser

    write_lemmatiser(directory, seed=4, hidden=8, emb=4, min_count=20)


def _charlm(forward: bool, layers: int, dtype: str = "float32") -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        from fixtures.charlm_bundles import charlm_model, realistic_units, write_charlm_bundle

        write_charlm_bundle(directory, *charlm_model(realistic_units(), hidden=6, emb_dim=4,
                                                     forward=forward, layers=layers, seed=3,
                                                     dtype=dtype))
    return write


def _pos(**options) -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        from fixtures.pos_bundles import PosShape, pos_model, write_pos

        package = packages.small() if options.get("transformer") else None
        write_pos(directory, *pos_model(PosShape(**options), seed=11, package=package))
    return write


def _ner(name: str) -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        from fixtures import ner_bundles as n

        if name == "transformer":
            options, package = n.transformer_options(), packages.small()
        else:
            options, package = n.REFERENCE_MODELS[name], None
        words = n.REFERENCE_WORDS
        delta = n.REFERENCE_DELTA
        n.write_ner(directory, *n.ner_model(words=words, delta_words=delta, chars=n.REFERENCE_CHARS,
                                            **options), package=package)
    return write


def _sentiment(name: str) -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        from fixtures import sentiment_bundles as s

        package = None
        if name == "base":
            model = s.base_model()
        elif name == "transformer":
            model = s.make_model(**s.transformer_options())
            package = packages.small()
        else:
            model = s.make_model(**s.MODELS[name])
        s.write_model(directory, *model, package=package)
    return write


def _langid(layers: int, dtype: str = "float32") -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        import torch

        from fixtures import langid_bundles as g

        model, assets = g.make_model(seed=4, layers=layers)
        g.write_model(directory, model, assets, getattr(torch, dtype))
    return write


def _morphseg(name: str) -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        from fixtures import morphseg_bundles as m

        if name == "letters":
            model = m.letters_model()
        else:
            model = m.random_model(chars="abcdefghijklmnopqrstuvwxyz", labels=["COPY", "x", "-"],
                                   seed=2, batch_size=3)
        m.write_morphseg(directory, *model)
    return write


def _depparse(name: str) -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        from fixtures import depparse_bundles as d

        if name == "transformer":
            d.write_parser_bundle(directory, d.TRANSFORMER["transformer"], packages.small())
        else:
            d.write_parser_bundle(directory, d.REFERENCE[name])
    return write


def _constituency(name: str) -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        from fixtures import constituency_bundles as c

        if name in c.TRANSFORMER_VARIANTS:
            spec = dict(c.TRANSFORMER_VARIANTS[name], transformer=packages.small().read_bytes())
        else:
            spec = c.ENCODING_VARIANTS[name]
        c.write_constituency(directory, *c.random_model(**spec))
    return write


def _coref(name: str) -> Callable:
    def write(directory: Path, packages: Packages) -> None:
        from fixtures import coref_bundles as c

        c.write_coref(directory, *c.model_of(name), packages.coref())
    return write


# family -> variant -> (writer, needs a transformer package)
VARIANTS: dict[str, dict[str, tuple[Callable, bool]]] = {
    "tokenize": {"mwt": (_tokenizer(True), False), "plain": (_tokenizer(False), False)},
    "mwt": {
        "dictionary": (_mwt_dictionary, False),
        "classifier": (_mwt_classifier(False), False),
        "classifier_ensemble": (_mwt_classifier(True), False),
        "seq2seq": (_seq2seq_model("mwt"), False),
        "seq2seq_copy_beam": (_seq2seq_model("mwt", copy=True, beam_size=3), False),
    },
    "lemma": {
        "dictionary": (_lemma_dictionary(False), False),
        "dictionary_pos": (_lemma_dictionary(True), False),
        "seq2seq": (_seq2seq_model("lemma"), False),
        "seq2seq_copy": (_seq2seq_model("lemma", copy=True), False),
        "seq2seq_beam": (_seq2seq_model("lemma", beam_size=3, num_layers=2), False),
        "seq2seq_copy_beam_pos_edit": (_seq2seq_model("lemma", copy=True, pos=True, pos_dim=6,
                                                      edit=True, beam_size=3), False),
        "ensemble_edit": (_lemma_ensemble, False),
    },
    "charlm": {
        "forward": (_charlm(True, 2), False),
        "backward": (_charlm(False, 1), False),
        "forward_float16": (_charlm(True, 1, "float16"), False),
    },
    "pos": {
        "plain": (_pos(), False),
        "plain_ignore_lower": (_pos(xpos_ignore=True, word_lower=True), False),
        "composite": (_pos(composite=True, num_layers=1), False),
        "charlm": (_pos(charlm=True), False),
        "charlm_projected": (_pos(charlm=True, charlm_transform_dim=3), False),
        "transformer": (_pos(transformer=True), True),
    },
    "ner": {
        "char": (_ner("char"), False),
        "cased": (_ner("cased"), False),
        "charlm": (_ner("charlm"), False),
        "float64": (_ner("float64"), False),
        "transformer": (_ner("transformer"), True),
    },
    "depparse": {
        "plain": (_depparse("plain"), False),
        "plain_lower": (_depparse("plain_lower"), False),
        "composite": (_depparse("composite"), False),
        "composite_chars": (_depparse("composite_chars"), False),
        "charlm": (_depparse("charlm"), False),
        "transformer": (_depparse("transformer"), True),
    },
    "constituency": {
        "everything": (_constituency("everything"), False),
        "none_no_tags_lower": (_constituency("none_no_tags_lower"), False),
        "xpos_one_layer": (_constituency("xpos_one_layer"), False),
        "charlm_pair": (_constituency("charlm_pair"), False),
        "charlm_backward_none": (_constituency("charlm_backward_none"), False),
        "transformer_everything": (_constituency("transformer_everything"), True),
    },
    "sentiment": {
        "cnn": (_sentiment("plain"), False),
        "bilstm": (_sentiment("sum_bilstm"), False),
        "charlm": (_sentiment("concat_charlm"), False),
        "charlm_bilstm": (_sentiment("charlm_bilstm"), False),
        "everything": (_sentiment("base"), False),
        "transformer": (_sentiment("transformer"), True),
    },
    "langid": {
        "two_layers": (_langid(2), False),
        "three_layers": (_langid(3), False),
        "float64": (_langid(2, "float64"), False),
    },
    "morphseg": {"letters": (_morphseg("letters"), False), "random": (_morphseg("random"), False)},
    "coref": {name: (_coref(name), True) for name in ("plain", "full", "narrow", "singletons", "zeros", "eos")},
}

# Variants whose package is needed by the family itself, not an optional
# transformer: coref always runs over its encoder.
ALWAYS_PACKAGED = {"coref"}


def write_variant(family: str, variant: str, directory: Path, packages: Packages) -> Path:
    writer, _ = VARIANTS[family][variant]
    writer(Path(directory), packages)
    return Path(directory)


def main(argv: list[str]) -> int:
    args = [a for a in argv[1:] if not a.startswith("--")]
    if not args or "--help" in argv or "-h" in argv:
        print(__doc__, file=sys.stderr)
        return 2
    import torch

    torch.set_num_threads(1)
    out = Path(args[0]).resolve()
    families = args[1:] or list(VARIANTS)
    unknown = [f for f in families if f not in VARIANTS]
    if unknown:
        print(f"unknown families: {unknown}; known: {list(VARIANTS)}", file=sys.stderr)
        return 2
    transformer = "--transformer" in argv
    packages = Packages(out / "packages")
    packages.directory.mkdir(parents=True, exist_ok=True)
    catalog_path = out / "catalog.json"
    catalog = json.loads(catalog_path.read_text()) if catalog_path.exists() else []
    catalog = [entry for entry in catalog if entry["family"] not in families]
    for family in families:
        for variant, (_, packaged) in VARIANTS[family].items():
            if packaged and not transformer and family not in ALWAYS_PACKAGED:
                continue
            directory = out / family / variant
            shutil.rmtree(directory, ignore_errors=True)
            write_variant(family, variant, directory, packages)
            catalog.append({"family": family, "variant": variant, "path": str(directory),
                            "transformer": packaged})
            print(f"wrote {family}/{variant}", file=sys.stderr)
    catalog_path.write_text(json.dumps(catalog, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
