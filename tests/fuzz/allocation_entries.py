"""The entry points of the allocation fuzzer (allocation_fuzz.py): every
Python entry point of _lintara as a call made anew at each point, over the
objects of the lab (fuzz_lab: the pipeline of every processor, its
processors, the plans, the subword tokenizers, the transformer encoder,
the expanding MWT models) and two annotated documents.

An entry's `make(objects, k)` returns a `Call`: the function to call with
its inputs made beforehand, the documents it is handed (whose state is
checked after the call) and the comparable form of its result. Entries
whose objects cache what they have seen (the subword tokenizers' word
caches, and everything that tokenizes through them: the encoder,
coreference, the pipeline) are `fresh`: their inputs hold words numbered
by k, so that each point meets words its objects have not cached, and the
reference of a point is computed on a twin of the objects.

The groups: "run" (pipeline runs, processors' runs and direct calls, the
plans, tokenizers and encoder), "read" (getters, views and their
iteration, the dictionary and text forms, to_conll, equality and hashing),
"write" (setters, rebuild_entities), "make" (Document, from_dict, tree and
coreference values, the module's functions), "load" (bundles, plans,
processors, pipelines, tokenizers, the encoder) and "free" (the last
reference to a document with trees, a tree, a pipeline, ... let go)."""

from __future__ import annotations

import itertools
import random
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
for _path in (HERE, ROOT / "tests" / "python", ROOT / "tests"):
    if str(_path) not in sys.path:
        sys.path.append(str(_path))

from interrupted_runs import RECORD_FIELDS, document_state  # noqa: E402
from thread_fuzz import build_accesses, chain_form, draw_value  # noqa: E402

# The text of the pipeline's runs: two sentences, an entity in each, a
# pronoun for coreference (a run of the whole pipeline makes some 13,000
# allocations).
TEXT = "Ada Lovelace wrote it. She met Babbage in London."


# The two texts of the runs over lists.
TEXTS = [TEXT, "Babbage saw her. It rained in Paris."]


def fresh_text(k: int) -> str:
    """TEXT with words numbered by k (none of them cached before)."""
    return f"Ada{k} Lovelace wrote it. She met Babbage{k} in London."


def fresh_words(k: int, n: int = 4) -> list[str]:
    return [f"w{k}x{i}" for i in range(n)] + ["the", "cat"]


@dataclass
class Call:
    """`function()` is the call; `documents` the documents handed in;
    `result(value)` the comparable form of what it returned."""
    function: Callable[[], Any]
    documents: list = field(default_factory=list)
    result: Callable[[Any], Any] | None = None
    keep: Any = None  # objects the call's inputs need alive


@dataclass
class Entry:
    name: str
    group: str
    make: Callable[[dict, int], Call]
    fresh: bool = False


# ---------------------------------------------------------------------------
# Comparable forms.

def frozen(value: Any) -> Any:
    """A result as plain data (lists, dicts, strs, numbers), equal for equal
    results: documents as their whole state, handles, views and iterators by
    content, values by their fields; loaded objects by their class alone
    (the entries that load compare what the loaded object computes)."""
    L = sys.modules["_lintara"]
    if value is None or isinstance(value, (bool, int, float, str, bytes)):
        return value
    if isinstance(value, (list, tuple)):
        return [frozen(v) for v in value]
    if isinstance(value, dict):
        return {str(k): frozen(v) for k, v in value.items()}
    if isinstance(value, L.Document):
        return ["Document", frozen(document_state(value))]
    if isinstance(value, (L.Sentence, L.Token, L.Word, L.Span)):
        extra = [value.index] if isinstance(value, L.Sentence) else []
        return [type(value).__name__, *extra, frozen(value.to_dict())]
    name = type(value).__name__
    if name.endswith("Sequence") or name.endswith("Iterator"):
        return [name, [frozen(v) for v in value]]
    if isinstance(value, L.ConstituencyTree):
        return ["tree", str(value)]
    if isinstance(value, L.CorefChain):
        return ["chain", frozen(chain_form(value))]
    if isinstance(value, L.CorefMention):
        return ["mention", value.sentence, frozen(value.start_word), frozen(value.end_word)]
    if isinstance(value, L.CorefAttachment):
        return ["attachment", frozen(chain_form(value.chain)), value.is_start, value.is_end,
                value.is_representative]
    if type(value) in RECORD_FIELDS:
        return [name] + [frozen(getattr(value, f)) for f in RECORD_FIELDS[type(value)]]
    if isinstance(value, L.TensorDescriptor):
        return [name, value.name, value.dtype, list(value.shape), value.offset, value.nbytes,
                value.sha256]
    if isinstance(value, Path):
        return str(value)
    if type(value).__module__ == "torch":
        return ["tensor", str(value.dtype), list(value.shape), value.tolist()]
    return ["object", name]


def bundle_form(bundle) -> list:
    """Everything a bundle tells, every tensor's view included."""
    return frozen([bundle.path, bundle.language, bundle.processor, bundle.package,
                   bundle.tovaro_version, bundle.resources_version, bundle.checksums_verified,
                   bundle.tensor_file_size, bundle.tensor_names,
                   [bundle.tensor(name) for name in bundle.tensor_names]])


# ---------------------------------------------------------------------------
# The documents: one the pipeline annotated (trees, sentiment, coreference,
# entities, morphemes), and one built from records with what no model of
# the lab writes (a multi-word token, an empty word, a zero mention,
# comments, spacing that needs escapes).

def pipeline_document(objects: dict):
    return objects["pipeline"](TEXT)


def records_document(objects: dict):
    import sample_docs

    L = objects["module"]
    doc = sample_docs.sample_document()
    doc.lang = "en"
    first = doc.sentences[0]
    first.constituency = L.ConstituencyTree("ROOT", [L.ConstituencyTree("S", [
        L.ConstituencyTree("NP", [L.ConstituencyTree("NNS", [L.ConstituencyTree("Dogs")])]),
        L.ConstituencyTree("VP", [L.ConstituencyTree("VBP", [L.ConstituencyTree("bark")])])])])
    doc.coref = [L.CorefChain(0, [L.CorefMention(0, 0, 1), L.CorefMention(2, 0, 1)], "Dogs", 0),
                 L.CorefChain(1, [L.CorefMention(2, (3, 1), (3, 1))], "be")]
    first.tokens[2].spaces_after = "\t\u00a0|\\"
    first.words[1].morphemes = ["ba", "rk"]
    doc.sentences[1].tokens[3].multi_ner = ["B-GPE", "B-LOC"]
    return doc


DOCUMENTS = {"pipeline": pipeline_document, "records": records_document}


def shared_document(objects: dict, kind: str):
    """The child's document of a kind, made once: reads share it."""
    key = ("document", kind)
    if key not in objects:
        objects[key] = DOCUMENTS[kind](objects)
    return objects[key]


def handle(doc, kind: str):
    """The handle of a kind that a read or write uses: the first sentence
    (a tree in both documents), its token and word with the most
    annotation, the first entity, a view, an iterator. Chosen by index, not
    by iterating (a first-use point must be the process's first iteration
    of a view)."""
    sentence = doc.sentences[0]
    tokens = sentence.tokens
    words = sentence.all_words
    if kind == "document":
        return doc
    if kind == "sentence":
        return sentence
    if kind == "token":
        return max((tokens[i] for i in range(len(tokens))),
                   key=lambda t: len(t.words) * 10 + bool(t.misc))
    if kind == "word":
        return max((words[i] for i in range(len(words))),
                   key=lambda w: len(w.coref_chains) * 10 + len(w.morphemes or []))
    if kind == "span":
        return doc.ents[0]
    if kind == "view":
        return words
    if kind == "iterator":
        return iter(words)
    raise KeyError(kind)


# ---------------------------------------------------------------------------
# Reads and writes of documents: the thread fuzzer's accesses (every
# property of each class, the dictionary and text forms, the views), and
# what they leave out.

def view_reads() -> dict[str, Callable]:
    """Every way of reading each view class (the tree's among them)."""
    views = {
        "Document.sentences": lambda d: d.sentences, "Document.ents": lambda d: d.ents,
        "Sentence.tokens": lambda d: d.sentences[0].tokens,
        "Sentence.words": lambda d: d.sentences[0].words,
        "Sentence.all_words": lambda d: d.sentences[-1].all_words,
        "Sentence.empty_words": lambda d: d.sentences[-1].empty_words,
        "Token.words": lambda d: max(d.sentences[-1].tokens, key=lambda t: len(t.words)).words,
        "Span.tokens": lambda d: d.ents[0].tokens,
        "ConstituencyTree.children": lambda d: d.sentences[0].constituency.children,
    }
    reads = {}
    for name, get in views.items():
        reads.update({
            f"len({name})": lambda d, g=get: len(g(d)),
            f"{name}[0]": lambda d, g=get: g(d)[0],
            f"{name}[-1]": lambda d, g=get: g(d)[-1],
            f"{name}[1:]": lambda d, g=get: g(d)[1:],
            f"{name}[::-1]": lambda d, g=get: g(d)[::-1],
            f"list({name})": lambda d, g=get: list(g(d)),
            f"list(reversed({name}))": lambda d, g=get: list(reversed(g(d))),
            f"next(iter({name}))": lambda d, g=get: next(iter(g(d))),
            f"{name}[0] in": lambda d, g=get: g(d)[0] in g(d),
            f"repr({name})": lambda d, g=get: repr(g(d)),
        })
    return reads


def document_reads(L) -> dict[str, tuple[str, Callable]]:
    """name -> (handle kind, read(handle))."""
    reads = {}
    for name, (kind, klass, function) in build_accesses(L).items():
        if klass == "reader" and kind not in ("view", "iterator"):
            reads[name] = (kind, lambda h, f=function: f(h, None))
        elif klass == "identity":
            # The same twice (a hash is the handle's own, not its content's).
            reads[name] = (kind, lambda h, f=function: f(h, None) == f(h, None))
    reads.update({
        "format(Document, '')": ("document", lambda h: format(h, "")),
        "f'{Document}'": ("document", lambda h: f"{h}"),
        "format(Sentence, 'json')": ("sentence", lambda h: format(h, "json")),
        "Document.codepoint_count": ("document", lambda h: h.codepoint_count),
        "Document.iter_words() reversed": ("document", lambda h: list(h.iter_words())[::-1]),
        "Word.coref_chains[0].to_json()": ("word", lambda h: [a.to_json() for a in h.coref_chains]),
        "Document.coref mentions": ("document", lambda h: [c.mentions for c in h.coref]),
        "ConstituencyTree reads": ("sentence", lambda h: tree_reads(h.constituency)),
        "Sentence.constituency str": ("sentence", lambda h: str(h.constituency)),
    })
    for name, read in view_reads().items():
        reads[name] = ("document", read)
    return reads


def tree_reads(tree) -> list:
    """Every member of a tree and of its first child."""
    child = tree.children[0]
    return [tree.label, len(tree), tree.is_leaf(), tree.is_preterminal(), tree.leaf_labels(),
            str(tree), repr(child), tree == child, child == tree.children[0], list(tree.children)]


def document_writes(L) -> dict[str, tuple[str, Callable]]:
    """name -> (handle kind, write(handle, value)): every setter and
    rebuild_entities, with the value the thread fuzzer draws for it."""
    return {name: (kind, function) for name, (kind, klass, function) in build_accesses(L).items()
            if klass == "writer"}


def written_value(L, name: str, handle):
    """The value of a write: drawn as the thread fuzzer draws it, from a
    generator seeded by the write's name (the same at every point)."""
    lengths = {id(handle): len(handle.sent.words)} if hasattr(handle, "sent") else {}
    value = draw_value(L, name, "writer", handle, random.Random(name),
                       {"sentence_lengths": lengths})
    if name in ("Document.coref=", "Sentence.constituency=") and not value:
        # The empty value only clears; the other one builds.
        value = draw_value(L, name, "writer", handle, random.Random(name + "/1"),
                           {"sentence_lengths": lengths})
    return value


# ---------------------------------------------------------------------------
# Computing calls: the lab's rows (every computing entry point), at size 1,
# with lists of two distinct documents for the bulk runs.

def lab_row_entries(lab_models, rows: dict) -> list[Entry]:
    entries = []
    for name, make_row in rows.items():
        fresh = "Tokenizer." in name or name == "TransformerEncoder.tokenize"

        def make(objects, k, make_row=make_row, fresh=fresh):
            lab_models.SERIAL = itertools.count(k * 1000 if fresh else 0)
            function, args = make_row(objects, 1)
            return Call(lambda: function(*args), documents_in(objects["module"], args))

        entries.append(Entry(name, "run", make, fresh=fresh))
    return entries


def documents_in(L, args) -> list:
    """The documents among a call's arguments (in lists too), each once."""
    found = []
    for arg in args:
        for item in (arg if isinstance(arg, list) else [arg]):
            if isinstance(item, L.Document) and not any(item is d for d in found):
                found.append(item)
    return found


def bulk_entries(lab_models) -> list[Entry]:
    """Each processor's bulk_process over two distinct documents, and the
    pipeline's list runs over two texts or documents."""
    entries = []
    for name in lab_models.ALL.split(","):
        def make(objects, k, name=name):
            docs = [lab_models.annotated(objects, name, 1) for _ in range(2)]
            return Call(lambda: objects["processors"][name].bulk_process(docs), docs)

        entries.append(Entry(f"{name}.bulk_process", "run", make))
    # The pipeline's runs see the same text at every point (its coreference
    # step tokenizes through a word cache: the fresh entries of
    # fresh_component_entries meet a cold one).
    for method in ("__call__", "process", "bulk_process", "process_many"):
        for kind in ("strs", "documents"):
            def make(objects, k, method=method, kind=kind):
                L = objects["module"]
                items = TEXTS if kind == "strs" else [L.Document(t) for t in TEXTS]
                function = getattr(objects["pipeline"], method)
                return Call(lambda: function(items), documents_in(L, [items]))

            entries.append(Entry(f"Pipeline.{method}-{kind}", "run", make))
    for method in ("__call__", "process"):
        for kind in ("str", "document"):
            def make(objects, k, method=method, kind=kind):
                L = objects["module"]
                item = TEXT if kind == "str" else L.Document(TEXT)
                function = getattr(objects["pipeline"], method)
                return Call(lambda: function(item), documents_in(L, [item]))

            entries.append(Entry(f"Pipeline.{method}-{kind}", "run", make))
    entries.append(Entry("Pipeline.__call__-fresh", "run", lambda o, k: Call(
        lambda t=fresh_text(k): o["pipeline"](t)), fresh=True))
    return entries


def fresh_component_entries() -> list[Entry]:
    """The computing calls that tokenize through a word cache, on words
    none of them has seen."""
    def coref_process(objects, k):
        doc = objects["prerequisites"]["coref"](fresh_text(k))
        return Call(lambda: objects["processors"]["coref"].process(doc), [doc])

    return [
        Entry("TransformerEncoder.encode-fresh", "run", lambda o, k: Call(
            lambda w=fresh_words(k): o["encoder"].encode(w)), fresh=True),
        Entry("CorefPlan.resolve-fresh", "run", lambda o, k: Call(
            lambda w=fresh_words(k): o["coref"].resolve(w, [0] * 3 + [1] * (len(w) - 3))),
            fresh=True),
        Entry("coref.process-fresh", "run", coref_process, fresh=True),
    ]


# ---------------------------------------------------------------------------
# Documents and values made from Python, and the module's functions.

def make_entries() -> list[Entry]:
    def from_dict(objects, k):
        doc = shared_document(objects, "records")
        dicts, text = doc.to_dict(), doc.text
        L = objects["module"]
        return Call(lambda: L.Document.from_dict(dicts, text))

    def tree(objects, k):
        L = objects["module"]
        leaves = [L.ConstituencyTree(w) for w in ("the", "cat", "sat")]
        return Call(lambda: L.ConstituencyTree("ROOT", [L.ConstituencyTree("S", [
            L.ConstituencyTree("NP", leaves[:2]), L.ConstituencyTree("VP", leaves[2:])])]))

    def coref_values(objects, k):
        L = objects["module"]
        return Call(lambda: L.CorefAttachment(L.CorefChain(
            3, [L.CorefMention(0, 1, 3), L.CorefMention(1, (2, 1), (2, 1))], "the dog", 0),
            True, False, True))

    return [
        Entry("Document(text)", "make", lambda o, k: Call(
            lambda: o["module"].Document(TEXT + " \u00e9t\u00e9"))),
        Entry("Document.from_dict", "make", from_dict),
        Entry("ConstituencyTree()", "make", tree),
        Entry("CorefAttachment(CorefChain(CorefMention))", "make", coref_values),
        Entry("processor_specs()", "make", lambda o, k: Call(o["module"].processor_specs)),
        Entry("native_version()", "make", lambda o, k: Call(o["module"].native_version)),
        Entry("TransformerEncoder.runtime_version()", "make", lambda o, k: Call(
            o["module"].TransformerEncoder.runtime_version)),
    ]


# ---------------------------------------------------------------------------
# Loading, each object compared by what it computes (or, for a bundle, by
# everything it tells).

def run_form(processor, objects):
    """What a processor writes into a document of what it needs."""
    import lab_models

    doc = lab_models.annotated(objects, processor.name, 1)
    processor.process(doc)
    return frozen(doc)


def load_entries(lab_models) -> list[Entry]:
    from fixtures.transformer_packages import SMALL_VOCABULARY
    from fuzz_targets import PLAN_CLASSES, PROCESSOR_CLASSES

    def en(objects, name):
        return Path(objects["root"]) / "1.14.0" / "en" / name

    entries = []
    for family, class_name in PROCESSOR_CLASSES.items():
        def make(objects, k, family=family, class_name=class_name):
            cls = getattr(objects["module"], class_name)
            path = en(objects, family)
            return Call(lambda: cls(path, True), result=lambda p: run_form(p, objects))

        entries.append(Entry(f"{class_name}(path)", "load", make))
    for family, class_name in PLAN_CLASSES.items():
        def make(objects, k, family=family, class_name=class_name):
            cls = getattr(objects["module"], class_name)
            path = Path(objects["root"]) / "charlm" if family == "charlm" else en(objects, family)
            probe = {"charlm": lambda p: p.encode(["abab", "ba"]),
                     "coref": lambda p: p.resolve(["the", "cat", "it"], [0, 0, 0]),
                     "morphseg": lambda p: p.segment_many(["abab", "ba"])}[family]
            return Call(lambda: cls(path, True), result=lambda p: frozen(probe(p)))

        entries.append(Entry(f"{class_name}(path)", "load", make))
    for family in ("morphseg", "coref"):
        entries.append(Entry(f"ModelBundle({family})", "load", lambda o, k, f=family: Call(
            lambda: o["module"].ModelBundle(en(o, f), True), result=bundle_form)))
    entries.append(Entry("Pipeline(every processor)", "load", lambda o, k: Call(
        lambda: o["module"].Pipeline("en", lab_models.ALL, model_dir=o["root"]),
        result=lambda p: frozen(p(TEXT)))))
    entries.append(Entry("Pipeline(lemma package)", "load", lambda o, k: Call(
        lambda: o["module"].Pipeline("en", "tokenize,lemma", package={"lemma": "default"},
                                     model_dir=o["root"], verify_model_checksums=True),
        result=lambda p: frozen(p(TEXT)))))
    entries.append(Entry("TransformerEncoder(package)", "load", lambda o, k: Call(
        lambda: o["module"].TransformerEncoder(o["package"], SMALL_VOCABULARY),
        result=lambda e: frozen(e.encode(["the", "cat", "sat"])))))
    for name, make_tokenizer in lab_models.TOKENIZERS.items():
        entries.append(Entry(f"{name} tokenizer()", "load", lambda o, k, m=make_tokenizer: Call(
            m, result=lambda t: frozen(t.encode(["the", "cat", "thecat"])))))
    return entries


def object_reads(lab_models) -> list[Entry]:
    """The getters of the loaded objects: processors, pipeline, plans,
    bundles, tokenizers, encoder."""
    reads = {
        "Pipeline getters": lambda o: [repr(o["pipeline"]), o["pipeline"].lang,
                                       o["pipeline"].package, o["pipeline"].model_dir,
                                       o["pipeline"].resources_version,
                                       [repr(p) for p in o["pipeline"].processors]],
        "Processor getters": lambda o: [[p.name, p.requires, p.provides, p.module, p.implemented,
                                         repr(p), p.bundle_path] for p in o["processors"].values()],
        "Processor own getters": lambda o: [
            o["processors"]["langid"].lang_subset, o["processors"]["constituency"].uses_xpos,
            o["processors"]["coref"].predicts_singletons,
            o["processors"]["coref"].predicts_zero_anaphora],
        "Plan getters": lambda o: [o["charlm"].is_forward, o["charlm"].hidden_size,
                                   o["coref"].predicts_singletons,
                                   o["coref"].predicts_zero_anaphora],
        "Plan.bundle": lambda o: [bundle_form(o[p].bundle) for p in ("charlm", "coref",
                                                                        "morphseg")],
        "Tokenizer getters": lambda o: [[o[t].vocabulary_size, o[t].cache_size > -1,
                                         o[t].highway_enabled] for t in lab_models.TOKENIZERS],
        "TransformerEncoder getters": lambda o: [o["encoder"].model_path],
    }
    return [Entry(name, "read", lambda o, k, r=read: Call(lambda: r(o))) for name, read in
            reads.items()]


# ---------------------------------------------------------------------------
# Letting go of the last reference: a destructor that allocates, or frees
# what an exception left, shows here.

def free_entries(lab_models) -> list[Entry]:
    def let_go(make_object):
        def make(objects, k):
            held = [make_object(objects)]
            return Call(held.clear, keep=held)
        return make

    def deep_tree(objects):
        L = objects["module"]
        tree = L.ConstituencyTree("x")
        for depth in range(200):
            tree = L.ConstituencyTree(f"n{depth}", [tree, L.ConstituencyTree("y")])
        return tree

    return [
        Entry("free Document (pipeline)", "free", let_go(pipeline_document)),
        Entry("free Document (records)", "free", let_go(records_document)),
        Entry("free ConstituencyTree", "free", let_go(deep_tree)),
        Entry("free Sentence.constituency=None", "free", lambda o, k: (lambda doc: Call(
            lambda: setattr(doc.sentences[0], "constituency", None), [doc]))(
                pipeline_document(o))),
        Entry("free Pipeline", "free", let_go(lambda o: o["module"].Pipeline(
            "en", lab_models.ALL, model_dir=o["root"]))),
        Entry("free MorphSegPlan", "free", let_go(lambda o: o["module"].MorphSegPlan(
            Path(o["root"]) / "1.14.0" / "en" / "morphseg"))),
    ]


# ---------------------------------------------------------------------------

def all_entries(L, lab_models, rows: dict) -> dict[str, Entry]:
    """Every entry point by name (the lab's rows at size 1, the runs over
    lists of two, the fresh runs, reads and writes over each document,
    making, loading and letting go)."""
    entries: list[Entry] = []
    singles = {name: row for name, row in rows.items()
               if not name.endswith(".bulk_process") and "-strs" not in name
               and "-documents" not in name and not name.startswith("Pipeline.")}
    entries += lab_row_entries(lab_models, singles)
    entries += bulk_entries(lab_models)
    entries += fresh_component_entries()
    for doc_kind in DOCUMENTS:
        for name, (kind, read) in document_reads(L).items():
            entries.append(Entry(f"{name} @{doc_kind}", "read", lambda o, k, kind=kind, read=read,
                                 d=doc_kind: reading(o, d, kind, read)))
        for name, (kind, write) in document_writes(L).items():
            entries.append(Entry(f"{name} @{doc_kind}", "write", lambda o, k, name=name,
                                 kind=kind, write=write, d=doc_kind: writing(o, d, name, kind,
                                                                             write)))
    entries += object_reads(lab_models)
    entries += make_entries()
    entries += load_entries(lab_models)
    entries += free_entries(lab_models)
    table = {}
    for entry in entries:
        if entry.name in table:
            raise ValueError(f"two entries named {entry.name}")
        table[entry.name] = entry
    return table


def reading(objects: dict, doc_kind: str, kind: str, read: Callable) -> Call:
    doc = shared_document(objects, doc_kind)
    target = doc if kind == "document" else handle(doc, kind)
    return Call(lambda: read(target), [doc])


def writing(objects: dict, doc_kind: str, name: str, kind: str, write: Callable) -> Call:
    doc = DOCUMENTS[doc_kind](objects)
    target = handle(doc, kind)
    value = written_value(objects["module"], name, target)
    return Call(lambda: write(target, value), [doc])
