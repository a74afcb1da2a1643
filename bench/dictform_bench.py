"""Reading a large document from Python: the dictionary and text forms, the
getters of words, tokens and sentences, and a setter loop.

    python3 bench/dictform_bench.py [--build-dir build] [--words 100000] [--passes 3]
                                    [--cpus 2,3]

Run from the repository root after building the Python module. Builds one
document of about --words words out of the English UD sentences
(tests/data/ud/en_ewt-ud-dev.conllu, repeated as needed) through
Document.from_dict, with everything the export writes: lemmas, both tags,
features, heads, relations and enhanced dependencies, spacing in MISC, the
treebank's multi-word tokens (with manual_expansion) and empty words,
character offsets on tokens, BIOES NER tags on the runs of proper nouns (and
multi_ner on their tokens) turned into entities by rebuild_entities, the
morphemes lemma + suffix on the words that spell their lemma and more, and
coreference chains set with doc.coref (per ten sentences, the first run of
proper nouns, the pronouns and the empty words, as mentions). Sentence
comments stay empty: the dictionary form has none.

Then times each item below, every item once a pass, and keeps each item's
fastest pass:

- Document.to_dict(), repr(doc) (JSON with indent 2), format(doc) (one-line
  JSON), f"{doc:c}" (CoNLL-U) and Document.from_dict of the document's
  entries and text;
- Sentence.to_dict() over every sentence; Token.to_dict() and Word.to_dict()
  over 10,000 tokens and words drawn at random (the same for every build);
- each getter over every word (text, lemma, upos, head, deprel, feats, misc,
  morphemes, coref_chains, id, parent) and every token (id, text, ner,
  multi_ner, spaces_after, words), and dependencies, ents and comments over
  every sentence;
- doc.coref, and doc.ents with Span.to_dict() of each;
- word.lemma = (its own lemma) over every word.

Alone, it prints each item's time. With --baseline-build-dir it compares two
builds of the module instead: each build runs the passes in processes of its
own, the two taking turns for --rounds rounds (bench/timing.py, take_turns;
on the CPUs of --cpus only, if given), each keeps its fastest time of every
item, and the ratio of this build's time to the baseline's is printed (above
1 is slower), with their geometric mean over the items:

    python3 bench/dictform_bench.py --build-dir build --baseline-build-dir ../base/build \\
        --rounds 6 --passes 3 --cpus 2,3
"""

from __future__ import annotations

import argparse
import collections
import gc
import json
import math
import os
import random
import sys
import time
from operator import attrgetter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "python")]

from timing import best_per_key, cpu_set, take_turns  # noqa: E402

SAMPLE = 10_000
ENTITY_TYPES = ("PER", "ORG", "GPE", "LOC")
CHAIN_SENTENCES = 10
WORD_GETTERS = ("text", "lemma", "upos", "head", "deprel", "feats", "misc", "morphemes",
                "coref_chains", "id", "parent")
TOKEN_GETTERS = ("id", "text", "ner", "multi_ner", "spaces_after", "words")
SENTENCE_GETTERS = ("dependencies", "ents", "comments")


# ---------------------------------------------------------------------------
# The document

def treebank_sentences(words: int) -> list[list[dict]]:
    """The treebank's sentences as dictionary-form entries (the reader of
    tests/python/test_ud_roundtrip.py), repeated until they hold `words`
    regular words."""
    from long_forms import treebank_entries

    return treebank_entries(words)


def token_groups(entries: list[dict]):
    """(token entry, word entries) of a sentence's tokens in order (a
    multi-word token's range entry and its words, or a word's own entry), and
    the empty-word entries. A pair id (a, b) is a range when a < b and a lies
    past the last word; else it is the empty word a.b."""
    groups, empties, open_range, last_word = [], [], None, 0
    for entry in entries:
        id = entry["id"]
        if isinstance(id, tuple) and (id[0] >= id[1] or id[0] <= last_word):
            empties.append(entry)
        elif isinstance(id, tuple):
            open_range = (entry, [])
            groups.append(open_range)
        else:
            last_word = id
            if open_range is not None and id <= open_range[0]["id"][1]:
                open_range[1].append(entry)
            else:
                open_range = None
                groups.append((entry, [entry]))
    return groups, empties


def bioes(length: int, kind: str) -> list[str]:
    if length == 1:
        return [f"S-{kind}"]
    return [f"B-{kind}"] + [f"I-{kind}"] * (length - 2) + [f"E-{kind}"]


def annotate(sentences: list[list[dict]]) -> str:
    """Adds offsets, NER tags, manual expansions and morphemes to the entries
    and returns the document's text."""
    text, entities = [], 0
    position = 0
    for entries in sentences:
        groups, _ = token_groups(entries)
        # Character offsets, and the text they point into.
        for token, _ in groups:
            token["start_char"] = position
            position += len(token["text"])
            token["end_char"] = position
            text.append(token["text"])
            if "SpaceAfter=No" not in token.get("misc", ""):
                text.append(" ")
                position += 1
        # NER: each run of tokens whose first word is a proper noun.
        run: list[dict] = []
        for token, words in groups + [(None, [])]:
            if token is not None and words and words[0].get("upos") == "PROPN":
                run.append(token)
                continue
            if run:
                for member, tag in zip(run, bioes(len(run), ENTITY_TYPES[entities % 4])):
                    member["ner"] = tag
                    member["multi_ner"] = [tag, "O"]
                entities += 1
                run = []
            if token is not None:
                token["ner"] = "O"
        for token, words in groups:
            if token not in words:
                token["manual_expansion"] = True
            for word in words:
                lemma, form = word.get("lemma", ""), word["text"]
                if lemma and len(form) > len(lemma) and form.lower().startswith(lemma.lower()):
                    word["morphemes"] = [form[:len(lemma)], form[len(lemma):]]
    return "".join(text)


def chains_of(sentences: list[list[dict]], lintara) -> list:
    """Per ten sentences, a chain of the first run of proper nouns, the
    pronouns and the empty words (zero anaphora), when it has two mentions or
    more."""
    chains = []
    for first in range(0, len(sentences), CHAIN_SENTENCES):
        mentions, representative = [], None
        for s in range(first, min(first + CHAIN_SENTENCES, len(sentences))):
            words = [e for e in sentences[s] if isinstance(e["id"], int)]
            start = None
            for i, word in enumerate(words + [{}]):
                if word.get("upos") == "PROPN":
                    start = i if start is None else start
                    continue
                if start is not None and representative is None:
                    mentions.append(lintara.CorefMention(s, start, i))
                    representative = " ".join(w["text"] for w in words[start:i])
                start = None
                if word.get("upos") == "PRON":
                    mentions.append(lintara.CorefMention(s, i, i + 1))
            for entry in token_groups(sentences[s])[1]:
                mentions.append(lintara.CorefMention(s, entry["id"], entry["id"]))
        if len(mentions) >= 2:
            chains.append(lintara.CorefChain(len(chains), mentions, representative or "it", 0))
    return chains


def build_document(words: int):
    """The document, and the entries and text it was imported from."""
    import _lintara

    sentences = treebank_sentences(words)
    text = annotate(sentences)
    doc = _lintara.Document.from_dict(sentences, text=text)
    doc.rebuild_entities()
    doc.coref = chains_of(sentences, _lintara)
    return doc, sentences, text


# ---------------------------------------------------------------------------
# Timing

def drain(iterable) -> None:
    collections.deque(iterable, maxlen=0)


def items(doc, entries, text) -> list[tuple[str, object]]:
    """(name, run) of every item timed."""
    sentences = list(doc.sentences)
    tokens = list(doc.iter_tokens())
    words = list(doc.iter_words())
    chooser = random.Random(7)
    token_sample = [tokens[i] for i in sorted(chooser.sample(range(len(tokens)), SAMPLE))]
    word_sample = [words[i] for i in sorted(chooser.sample(range(len(words)), SAMPLE))]
    lemmas = [word.lemma for word in words]

    def set_lemmas():
        for word, lemma in zip(words, lemmas):
            word.lemma = lemma

    runs = [
        ("Document.to_dict", doc.to_dict),
        ("repr(Document)", lambda: repr(doc)),
        ("format(Document) json", lambda: format(doc)),
        ("format(Document, 'c')", lambda: f"{doc:c}"),
        ("Document.from_dict", lambda: type(doc).from_dict(entries, text)),
        ("Sentence.to_dict, all", lambda: [s.to_dict() for s in sentences]),
        (f"Token.to_dict, {SAMPLE:,}", lambda: [t.to_dict() for t in token_sample]),
        (f"Word.to_dict, {SAMPLE:,}", lambda: [w.to_dict() for w in word_sample]),
    ]
    for group, elements, names in (("Word", words, WORD_GETTERS),
                                   ("Token", tokens, TOKEN_GETTERS),
                                   ("Sentence", sentences, SENTENCE_GETTERS)):
        for name in names:
            get = attrgetter(name)
            runs.append((f"{group}.{name}", lambda get=get, elements=elements:
                         drain(map(get, elements))))
    runs += [
        ("Document.coref", lambda: doc.coref),
        ("Document.ents, Span.to_dict", lambda: [span.to_dict() for span in doc.ents]),
        ("Word.lemma = ...", set_lemmas),
    ]
    return runs


def describe(doc) -> dict:
    words = list(doc.iter_words())
    return {
        "sentences": len(doc.sentences), "tokens": doc.num_tokens, "words": doc.num_words,
        "empty_words": sum(len(s.empty_words) for s in doc.sentences),
        "multi_word_tokens": sum(t.is_mwt() for t in doc.iter_tokens()),
        "entities": len(doc.ents), "chains": len(doc.coref),
        "mentions": sum(len(chain.mentions) for chain in doc.coref),
        "words_with_morphemes": sum(bool(w.morphemes) for w in words),
        "json_characters": len(format(doc)), "conllu_characters": len(f"{doc:c}"),
    }


def measure(words: int, passes: int) -> dict:
    """The fastest of `passes` passes of every item, in seconds, and the
    document's shape."""
    doc, sentences, text = build_document(words)
    document = describe(doc)
    runs = items(doc, sentences, text)
    best = {name: math.inf for name, _ in runs}
    for _ in range(passes):
        for name, run in runs:
            gc.collect()
            start = time.perf_counter()
            result = run()
            elapsed = time.perf_counter() - start
            del result
            best[name] = min(best[name], elapsed)
    return {"seconds": best, "document": document}


def document_line(document: dict) -> str:
    return "document: " + ", ".join(f"{value:,} {key.replace('_', ' ')}"
                                    for key, value in document.items())


def compare(args) -> int:
    builds = {"this": args.build_dir, "baseline": args.baseline_build_dir}
    outputs = take_turns(
        builds, [sys.executable, __file__, "--measure", "--words", str(args.words),
                 "--passes", str(args.passes)],
        args.rounds, cpu_set(args.cpus))
    best = {name: best_per_key([out["seconds"] for out in outputs[name]], min)
            for name in builds}
    documents = {name: outputs[name][0]["document"] for name in builds}
    print(document_line(documents["this"]))
    if documents["this"] != documents["baseline"]:
        print("baseline " + document_line(documents["baseline"]))
    print(f"{args.rounds} rounds of {args.passes} passes each, CPUs "
          f"{args.cpus or 'any'}; fastest time of each build, and this build's over the "
          "baseline's")
    print(f"{'item':30} {'this ms':>11} {'baseline ms':>12} {'ratio':>7}")
    ratios = {}
    for name, this in best["this"].items():
        baseline = best["baseline"][name]
        ratios[name] = this / baseline
        print(f"{name:30} {this * 1e3:11.3f} {baseline * 1e3:12.3f} {ratios[name]:7.3f}")
    mean = math.exp(sum(math.log(r) for r in ratios.values()) / len(ratios))
    low, high = min(ratios, key=ratios.get), max(ratios, key=ratios.get)
    print(f"summary: {len(ratios)} items, geometric mean ratio {mean:.3f}, "
          f"lowest {ratios[low]:.3f} ({low}), highest {ratios[high]:.3f} ({high})")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--baseline-build-dir",
                        help="compare with this build of the module, taking turns")
    parser.add_argument("--words", type=int, default=100_000,
                        help="words of the document (UD sentences, repeated as needed)")
    parser.add_argument("--passes", type=int, default=3,
                        help="passes over the items (in each round of a comparison)")
    parser.add_argument("--rounds", type=int, default=6, help="rounds of a comparison")
    parser.add_argument("--cpus", help="comma-separated CPUs to run on")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(args.words, args.passes)))
        return 0
    if args.baseline_build_dir:
        return compare(args)
    if args.cpus:
        os.sched_setaffinity(0, cpu_set(args.cpus))
    sys.path.insert(0, str(ROOT / args.build_dir / "python"))
    result = measure(args.words, args.passes)
    print(document_line(result["document"]))
    print(f"{args.passes} passes, CPUs {args.cpus or 'any'}; fastest time of each item")
    print(f"{'item':30} {'ms':>11}")
    for name, seconds in result["seconds"].items():
        print(f"{name:30} {seconds * 1e3:11.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
