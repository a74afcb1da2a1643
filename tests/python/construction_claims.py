"""Constructors whose arguments' conversion runs Python code of the
caller's, which calls __init__ of the instance being made again, on the
same thread or on another one (run by test_construction_claims.py):

    python -c "import construction_claims; construction_claims.fuzz()" MODELS PACKAGE CASES SEED

calls(models, package) gives a valid call of every constructor of the
module (the processors' loading ones, the three overloads of the
transformer encoder); variants() wraps one argument of a call so that its
conversion runs a hook: a path's __fspath__, a sequence's __len__,
__getitem__ or __iter__, an integer's __index__, a float's __float__, a
mapping's __getitem__. fuzz() makes CASES instances, each initialised by two
threads at random moments with arguments whose conversion runs Python code,
and prints one JSON line per case and one with the memory and the unpacked
folders left at the end."""

import collections.abc
import gc
import json
import os
import pathlib
import random
import resource
import sys
import threading
import time
import warnings

import _lintara as L
from fixtures.transformer_packages import SMALL_VOCABULARY
from test_model_bindings import BPE_VOCABULARY, EMPTY_CHARSMAP, MERGES, XLMR_SCORES, XLMR_VOCABULARY

BEING_LOADED = "RuntimeError: the instance is being loaded by another call"
PROCESSORS = [name for name in dir(L) if name.endswith("Processor") and name != "Processor"]
# Constructors whose arguments all convert without Python code (a str, a
# bool, a bound object).
WITHOUT_PYTHON = {"Document", "CorefAttachment"}


def calls(models, package):
    """[(label, class, args, kwargs)]: a valid call of every constructor
    whose arguments' conversion can run Python code."""
    en = pathlib.Path(models) / "1.14.0" / "en"
    charlm = pathlib.Path(models) / "charlm"
    merges = [list(pair) for pair in MERGES]
    scores, charsmap = [float(score) for score in XLMR_SCORES], list(EMPTY_CHARSMAP)
    table = [
        ("ModelBundle", L.ModelBundle, [str(en / "pos")], {"verify_checksums": True}),
        ("CharLMPlan", L.CharLMPlan, [str(charlm)], {}),
        ("CorefPlan", L.CorefPlan, [str(en / "coref")], {}),
        ("MorphSegPlan", L.MorphSegPlan, [str(en / "morphseg")], {}),
        ("WordPieceTokenizer", L.WordPieceTokenizer, [["[UNK]", "[CLS]", "[SEP]", "a", "##b"]],
         {"max_input_characters_per_word": 50}),
        ("ByteBPETokenizer", L.ByteBPETokenizer, [list(BPE_VOCABULARY), merges], {}),
        ("XLMRobertaTokenizer", L.XLMRobertaTokenizer, [list(XLMR_VOCABULARY), scores, charsmap, 0],
         {}),
        ("TransformerEncoder(wordpiece)", L.TransformerEncoder, [str(package), SMALL_VOCABULARY],
         {"intra_op_threads": 1, "model_max_length": 64}),
        ("TransformerEncoder(bpe)", L.TransformerEncoder,
         [str(package), list(BPE_VOCABULARY), merges, False], {"intra_op_threads": 1}),
        ("TransformerEncoder(unigram)", L.TransformerEncoder,
         [str(package), list(XLMR_VOCABULARY), scores, charsmap, 0], {"model_max_length": 64}),
        ("CorefMention", L.CorefMention, [0, 1, [2, 0]], {}),
        ("CorefChain", L.CorefChain, [0, [L.CorefMention(0, 1, 2)], "a"], {"representative_index": 0}),
        ("ConstituencyTree", L.ConstituencyTree, ["S", [L.ConstituencyTree("a")]], {}),
        ("Pipeline", L.Pipeline, ["en", ["tokenize", "coref"]],
         {"package": {"tokenize": "default", "coref": "default"}, "model_dir": str(models),
          "langid_lang_subset": ["en"]}),
    ]
    for name in PROCESSORS:
        kind = name[:-len("Processor")].lower()
        kwargs = {"lang_subset": ["en", "fr"]} if name == "LangIDProcessor" else {}
        table.append((name, getattr(L, name), [str(en / kind)], kwargs))
    return table


def write_charlm(models):
    from fixtures.charlm_bundles import LOAD_UNITS, charlm_model, write_charlm_bundle
    write_charlm_bundle(pathlib.Path(models) / "charlm", *charlm_model(LOAD_UNITS, hidden=4, emb_dim=3))


# -- arguments whose conversion runs a hook ---------------------------------------

class Path:
    def __init__(self, path, hook):
        self.path, self.hook = path, hook

    def __fspath__(self):
        self.hook()
        return self.path


class Index:
    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __index__(self):
        self.hook()
        return self.value


class Float:
    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __float__(self):
        self.hook()
        return self.value


class Sequence(collections.abc.Sequence):
    """A sequence that runs its hook in one of its methods."""

    def __init__(self, items, hook, method):
        self.items, self.hook, self.method = list(items), hook, method

    def __len__(self):
        if self.method == "__len__":
            self.hook()
        return len(self.items)

    def __getitem__(self, index):
        if self.method == "__getitem__":
            self.hook()
        return self.items[index]


class IteratedSequence(Sequence):
    """One read through its own __iter__."""

    def __iter__(self):
        if self.method == "__iter__":
            self.hook()
        return iter(self.items)


class Mapping(collections.abc.Mapping):
    def __init__(self, items, hook):
        self.entries, self.hook = dict(items), hook

    def __getitem__(self, key):
        self.hook()
        return self.entries[key]

    def __len__(self):
        return len(self.entries)

    def __iter__(self):
        return iter(self.entries)


def is_path(value):
    return isinstance(value, str) and value.startswith("/")


def variants(value):
    """[(label, wrap(hook))]: `value` made into objects whose conversion
    runs `hook`, and so for the first item of a list."""
    if is_path(value):
        return [("__fspath__", lambda hook: Path(value, hook))]
    if isinstance(value, bool) or isinstance(value, str):
        return []
    if isinstance(value, int):
        return [("__index__", lambda hook: Index(value, hook))]
    if isinstance(value, float):
        return [("__float__", lambda hook: Float(value, hook))]
    if isinstance(value, dict):
        return [("mapping __getitem__", lambda hook: Mapping(value, hook))]
    if isinstance(value, list):
        found = [(method, lambda hook, method=method: (
            IteratedSequence if method == "__iter__" else Sequence)(value, hook, method))
                 for method in ("__len__", "__getitem__", "__iter__")]
        if value:
            found += [(f"[0] {label}", lambda hook, wrap=wrap: [wrap(hook), *value[1:]])
                      for label, wrap in variants(value[0])]
        return found
    return []


def positions(args, kwargs):
    """[(name, label, (args, kwargs) of wrap(hook))] for every argument and
    every way its conversion can run Python code."""
    found = []
    for index, value in enumerate(args):
        for label, wrap in variants(value):
            found.append((f"#{index}", label, lambda hook, index=index, wrap=wrap: (
                [*args[:index], wrap(hook), *args[index + 1:]], kwargs)))
    for key, value in kwargs.items():
        for label, wrap in variants(value):
            found.append((key, label, lambda hook, key=key, wrap=wrap: (args, {**kwargs, key: wrap(hook)})))
    return found


def outcome(call):
    """'ok' or 'Class: message' of call()."""
    try:
        call()
        return "ok"
    except Exception as raised:  # noqa: BLE001 - the outcome is reported
        return f"{type(raised).__name__}: {raised}"


def is_made(instance, cls, args, kwargs):
    """Whether the binding layer has the instance as made: a further
    __init__ is refused with its warning about an initialised instance."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        again = outcome(lambda: cls.__init__(instance, *args, **kwargs))
    return again.startswith("TypeError") and any("already-initialized" in str(w.message) for w in caught)


def reentered(cls, args, kwargs, make_arguments, thread):
    """Initialises a new instance with the arguments make_arguments(hook)
    gives, whose hook (its first run) initialises the instance again with
    `args`, `kwargs`, on this thread or on another one. Returns (outer
    outcome, inner outcome, whether the instance is made)."""
    instance = cls.__new__(cls)
    inner = []

    def again():
        inner.append(outcome(lambda: cls.__init__(instance, *args, **kwargs)))

    def hook():
        if inner:
            return
        if thread:
            other = threading.Thread(target=again)
            other.start()
            other.join()
        else:
            again()

    hooked_args, hooked_kwargs = make_arguments(hook)
    outer = outcome(lambda: cls.__init__(instance, *hooked_args, **hooked_kwargs))
    return outer, (inner or ["hook not run"])[0], is_made(instance, cls, args, kwargs)


# -- two threads at random moments --------------------------------------------------

def left(scratch):
    return sorted(os.listdir(scratch))


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def fuzz_case(rng, table):
    """Two threads initialise one instance, each with arguments of its own
    whose conversion runs Python code that sleeps a random while (or
    none); the second thread starts after a random delay. Exactly one
    initialisation makes the instance, the other is refused as being loaded
    (or, once the instance is made, by the binding layer), and the instance
    works."""
    label, cls, args, kwargs = rng.choice(table)
    found = positions(args, kwargs)
    instance = cls.__new__(cls)
    results = [None, None]
    barrier = threading.Barrier(2)

    def initialise(slot, delay):
        if found:
            _, _, make = rng.choice(found)
            pause = rng.choice([0, 0, rng.uniform(0, 0.02)])
            call_args, call_kwargs = make(lambda: time.sleep(pause))
        else:
            call_args, call_kwargs = args, kwargs
        barrier.wait()
        time.sleep(delay)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            results[slot] = outcome(lambda: cls.__init__(instance, *call_args, **call_kwargs))

    threads = [threading.Thread(target=initialise, args=(k, rng.choice([0, rng.uniform(0, 0.03)])))
               for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    made = is_made(instance, cls, args, kwargs)
    del instance
    gc.collect()
    return {"case": label, "results": results, "made": made}


def fuzz():
    models, package, cases, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    table = calls(models, package)
    scratch = os.environ["TMPDIR"]
    # A first round, then the figures that the rest must keep.
    for _ in range(max(cases // 4, 1)):
        print(json.dumps(fuzz_case(rng, table)), flush=True)
    before = rss_kib()
    for _ in range(cases):
        print(json.dumps(fuzz_case(rng, table)), flush=True)
    gc.collect()
    print(json.dumps({"rss_before_kib": before, "rss_after_kib": rss_kib(), "left": left(scratch)}),
          flush=True)
