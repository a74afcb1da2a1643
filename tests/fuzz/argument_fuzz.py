#!/usr/bin/env python3
"""Argument fuzzer: calls the string-taking entry points of _lintara (the
pipeline, every processor class, the document classes and their setters,
the dictionary import, model bundles, plans, the subword tokenizers and the
transformer encoder) with odd arguments, each call in a child process with a
memory and a time limit.

    python3 tests/fuzz/argument_fuzz.py [options]
    python3 tests/fuzz/argument_fuzz.py --list
    python3 tests/fuzz/argument_fuzz.py --replay OUT/findings/NAME
    python3 tests/fuzz/argument_fuzz.py --source 'L.Pipeline("en", "\\ud800")' --entry 'Pipeline()'

A case is an entry point, one of its arguments (a "slot"), the objects it
is called on (a "setup": a loaded or unloaded processor, a pipeline over a
model directory, a document, ...) and a value for that argument, drawn from
the case's seed: strings with lone surrogates, NUL and control characters,
strings of 1-16 MB, bytes that are not UTF-8, bytearray, str subclasses,
os.PathLike objects that return odd things or raise, wrong types (int,
float, None, bytes, dict, set, generators), wrong containers (nested wrong,
one bad element, Sequences and Mappings whose methods misbehave) and empty
strings and lists; the other arguments keep valid values. A share of the
cases (--hook-share) hold a hooked object (container_hooks.py): an element,
key or container whose __len__, __getitem__, __iter__, __index__,
__float__, __fspath__, __eq__ or __hash__ clears, extends or reorders the
containers around it, drops the last reference to itself, or calls the same
or another entry point again, during the conversion. Every value is a small
tree that renders to Python source, so a case is a snippet that runs as it
is printed.

Outcomes, per case: accepted (the call returned, and reading the result
back raised nothing); ordinary (an exception the entry point may raise:
TypeError, ValueError and its subclasses such as UnicodeEncodeError and
ProcessorRequirementsError, the error the fuzzer's own objects raise passed
through, and per entry point the library's classes: ModelBundleError and its
subclasses and ProcessorNotImplementedError where models load or run,
WordPieceError, SubwordError and TransformerError for the tokenizers and the
encoder, IndexError and OverflowError for the document classes); other (any
other exception, among them UnicodeDecodeError, a plain RuntimeError such as
"std::bad_cast", SystemError); crash (a signal, a sanitizer report, or an
abort such as "Critical nanobind error"); hang (the time limit); oom
(MemoryError, std::bad_alloc, the memory limit). Other, crash, hang and oom
are findings: each distinct one (entry point, slot, outcome, exception class,
message, and whether the value held a lone surrogate, non-UTF-8 bytes, a
huge string or control characters) is minimised and saved with a reproducer
under OUT/findings/.

The parent imports _lintara but never calls it; each case is a fork of it.
The fixture bundles are tests/fuzz/fuzz_bases.py's (BUILD/fuzz-bases, written
there once as for the model fuzzer); a run copies a model directory from
them and makes a few odd paths (a symbolic link loop, a dangling link, a
directory name that is not UTF-8) under OUT/fixtures/.
"""

from __future__ import annotations

import argparse
import collections
import fnmatch
import gc
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))

from fuzz_targets import PROCESSOR_CLASSES  # noqa: E402
from fuzz_children import (Children, Ended, abnormal_end, exception_report,  # noqa: E402
                           print_counts, send_fuzzer_error, write_finding)
from model_fuzz import (OOM_PATTERNS, campaign_arguments, first_line,  # noqa: E402
                        fuzzer_arguments, import_lintara, normalised_message, prepare, send)

FINDINGS = ("other", "crash", "hang", "oom")
MEGABYTE = 1 << 20
# The variables a case may use for its fixtures (make_fixtures).
FIXTURE_NAMES = ("MODELS", "BASES", "PATHS", "ODD")

# ---------------------------------------------------------------------------
# Helpers the cases use: defined in the child's namespace and, as far as a
# reproducer uses them, written into it.

HELPERS = {
    "FuzzProbeError": '''
class FuzzProbeError(Exception):
    """Raised by the fuzzer's own objects; passing it through is ordinary."""
''',
    "StrSub": '''
class StrSub(str):
    """A str subclass whose Python-level methods all raise."""
    def __len__(self): raise FuzzProbeError("len")
    def __iter__(self): raise FuzzProbeError("iter")
    def __getitem__(self, i): raise FuzzProbeError("getitem")
    def __str__(self): raise FuzzProbeError("str")
    __hash__ = str.__hash__
''',
    "Seq": '''
import collections.abc
class Seq(collections.abc.Sequence):
    """A Sequence whose length or items misbehave as `mode` says."""
    def __init__(self, items, mode):
        self.items, self.mode = list(items), mode
    def __len__(self):
        mode, n = self.mode, len(self.items)
        if mode == "len_raises": raise FuzzProbeError("len")
        return {"len_huge": 1 << 40, "len_short": min(n, 1), "len_long": n + 5,
                "len_negative": -1}.get(mode, n)
    def __getitem__(self, i):
        if self.mode == "getitem_raises" and i == len(self.items) - 1:
            raise FuzzProbeError("getitem")
        return self.items[i]
''',
    "OldSeq": '''
class OldSeq:
    """The old sequence protocol only: __len__ and __getitem__."""
    def __init__(self, items): self.items = list(items)
    def __len__(self): return len(self.items)
    def __getitem__(self, i): return self.items[i]
''',
    "Map": '''
import collections.abc
class Map(collections.abc.Mapping):
    """A Mapping whose items() misbehaves as `mode` says."""
    def __init__(self, pairs, mode):
        self.pairs, self.mode = list(pairs), mode
    def __getitem__(self, key):
        if self.mode == "getitem_raises": raise FuzzProbeError("getitem")
        return dict(self.pairs)[key]
    def __iter__(self): return iter([k for k, _ in self.pairs])
    def __len__(self):
        if self.mode == "len_raises": raise FuzzProbeError("len")
        return len(self.pairs)
    def items(self):
        mode, pairs = self.mode, self.pairs
        if mode == "items_raises": raise FuzzProbeError("items")
        if mode == "items_not_pairs": return [k for k, _ in pairs] + [1]
        if mode == "items_lists": return [[k, v] for k, v in pairs]
        if mode == "items_triples": return [(k, v, v) for k, v in pairs]
        if mode == "items_not_iterable": return 5
        if mode == "items_generator": return ((k, v) for k, v in pairs)
        return list(pairs)
''',
    "PathLike": '''
class PathLike:
    """os.PathLike whose __fspath__ returns `inner` (whatever it is) or raises."""
    def __init__(self, inner, mode="ok"): self.inner, self.mode = inner, mode
    def __fspath__(self):
        if self.mode == "raises": raise FuzzProbeError("fspath")
        return self.inner
''',
    "ClassRaises": '''
class ClassRaises:
    """isinstance() checks against an ABC fail on it."""
    @property
    def __class__(self): raise FuzzProbeError("__class__")
''',
    "raising_iter": '''
def raising_iter(items):
    yield from items
    raise FuzzProbeError("iteration")
''',
    "IntLike": '''
class IntLike:
    def __init__(self, n): self.n = n
    def __index__(self): return self.n
    def __int__(self): return self.n
''',
    "IntRaises": '''
class IntRaises:
    def __index__(self): raise FuzzProbeError("index")
    def __int__(self): raise FuzzProbeError("int")
    def __float__(self): raise FuzzProbeError("float")
''',
    "pathlib": "import pathlib\n",
    "numpy": "import numpy\n",
    "UserStr": '''
class UserStr(str):
    """A user's own str subclass."""
''',
    # hooked() and wired(): objects whose methods change the containers
    # around them, or raise, during a conversion (every hooked value renders
    # as wired(...)); once(): sequences that can be read once.
    "wired": (HERE / "container_hooks.py").read_text(encoding="utf-8"),
    "once": "",
}
# Helpers that others need (defined first).
HELPER_NEEDS = {"StrSub": ["FuzzProbeError"], "Seq": ["FuzzProbeError"], "Map": ["FuzzProbeError"],
                "PathLike": ["FuzzProbeError"], "ClassRaises": ["FuzzProbeError"],
                "raising_iter": ["FuzzProbeError"], "IntRaises": ["FuzzProbeError"],
                "once": ["wired"]}


def helper_source(source: str) -> str:
    """The helpers a program uses (any helper named in it, and what that one
    needs), defined in dependency order."""
    names = [n for n in HELPERS if re.search(rf"\b{n}\b", source)]
    ordered: list[str] = []
    for name in ["FuzzProbeError", *names]:
        for needed in [*HELPER_NEEDS.get(name, []), name]:
            if needed not in ordered:
                ordered.append(needed)
    return "".join(HELPERS[name].lstrip("\n") for name in ordered)


# ---------------------------------------------------------------------------
# Values: JSON trees that render to Python source.
#
#   ["s", text]  ["rep", text, count]  ["cat", [parts]]  ["strsub", text]
#   ["bytes", latin1]  ["bytearray", latin1]  ["int", n]  ["float", "repr"]
#   ["bool", b]  ["none"]  ["obj"]  ["expr", source]  ["doc", text]
#   ["list"|"tuple"|"set"|"gen"|"gen_raises"|"oldseq", [items]]
#   ["repl", item, count]  ["dict", [[k, v]]]  ["seq", [items], mode]
#   ["map", [[k, v]], mode]  ["pathlike", inner, mode]  ["path", text]
#   ["intlike", n]  ["intraises"]  ["class_raises"]
#   ["fromdict", [["list", [words]], ...]] (a document of those sentences)
#   ["hook", kind, inner, method, action, target] (container_hooks.hooked; an
#   action ["call", source] runs that source: a call back into the module)
#   ["once", inner, mode] (container_hooks.once: the items of `inner`, read once)
#   ["strcls", class, inner] (`inner`, a str, as an instance of a str subclass:
#   "numpy.str_" or "UserStr")

# Nodes whose second element is a list of values.
CONTAINERS = ("cat", "list", "tuple", "set", "gen", "gen_raises", "oldseq", "seq", "fromdict")


# Nodes that render the same whatever they hold, and nodes that wrap their one
# text or number in a call.
ATOMS = {"none": "None", "obj": "object()", "intraises": "IntRaises()",
         "class_raises": "ClassRaises()"}
WRAPPERS = {"strsub": "StrSub", "doc": "L.Document", "path": "pathlib.Path", "intlike": "IntLike"}


def render(value: list) -> str:
    tag = value[0]
    if tag in ATOMS:
        return ATOMS[tag]
    if tag in WRAPPERS:
        return f"{WRAPPERS[tag]}({value[1]!r})"
    if tag in ("s", "int"):
        return repr(value[1])
    if tag == "bool":
        return repr(bool(value[1]))
    if tag == "float":
        return value[1] if value[1][-1].isdigit() else f"float({value[1]!r})"
    if tag == "expr":
        return value[1]
    if tag in ("bytes", "bytearray"):
        data = repr(value[1].encode("latin-1"))
        return data if tag == "bytes" else f"bytearray({data})"
    if tag == "rep":
        return f"({value[1]!r} * {value[2]})"
    if tag == "repl":
        return f"[{render(value[1])}] * {value[2]}"
    if tag == "pathlike":
        mode = "" if value[2] == "ok" else f", {value[2]!r}"
        return f"PathLike({render(value[1])}{mode})"
    if tag == "once":
        return f"once({render(value[1])}, {value[2]!r})"
    if tag == "strcls":
        return f"{value[1]}({render(value[2])})"
    if tag == "hook":
        _, kind, inner, method, action, target = value
        inner_source = render(inner[1] if kind == "path" else inner)
        if isinstance(action, list):
            # A copy of the namespace: the source may assign, and its
            # comprehensions must see what it assigned.
            action_source = f"lambda: exec({action[1]!r}, dict(globals()))"
        else:
            action_source = repr(action)
        return f"hooked({kind!r}, {inner_source}, {method!r}, {action_source}, {target!r})"
    if tag in ("dict", "map"):
        pairs = [(render(k), render(v)) for k, v in value[1]]
        if tag == "dict":
            return "{" + ", ".join(f"{k}: {v}" for k, v in pairs) + "}"
        return f"Map([{', '.join(f'({k}, {v})' for k, v in pairs)}], {value[2]!r})"
    if tag == "fromdict":
        sentences = ", ".join("[" + ", ".join(f'{{"id": {i + 1}, "text": {render(word)}}}'
                                              for i, word in enumerate(words[1])) + "]"
                              for words in value[1])
        return f"L.Document.from_dict([{sentences}])"
    items = ", ".join(render(item) for item in value[1])
    if tag == "cat":
        return "(" + " + ".join(render(part) for part in value[1]) + ")"
    if tag == "tuple":
        return f"({items},)" if len(value[1]) == 1 else f"({items})"
    if tag == "set":
        return f"{{{items}}}" if items else "set()"
    if tag == "list":
        return f"[{items}]"
    if tag == "seq":
        return f"Seq([{items}], {value[2]!r})"
    calls = {"gen": "(x for x in [{}])", "gen_raises": "raising_iter([{}])", "oldseq": "OldSeq([{}])"}
    if tag in calls:
        return calls[tag].format(items)
    raise ValueError(f"unknown value node {tag!r}")


def render_value(value: list) -> str:
    """A slot's value as source: with its hooks armed, when it holds any."""
    source = render(value)
    return f"wired({source})" if has_hook(value) else source


def has_hook(value: list) -> bool:
    """Whether a value holds a hooked object or a one-shot sequence."""
    return value[0] in ("hook", "once") or any(has_hook(child) for child in children(value))


def children(value: list) -> list:
    """The values inside a value (a dict's keys and values)."""
    tag = value[0]
    if tag in CONTAINERS:
        return value[1]
    if tag in ("dict", "map"):
        return [x for pair in value[1] for x in pair]
    if tag in ("pathlike", "repl", "once"):
        return [value[1]]
    if tag in ("hook", "strcls"):
        return [value[2]]
    return []


def strings_in(value: list):
    """Every text a value holds (str and bytes contents, as str)."""
    tag = value[0]
    if tag in ("s", "strsub", "path", "doc"):
        yield value[1]
    elif tag == "rep":
        yield value[1]
    elif tag in CONTAINERS:
        for item in value[1]:
            yield from strings_in(item)
    elif tag in ("dict", "map"):
        for k, v in value[1]:
            yield from strings_in(k)
            yield from strings_in(v)
    elif tag in ("pathlike", "repl", "hook", "once", "strcls"):
        yield from strings_in(children(value)[0])


def value_size(value: list) -> int:
    """Characters (or items) a value holds once built."""
    tag = value[0]
    if tag == "rep":
        return len(value[1]) * value[2]
    if tag == "repl":
        return value_size(value[1]) * value[2]
    if tag in CONTAINERS:
        return sum(value_size(item) for item in value[1]) + len(value[1])
    if tag in ("dict", "map"):
        return sum(value_size(k) + value_size(v) for k, v in value[1])
    if tag in ("pathlike", "hook", "once", "strcls"):
        return value_size(children(value)[0])
    if tag in ("s", "strsub", "path", "doc", "bytes", "bytearray"):
        return len(value[1])
    return 1


def value_items(value: list) -> int:
    """Items a value holds once built, nested sequences counted through: the
    work of a call over words grows with it."""
    tag = value[0]
    if tag == "repl":
        return value_items(value[1]) * value[2]
    if tag in CONTAINERS:
        return max(1, sum(value_items(item) for item in value[1]))
    if tag in ("dict", "map"):
        return max(1, len(value[1]))
    if tag in ("hook", "once", "strcls"):
        return value_items(children(value)[0])
    return 1


def time_limit(value: list | None, timeout: float) -> float:
    """Seconds a case may take before it is a hang: `timeout`, four times as
    long for a huge value (a megabyte, or 100,000 items: a constituency parse
    of a sentence of 100,000 words takes half a minute, linearly)."""
    if value is None:
        return timeout
    huge = value_size(value) >= MEGABYTE or value_items(value) >= 100_000
    return timeout * (4 if huge else 1)


def input_class(value: list) -> str:
    """What is odd about a value, for telling findings apart: a hooked
    object, a lone surrogate, bytes that are not UTF-8, a huge size, control
    characters, or none of these."""
    if has_hook(value):
        return "hook"
    texts = list(strings_in(value))
    if any(0xD800 <= ord(c) <= 0xDFFF for text in texts for c in text):
        return "surrogate"
    if _has_non_utf8(value):
        return "non-utf8"
    if value_size(value) >= MEGABYTE:
        return "huge"
    if any(ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 for text in texts for c in text):
        return "control"
    return "plain"


def _has_non_utf8(value: list) -> bool:
    tag = value[0]
    if tag in ("bytes", "bytearray"):
        try:
            value[1].encode("latin-1").decode("utf-8")
        except UnicodeDecodeError:
            return True
        return False
    if tag == "expr":
        return "ODD" in value[1]
    return any(_has_non_utf8(child) for child in children(value))


def value_cost(value: list | None) -> int:
    """How big a value reads in a reproducer: its source, and a fixture it
    needs counts as long."""
    if value is None:
        return 0
    source = render_value(value)
    return len(source) + 100 * sum(source.count(name) for name in FIXTURE_NAMES)


def shrink(value: list):
    """Smaller values to try in place of `value`, most promising first."""
    tag = value[0]
    if tag in ("s", "strsub", "path", "doc", "bytes", "bytearray"):
        text = value[1]
        if tag == "strsub":
            yield ["s", text]
        if len(text) > 1:
            for c in sorted(set(text), key=text.index):
                yield [tag, c]
            half = len(text) // 2
            yield [tag, text[:half]]
            yield [tag, text[half:]]
            if len(text) <= 24:
                for i in range(len(text)):
                    yield [tag, text[:i] + text[i + 1:]]
        return
    if tag == "rep":
        yield ["s", value[1]]
        if value[2] > 1:
            yield ["rep", value[1], value[2] // 2]
        for smaller in shrink(["s", value[1]]):
            yield ["rep", smaller[1], value[2]]
        return
    if tag == "repl":
        yield value[1]
        yield ["list", [value[1]]]
        if value[2] > 1:
            yield ["repl", value[1], value[2] // 2]
        return
    if tag in CONTAINERS or tag in ("dict", "map"):
        items = value[1]
        rest = value[2:]
        if tag == "seq":
            yield ["list", items]
        if tag == "map":
            yield ["dict", items]
        if tag in ("tuple", "oldseq"):
            yield ["list", items]
        if tag == "cat":
            yield from items
        for i in range(len(items)):
            yield [tag, items[:i] + items[i + 1:], *rest]
        for i, item in enumerate(items):
            if tag in ("dict", "map"):
                for smaller in shrink(item[1]):
                    yield [tag, items[:i] + [[item[0], smaller]] + items[i + 1:], *rest]
            else:
                for smaller in shrink(item):
                    yield [tag, items[:i] + [smaller] + items[i + 1:], *rest]
        return
    if tag in ("once", "strcls"):
        yield children(value)[0]
        return
    if tag == "hook":
        _, kind, inner, method, action, target = value
        yield inner
        if action != "clear" and action not in RAISING_ACTIONS:
            yield ["hook", kind, inner, method, "clear", target]
        for smaller in shrink(inner):
            if smaller[0] == inner[0]:
                yield ["hook", kind, smaller, method, action, target]
        return
    if tag == "pathlike":
        yield value[1]
        if value[2] != "ok":
            yield ["pathlike", value[1], "ok"]
        for smaller in shrink(value[1]):
            yield ["pathlike", smaller, value[2]]
        return
    if tag == "expr" and value[1] == "ODD":
        # A path that is not UTF-8 and names nothing, instead of the fixture's.
        yield ["bytes", "/nonexistent-\xff"]
    if tag == "int" and value[1] not in (0, 1):
        yield ["int", 0]
        yield ["int", 1]


# ---------------------------------------------------------------------------
# Drawing values.

SURROGATES = ["\ud800", "\udfff", "\udc80", "\udcff", "\ud83d", "\udbff\udbff"]
CONTROLS = ["\x00", "\x01", "\x07", "\x1b", "\x7f", "\x85", "\u2028", "\t", "\n", "\r", "\x0b",
            "\x0c", "\x9f"]
ODD_TEXT = ["\ufeff", "\ufffe", "\uffff", "\u200b", "\u0301", "\xa0", "\u3000", "\U0001F600",
            "\U0010FFFF", "\xe9", "\u4e2d\u6587", "\xdf", "\u0130", "\ufb01", "\u202e", ",", " , ",
            "|", "=", "_", "\\", "/", "..", "%s%n", "{}", "'", '"', "SpaceAfter=No", "\\s", " ",
            "a", "the", "##", "<s>", "[UNK]", "\u2581"]
BAD_BYTES = ["\xff", "\xfe", "\xc0\x80", "\xed\xa0\x80", "\xe4\xb8", "\x80", "\xf8\x88\x80\x80\x80",
             "\x00", "a", "/", "\xc3\xa9"]
WRONG_MODES_SEQ = ["getitem_raises", "len_raises", "len_huge", "len_short", "len_long",
                   "len_negative"]
MAP_MODES = ["items_raises", "items_not_pairs", "items_lists", "items_triples",
             "items_not_iterable", "items_generator", "getitem_raises", "len_raises"]


def draw_piece(rng: random.Random, good: list[str]) -> str:
    r = rng.random()
    if good and r < 0.3:
        return rng.choice(good)
    if r < 0.55:
        return rng.choice(SURROGATES)
    if r < 0.7:
        return rng.choice(CONTROLS)
    if r < 0.92:
        return rng.choice(ODD_TEXT)
    return "".join(chr(rng.choice([rng.randrange(0x20, 0x80), rng.randrange(0x80, 0xD800),
                                   rng.randrange(0xD800, 0xE000), rng.randrange(0xE000, 0x110000)]))
                   for _ in range(rng.randint(1, 4)))


def draw_text(rng: random.Random, good: list[str], huge: bool = True) -> list:
    r = rng.random()
    if r < 0.06:
        return ["s", ""]
    if huge and r < 0.12:
        unit = "".join(draw_piece(rng, good) for _ in range(rng.randint(1, 3))) or "a"
        count = rng.randint(MEGABYTE, 16 * MEGABYTE) // len(unit) + 1
        big = ["rep", unit, count]
        return ["cat", [big, ["s", draw_piece(rng, good)]]] if rng.random() < 0.3 else big
    if good and r < 0.3:
        # A good string with something odd inside it.
        base = rng.choice(good)
        at = rng.randint(0, len(base))
        text = base[:at] + draw_piece(rng, []) + base[at:]
    else:
        text = "".join(draw_piece(rng, good) for _ in range(rng.randint(1, 5)))
    return ["strsub", text] if rng.random() < 0.07 else ["s", text]


def draw_bytes(rng: random.Random) -> str:
    return "".join(rng.choice(BAD_BYTES) for _ in range(rng.randint(1, 5)))


def draw_wrong(rng: random.Random, good: list[str]) -> list:
    """A value of another type than the slot takes."""
    choice = rng.randrange(22)
    if choice == 0:
        return ["none"]
    if choice == 1:
        return ["int", rng.choice([0, -1, 7, 2 ** 64, -2 ** 63 - 1, 10 ** 30])]
    if choice == 2:
        return ["float", rng.choice(["1.5", "nan", "inf", "-0.0"])]
    if choice == 3:
        return ["bool", rng.random() < 0.5]
    if choice in (4, 5):
        return ["bytes", draw_bytes(rng)]
    if choice == 6:
        return ["bytearray", draw_bytes(rng)]
    if choice == 7:
        return ["dict", [[draw_text(rng, good, False), draw_text(rng, good, False)]]]
    if choice == 8:
        return ["set", [["s", rng.choice(good or ["a"])]]]
    if choice == 9:
        return ["gen", [draw_text(rng, good, False)]]
    if choice == 10:
        return ["gen_raises", [["s", rng.choice(good or ["a"])]]]
    if choice == 11:
        return ["obj"]
    if choice == 12:
        return ["list", [draw_wrong(rng, good)]]
    if choice == 13:
        return ["strsub", rng.choice(good or ["a"])]
    if choice == 14:
        return ["pathlike", draw_text(rng, good, False), rng.choice(["ok", "raises"])]
    if choice == 15:
        pairs = [[["s", rng.choice(good or ["a"])], ["s", "default"]]]
        return ["map", pairs, rng.choice(MAP_MODES)]
    if choice == 16:
        return ["seq", [["s", g] for g in (good or ["a"])[:2]], rng.choice(WRONG_MODES_SEQ)]
    if choice == 17:
        return ["class_raises"]
    if choice == 18:
        return rng.choice([["intlike", 3], ["intraises"]])
    if choice == 19:
        return ["expr", rng.choice(["L.Document('a')", "b''", "range(3)", "memoryview(b'ab')",
                                    "1j", "...", "type", "len", "L"])]
    if choice == 20:
        return ["tuple", [draw_text(rng, good, False), ["int", 1]]]
    return ["list", [["list", [["s", rng.choice(good or ["a"])]]]]]


def draw_strings(rng: random.Random, good: list[str]) -> list:
    """A sequence of strings, most of them good, with one odd element."""
    if rng.random() < 0.05:
        return ["list", []]
    if rng.random() < 0.03:
        return ["repl", draw_text(rng, good, False), rng.choice([1000, 100000])]
    items = [["s", rng.choice(good or ["a"])] for _ in range(rng.randint(0, 4))]
    odd = draw_wrong(rng, good) if rng.random() < 0.2 else draw_text(rng, good)
    items.insert(rng.randint(0, len(items)), odd)
    r = rng.random()
    if r < 0.5:
        return ["list", items]
    if r < 0.65:
        return ["tuple", items]
    if r < 0.75:
        return ["seq", items, "ok"]
    if r < 0.85:
        return ["seq", items, rng.choice(WRONG_MODES_SEQ)]
    if r < 0.9:
        return ["oldseq", items]
    if r < 0.95:
        return ["gen", items]
    return rng.choice([["set", [i for i in items if i[0] == "s"]], ["s", "".join(good[:2])]])


def draw_path(rng: random.Random, good: list[str]) -> list:
    """A path: a good one with an odd suffix, an odd one of its own, a bundle
    below the directory whose name is not UTF-8, or an odd os.PathLike."""
    r = rng.random()
    base = ["expr", rng.choice(good)] if good else ["expr", "BASES"]
    if r < 0.25:
        suffix = draw_text(rng, [], huge=False)
        return ["cat", [base, ["s", suffix[1]]]]
    if r < 0.4:
        return rng.choice([["s", "\ud800"], ["s", "/nonexistent/\udcff\udcfe"], ["s", ""],
                           ["s", "a\x00b"], ["s", "x" * 300], ["s", "/" + "a/" * 3000],
                           ["s", "/dev/null"], ["s", "/proc/self"], ["s", "/"], ["s", ".."],
                           ["cat", [["expr", "PATHS"], ["s", "/loop/x"]]],
                           ["cat", [["expr", "PATHS"], ["s", "/loop"]]],
                           ["cat", [["expr", "PATHS"], ["s", "/dangling"]]],
                           ["cat", [["expr", "PATHS"], ["s", "/file"]]],
                           ["cat", [["expr", "PATHS"], ["s", "/" + "n" * 300]]]])
    if r < 0.55:
        # The same bundles, reached through a directory name that is not UTF-8.
        tail = odd_tail(rng.choice(good)) if good else ""
        below = rng.choice([tail, tail + "/missing", "/missing\xff", "/" + "\xff" * 300])
        return ["cat", [["expr", "ODD"], ["bytes", below]]]
    if r < 0.65:
        return [rng.choice(["bytes", "bytearray"]), "/tmp/" + draw_bytes(rng)]
    if r < 0.8:
        inner = rng.choice([base, draw_text(rng, [], huge=False), ["bytes", draw_bytes(rng)],
                            ["int", 3], ["none"], ["pathlike", base, "ok"]])
        return ["pathlike", inner, "raises" if rng.random() < 0.2 else "ok"]
    if r < 0.88:
        return ["path", draw_text(rng, [], huge=False)[1]]
    return draw_wrong(rng, [])


def odd_tail(good: str) -> str:
    """What follows ODD (the fixture directory reached through a name that
    is not UTF-8) to reach the same thing as a good path expression."""
    if good == "MODELS":
        return "/models"
    if good.startswith("BASES"):
        return "/bases" + good.split('"')[1]
    return ""


def draw_document(rng: random.Random) -> list:
    """A document built from odd but encodable text or entries."""
    words = ["The", "cat", "\x00", "\t", "\U0001F600", "\u0301", "a" * 1000, "New", "York", ".",
             "_", "\u200b", "du", "can't", "\ufeff"]
    if rng.random() < 0.4:
        text = "".join(rng.choice(words + [" ", "\n\n"]) for _ in range(rng.randint(0, 12)))
        return ["doc", text]
    sentences = []
    for _ in range(rng.randint(0, 3)):
        length = rng.choice([0, 1, 2, 5, 12, 300])
        sentences.append(["list", [["s", rng.choice(words)] for _ in range(length)]])
    return ["fromdict", sentences]


def draw_documents(rng: random.Random) -> list:
    if rng.random() < 0.2:
        return draw_wrong(rng, ["a"])
    items = [draw_document(rng) for _ in range(rng.randint(0, 3))]
    if rng.random() < 0.2:
        items.insert(rng.randint(0, len(items)), draw_wrong(rng, ["a"]))
    return ["list" if rng.random() < 0.8 else "tuple", items]


def draw_sentences(rng: random.Random, good: list[str]) -> list:
    """Document.from_dict's sentences: entries with one odd value."""
    keys = ["text", "lemma", "upos", "xpos", "feats", "deprel", "deps", "misc", "ner", "multi_ner",
            "morphemes", "head", "start_char", "end_char", "manual_expansion", "spaces_before",
            "spaces_after", "id", "coref_chains"]
    entries = []
    for i in range(rng.randint(1, 3)):
        entries.append(["dict", [[["s", "id"], ["int", i + 1]], [["s", "text"], ["s", "w"]]]])
    key = rng.choice(keys)
    odd = draw_wrong(rng, good) if rng.random() < 0.3 else draw_text(rng, good)
    if key in ("multi_ner", "morphemes") and rng.random() < 0.5:
        odd = draw_strings(rng, good)
    if rng.random() < 0.1:
        # An odd key instead of an odd value.
        target = ["dict", [[["s", "id"], ["int", 9]], [draw_text(rng, good, False), ["s", "x"]]]]
    else:
        target = ["dict", [[["s", "id"], ["int", len(entries) + 1]], [["s", key], odd]]]
        if key != "text":
            target[1].insert(1, [["s", "text"], ["s", "w"]])
    entries.insert(rng.randint(0, len(entries)), target)
    sentence = ["list", entries]
    r = rng.random()
    if r < 0.1:
        sentence = draw_wrong(rng, good)
    elif r < 0.2:
        sentence = ["tuple", entries]
    return ["list", [sentence]] if rng.random() < 0.9 else ["tuple", [sentence, sentence]]


def draw_ints(rng: random.Random) -> list:
    items = [["int", rng.choice([0, 1, 2, 5])] for _ in range(rng.randint(0, 4))]
    items.insert(rng.randint(0, len(items)), rng.choice(
        [["int", -1], ["int", 2 ** 64], ["int", 2 ** 63], ["float", "1.5"], ["s", "3"], ["none"],
         ["intlike", 2], ["intraises"], ["bool", True], draw_text(rng, [], huge=False)]))
    return ["list", items] if rng.random() < 0.85 else draw_wrong(rng, [])


CHAIN = "L.CorefChain(0, [L.CorefMention(0, 0, 1)], 'the cat')"


def draw_value(kind: str, rng: random.Random, good: list[str]) -> list:
    """A value for a slot of the given kind."""
    wrong = rng.random() < 0.2
    if kind in ("str", "optstr"):
        if kind == "optstr" and rng.random() < 0.05:
            return ["none"]
        return draw_wrong(rng, good) if wrong else draw_text(rng, good)
    if kind == "strs":
        return draw_wrong(rng, good) if wrong else draw_strings(rng, good)
    if kind == "strss":
        if wrong:
            return draw_wrong(rng, good)
        rows = [["list", [["s", g] for g in good[:3]]] for _ in range(rng.randint(0, 2))]
        rows.insert(rng.randint(0, len(rows)), draw_strings(rng, good) if rng.random() < 0.8
                    else draw_text(rng, good, False))
        return ["list", rows]
    if kind == "path":
        return draw_path(rng, good)
    if kind == "processors":
        r = rng.random()
        if r < 0.45:
            text = draw_text(rng, good)
            if text[0] == "s" and rng.random() < 0.5:
                text = ["s", ",".join([rng.choice(good), text[1], rng.choice(good)])]
            return text
        if r < 0.8:
            return draw_strings(rng, good)
        return draw_wrong(rng, good)
    if kind == "package":
        r = rng.random()
        if r < 0.4:
            return draw_text(rng, good)
        pairs = [[["s", "tokenize"], ["s", "default"]]]
        odd = draw_text(rng, ["tokenize", "default"], huge=False) if rng.random() < 0.7 \
            else draw_wrong(rng, ["tokenize"])
        at = rng.random() < 0.5 and odd[0] in ("s", "int", "none", "bool", "strsub", "bytes")
        pairs.insert(rng.randint(0, 1), [odd, ["s", "default"]] if at else [["s", "tokenize"], odd])
        if r < 0.65:
            return ["dict", pairs]
        if r < 0.9:
            return ["map", pairs, rng.choice(["ok", *MAP_MODES])]
        return draw_wrong(rng, good)
    if kind == "runinput":
        r = rng.random()
        if r < 0.4:
            return draw_text(rng, good)
        if r < 0.6:
            return draw_document(rng)
        if r < 0.8:
            return draw_strings(rng, good)
        return draw_documents(rng)
    if kind == "runinputs":
        return draw_strings(rng, good) if rng.random() < 0.5 else draw_documents(rng)
    if kind == "doc":
        return draw_wrong(rng, good) if wrong else draw_document(rng)
    if kind == "docs":
        return draw_documents(rng)
    if kind == "bool":
        return draw_wrong(rng, good) if rng.random() < 0.8 else ["bool", rng.random() < 0.5]
    if kind == "int":
        return rng.choice([["int", -1], ["int", 2 ** 64], ["int", 2 ** 63 - 1], ["int", -2 ** 31],
                           ["s", "3"], ["intlike", 2], ["intraises"], draw_wrong(rng, good)])
    if kind == "ints":
        return draw_ints(rng)
    if kind == "floats":
        items = [["float", "0.5"] for _ in range(rng.randint(0, 3))]
        items.insert(rng.randint(0, len(items)), rng.choice(
            [["float", "nan"], ["float", "inf"], ["float", "1e40"], ["int", 2 ** 70], ["s", "0.5"],
             ["none"], ["intraises"], draw_text(rng, [], huge=False)]))
        return ["list", items] if not wrong else draw_wrong(rng, good)
    if kind == "charsmap":
        return rng.choice([["list", [["int", 0]] * 4 + [["int", rng.choice([255, 256, -1])]]],
                           ["bytes", "\x00" * 4],
                           ["bytearray", "\x00\x00\x00\x00" + draw_bytes(rng)],
                           ["list", [["int", 0], ["int", 1], ["int", 0], ["int", 0]]],
                           ["list", []], ["repl", ["int", 255], 100000], draw_wrong(rng, good)])
    if kind == "merges":
        pairs = [["tuple", [["s", "t"], ["s", "h"]]]]
        odd = rng.choice([["tuple", [draw_text(rng, good, False), ["s", "h"]]],
                          ["tuple", [["s", "t"], draw_text(rng, good, False)]],
                          ["list", [["s", "t"], ["s", "h"]]], ["tuple", [["s", "t"]]],
                          ["tuple", [["s", "t"], ["s", "h"], ["s", "e"]]], ["s", "th"],
                          ["tuple", [["bytes", "t"], ["s", "h"]]], draw_wrong(rng, good)])
        pairs.insert(rng.randint(0, 1), odd)
        return ["list", pairs] if not wrong else draw_wrong(rng, good)
    if kind == "sentences":
        return draw_sentences(rng, good) if not wrong else draw_wrong(rng, good)
    if kind == "trees":
        items = [["expr", "L.ConstituencyTree('NN', [L.ConstituencyTree('cat')])"]]
        items.insert(rng.randint(0, 1), draw_wrong(rng, good))
        return ["list", items] if rng.random() < 0.7 else draw_wrong(rng, good)
    if kind == "tree":
        return rng.choice([["none"], ["expr", "L.ConstituencyTree('ROOT')"], draw_wrong(rng, good)])
    if kind == "position":
        return rng.choice([["int", -1], ["int", 2 ** 40],
                           ["tuple", [["int", 1], ["int", 2], ["int", 3]]],
                           ["tuple", [["int", 1], draw_text(rng, good, False)]], ["list", []],
                           draw_text(rng, good, False), draw_wrong(rng, good)])
    if kind == "chains":
        return rng.choice([["list", [["expr", CHAIN], draw_wrong(rng, good)]],
                           ["list", [draw_wrong(rng, good)]], draw_wrong(rng, good)])
    if kind == "chain":
        return rng.choice([["expr", CHAIN], ["expr", "L.CorefMention(0, 0, 1)"],
                           draw_wrong(rng, good)])
    raise ValueError(f"unknown slot kind {kind!r}")


# ---------------------------------------------------------------------------
# Hooks: a node of a value replaced by an object whose Python methods change
# the containers around it (or call back into the module) while the module
# converts the value (container_hooks.py).

# The hooked objects that can stand for a node of each tag, with the methods
# they hook. A key of a dict takes the str kind's __eq__ and __hash__ only.
HOOK_CARRIERS = {
    "list": [("list", ("__len__", "__iter__", "__getitem__")), ("seq", ("__len__", "__getitem__"))],
    "dict": [("dict", ("__len__", "__getitem__", "__iter__")),
             ("mapping", ("__len__", "__getitem__", "__iter__"))],
    "s": [("str", ("__len__", "__getitem__", "__iter__", "__eq__", "__hash__"))],
    "int": [("int", ("__index__", "__eq__", "__hash__"))],
    "float": [("float", ("__float__",))],
    "pathlike": [("path", ("__fspath__",))],
}
HOOK_CARRIERS["tuple"] = HOOK_CARRIERS["list"]
KEY_METHODS = ("__eq__", "__hash__")
HOOK_ACTIONS = ("clear", "extend", "reorder", "drop")
# Actions that raise instead (container_hooks.RAISING): the caller must get
# the hook's exception itself.
RAISING_ACTIONS = ("interrupt", "exit", "error", "signal")
ONCE_MODES = ("iter", "raises")
# Nodes whose items are items of the object they build (a hook inside them
# sits in that object), and those of them that build a list or a dict.
LITERALS = ("list", "tuple", "dict")
MUTABLE = ("list", "dict")


@dataclass
class HookSite:
    path: tuple[int, ...]  # child positions (children()) from the value down to the node
    where: str  # the same, readable: [0]['id']
    kind: str
    methods: tuple[str, ...]
    depth: int  # lists and dicts above the node

    def targets(self, action: str) -> list[str]:
        """The targets a hook here can act on with `action`."""
        above = ["parent", "top"][:min(self.depth, 2)]
        own = ["self"] if self.kind in ("list", "seq", "dict", "mapping") else []
        if action == "drop":
            return above
        return above + own + ["globals"]


def hook_sites(value: list, path: tuple = (), where: str = "", depth: int = 0):
    """Every place of a value where a hooked object can stand."""
    tag = value[0]
    for kind, methods in HOOK_CARRIERS.get(tag, []):
        yield HookSite(path, where or "value", kind, methods, depth)
    if tag == "cat" and any(part[0] == "list" for part in value[1]):
        # A concatenation of lists is one list: the items of its parts.
        for kind, methods in HOOK_CARRIERS["list"]:
            yield HookSite(path, where or "value", kind, methods, depth)
        for j, part in enumerate(value[1]):
            if part[0] == "list":
                for i, item in enumerate(part[1]):
                    yield from hook_sites(item, path + (j, i), f"{where}[{j}:{i}]", depth + 1)
        return
    if tag not in LITERALS:
        return
    below = depth + (tag in MUTABLE)
    for i, child in enumerate(children(value)):
        if tag == "dict":
            key = value[1][i // 2][0]
            label = render(key)[:20]
            if i % 2 == 0:
                if key[0] == "s":
                    yield HookSite(path + (i,), f"{where}[key {label}]", "str", KEY_METHODS, below)
                continue
            yield from hook_sites(child, path + (i,), f"{where}[{label}]", below)
        else:
            yield from hook_sites(child, path + (i,), f"{where}[{i}]", below)


def replace_at(value: list, path: tuple, new: list) -> list:
    """A copy of `value` with the node at `path` replaced by `new`."""
    if not path:
        return new
    i, rest = path[0], path[1:]
    child = replace_at(children(value)[i], rest, new)
    tag = value[0]
    if tag in ("dict", "map"):
        pairs = [list(pair) for pair in value[1]]
        pairs[i // 2][i % 2] = child
        return [tag, pairs, *value[2:]]
    if tag in CONTAINERS:
        return [tag, value[1][:i] + [child] + value[1][i + 1:], *value[2:]]
    if tag in ("hook", "strcls"):
        return [*value[:2], child, *value[3:]]
    return [tag, child, *value[2:]]


def node_at(value: list, path: tuple) -> list:
    for i in path:
        value = children(value)[i]
    return value


def with_hook(value: list, site: HookSite, method: str, action, target: str) -> list:
    node = node_at(value, site.path)
    return replace_at(value, site.path, ["hook", site.kind, node, method, action, target])


def hook_variants(value: list):
    """(description, value) for the hooks a value can take: each place,
    kind, method, container action and target, and each raising action
    (the table of tests/python/test_container_hooks.py). Leaves out the
    hooks that the conversion of a str would have to run (a str subclass's
    own methods, but for the __eq__ and __hash__ of a key) and, below the
    value itself, the setup's containers as a target."""
    for site in hook_sites(value):
        if site.kind == "str" and site.methods != KEY_METHODS:
            continue
        for method in site.methods:
            for action in HOOK_ACTIONS:
                for target in site.targets(action):
                    if target == "globals" and (site.depth or site.kind != "path"):
                        continue
                    yield (f"{site.kind}.{method} at {site.where}: {action} {target}",
                           with_hook(value, site, method, action, target))
            for action in RAISING_ACTIONS:
                yield (f"{site.kind}.{method} at {site.where}: {action}",
                       with_hook(value, site, method, action, "self"))


def hook_action(value: list | None) -> str:
    """The action of the first hook in a value ("call" for a call back into
    the module), or ""."""
    if value is None:
        return ""
    if value[0] == "hook":
        return "call" if isinstance(value[4], list) else value[4]
    return next((a for a in map(hook_action, children(value)) if a), "")


def once_sites(value: list) -> list[HookSite]:
    """The places of a value where a sequence stands (one site each)."""
    sites: dict[tuple, HookSite] = {}
    for site in hook_sites(value):
        if site.kind == "list":
            sites.setdefault(site.path, site)
    return list(sites.values())


def once_variants(value: list):
    """(description, value) with one sequence of the value replaced by a
    one-shot one (container_hooks.once) in each mode: the call must give
    what it gives with the value itself, and read the sequence once."""
    for site in once_sites(value):
        for mode in ONCE_MODES:
            yield (f"once {mode} at {site.where}",
                   replace_at(value, site.path, ["once", node_at(value, site.path), mode]))


STR_CLASSES = ("numpy.str_", "UserStr")


def with_str_class(value: list, cls: str) -> list:
    """The value with every str in it (dict keys too) an instance of `cls`."""
    if value[0] == "s":
        return ["strcls", cls, value]
    if value[0] in ("dict", "map"):
        pairs = [[with_str_class(k, cls), with_str_class(v, cls)] for k, v in value[1]]
        return [value[0], pairs, *value[2:]]
    if value[0] in ("list", "tuple", "cat"):
        return [value[0], [with_str_class(item, cls) for item in value[1]], *value[2:]]
    return value


def reentrant_source(rng: random.Random, entry: Entry, slot: Slot, setup: str) -> str:
    """A call back into the module from a hook: the same entry point on
    other arguments (on the case's objects, or on new ones), or another
    entry point on objects of its own."""
    r = rng.random()
    if r < 0.6:
        call = slot.call(render_value(rng.choice(slot.bases)))
        return call if r < 0.3 else SETUPS[setup] + call
    other = rng.choice(list(ENTRIES.values()))
    other_slot = rng.choice(other.slots)
    return SETUPS[other.setups[-1]] + other_slot.call(render_value(rng.choice(other_slot.bases)))


def draw_hooked(rng: random.Random, entry: Entry, slot: Slot, setup: str, drawn: list) -> list:
    """A value with one hooked object: in the value drawn for the case or in
    a valid one of the slot."""
    base = drawn if rng.random() < 0.4 else rng.choice(slot.bases)
    sites = list(hook_sites(base))
    if not sites:
        base = rng.choice(slot.bases)
        sites = list(hook_sites(base))
    if not sites:
        return drawn
    site = rng.choices(sites, [site_weight(s) for s in sites])[0]
    method = rng.choice(site.methods)
    r = rng.random()
    if r < 0.25:
        return with_hook(base, site, method, ["call", reentrant_source(rng, entry, slot, setup)],
                         "self")
    if r < 0.4:
        return with_hook(base, site, method, rng.choice(RAISING_ACTIONS), "self")
    if r < 0.5 and once_sites(base):
        site = rng.choice(once_sites(base))
        return replace_at(base, site.path, ["once", node_at(base, site.path),
                                            rng.choice(ONCE_MODES)])
    action = rng.choice(HOOK_ACTIONS)
    targets = site.targets(action)
    if not targets:
        action, targets = "clear", site.targets("clear")
    return with_hook(base, site, method, action, rng.choice(targets))


def site_weight(site: HookSite) -> int:
    """How often a hook goes to a place: most to the objects that a
    conversion runs Python code on (items inside containers, numbers,
    paths), least to a str's own methods, which it seldom calls."""
    if site.kind == "str":
        return 2 if site.methods == KEY_METHODS else 1
    return 6 if site.depth else 3


def default_bases(kind: str, good: list[str]) -> list[list]:
    """Valid values of a slot kind, which hooks are put into."""
    good = good or ["a"]
    words = [["s", g] for g in good[:3]]
    documents = ["list", [["doc", "The cat sat."], ["doc", "A dog ran."]]]
    if kind in ("str", "optstr"):
        return [["s", good[0]]]
    if kind == "strs":
        return [["list", words]]
    if kind == "strss":
        return [["list", [["list", words[:2]], ["list", words[:1]]]]]
    if kind == "ints":
        return [["list", [["int", 0], ["int", 0]]]]
    if kind == "int":
        return [["int", 1]]
    if kind == "bool":
        return [["bool", True]]
    if kind == "path":
        return [["pathlike", ["expr", good[0]], "ok"]]
    if kind in ("runinput", "runinputs"):
        return [["list", [["s", "The cat sat."], ["s", "A dog ran."]]], documents]
    if kind in ("doc", "docs"):
        return [documents[1][0]] if kind == "doc" else [documents]
    if kind == "tree":
        return [["expr", "L.ConstituencyTree('ROOT')"]]
    if kind == "trees":
        return [["list", [["expr", "L.ConstituencyTree('NN', [L.ConstituencyTree('cat')])"],
                          ["expr", "L.ConstituencyTree('DT')"]]]]
    if kind == "position":
        return [["tuple", [["int", 1], ["int", 1]]], ["list", [["int", 0], ["int", 1]]]]
    if kind == "package":
        return [["dict", [[["s", "tokenize"], ["s", "default"]], [["s", "pos"], ["s", "default"]]]]]
    if kind == "processors":
        return [["list", [["s", "tokenize"], ["s", "mwt"], ["s", "pos"]]]]
    if kind == "merges":
        pairs = [("t", "h"), ("th", "e")]
        return [["list", [["tuple", [["s", a], ["s", b]]] for a, b in pairs]]]
    if kind == "floats":
        return [["list", [["float", "0.0"]] * 3 + [["float", "-2.0"]] + [["float", "-1.0"]] * 2
                 + [["float", "-3.0"]] * 5]]
    if kind == "charsmap":
        return [["list", [["int", 0]] * 4]]
    if kind == "sentences":
        return [DICT_FORM]
    if kind == "chains":
        return [["list", [["expr", f"L.CorefMention(0, {i}, {i + 1})"] for i in range(2)]]]
    if kind == "chain":
        return [["expr", CHAIN]]
    raise ValueError(f"unknown slot kind {kind!r}")


def _entry(*pairs) -> list:
    return ["dict", [[["s", k], v] for k, v in pairs]]


# A document's dictionary form with every field Document.from_dict reads: a
# word whose id is a one-item list, a multi-word token over two words, an
# empty word and a second sentence.
DICT_FORM = ["list", [
    ["list", [
        _entry(("id", ["list", [["int", 1]]]), ("text", ["s", "New"]), ("lemma", ["s", "new"]),
               ("upos", ["s", "PROPN"]), ("feats", ["s", "Number=Sing"]), ("head", ["int", 0]),
               ("deprel", ["s", "root"]), ("misc", ["s", "SpaceAfter=No"]),
               ("ner", ["s", "B-LOC"]), ("multi_ner", ["list", [["s", "B-LOC"], ["s", "O"]]]),
               ("morphemes", ["list", [["s", "Ne"], ["s", "w"]]]), ("start_char", ["int", 0]),
               ("end_char", ["int", 3]), ("manual_expansion", ["bool", False]),
               ("spaces_before", ["s", ""])),
        _entry(("id", ["tuple", [["int", 2], ["int", 3]]]), ("text", ["s", "York's"]),
               ("start_char", ["int", 4]), ("end_char", ["int", 10])),
        _entry(("id", ["int", 2]), ("text", ["s", "York"]), ("head", ["int", 1])),
        _entry(("id", ["int", 3]), ("text", ["s", "'s"]), ("head", ["s", "_"])),
        _entry(("id", ["list", [["int", 3], ["int", 1]]]), ("text", ["s", "x"]),
               ("deps", ["s", "1:dep"]))]],
    ["list", [_entry(("id", ["int", 1]), ("text", ["s", "."]))]]]]


# ---------------------------------------------------------------------------
# Entry points.

# Fixture bundles the setups load: family -> variants (the first is the one
# the model directory holds).
FIXTURE_VARIANTS = {
    "tokenize": ["mwt"], "mwt": ["dictionary", "seq2seq"],
    "pos": ["plain"], "lemma": ["dictionary_pos", "seq2seq_copy_beam_pos_edit"],
    "depparse": ["plain"], "ner": ["char", "charlm"], "sentiment": ["cnn", "charlm"],
    "constituency": ["none_no_tags_lower", "everything"], "langid": ["two_layers"],
    "morphseg": ["letters", "random"], "coref": ["plain"], "charlm": ["forward"],
}
MODEL_DIR_FAMILIES = ["tokenize", "mwt", "pos", "lemma", "depparse", "ner", "sentiment",
                      "constituency", "langid", "morphseg", "coref"]
PIPELINE_FULL = "tokenize,mwt,pos,lemma,depparse,ner,sentiment,constituency,morphseg"

VOCABULARIES = '''\
WP_VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "the", "cat", "sat", "un", "##believ", "##able",
            "##s"]
KEEP = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
EXTRA = iter(range(0x100, 0x200))
BYTES = [chr(b) if b in KEEP else chr(next(EXTRA)) for b in range(256)]
BPE_VOCAB = ["<unk>", "<s>", "</s>", "th", "the"] + BYTES
BPE_MERGES = [("t", "h"), ("th", "e")]
XLMR_VOCAB = ["<unk>", "<s>", "</s>", "\\u2581", "\\u2581the", "\\u2581cat", "t", "h", "e", "c",
              "a"]
XLMR_SCORES = [0.0, 0.0, 0.0, -2.0, -1.0, -1.0, -3.0, -3.0, -3.0, -3.0, -3.0]
'''
DOCUMENT = ('doc = L.Document.from_dict([[{"id": 1, "text": "New"}, {"id": 2, "text": "York"}]], '
            '"New York")\nsent = doc.sentences[0]\ntoken = sent.tokens[0]\nword = sent.words[0]\n')


def bundle_expr(family: str, variant: str | None = None) -> str:
    return f'BASES + "/{family}/{variant or FIXTURE_VARIANTS[family][0]}"'


SETUPS: dict[str, str] = {
    "none": "",
    "vocabularies": VOCABULARIES,
    "document": DOCUMENT,
    "pipeline_none": 'P = L.Pipeline("en", None)\n',
    "pipeline_unloaded": 'P = L.Pipeline("en", "tokenize")\n',
    "pipeline_tokenize": 'P = L.Pipeline("en", "tokenize", model_dir=MODELS)\n',
    "pipeline_full": f'P = L.Pipeline("en", "{PIPELINE_FULL}", model_dir=MODELS)\n',
    "bundle": f"B = L.ModelBundle({bundle_expr('pos')})\n",
    "charlm_plan": f"plan = L.CharLMPlan({bundle_expr('charlm')})\n",
    "coref_plan": f"plan = L.CorefPlan({bundle_expr('coref')})\n",
    "morphseg_plan": f"plan = L.MorphSegPlan({bundle_expr('morphseg')})\n",
    "wordpiece": VOCABULARIES + "tok = L.WordPieceTokenizer(WP_VOCAB)\n",
    "bpe": VOCABULARIES + "tok = L.ByteBPETokenizer(BPE_VOCAB, BPE_MERGES)\n",
    "xlmr": VOCABULARIES
    + "tok = L.XLMRobertaTokenizer(XLMR_VOCAB, XLMR_SCORES, [0, 0, 0, 0], 0)\n",
    "encoder": VOCABULARIES
    + 'enc = L.TransformerEncoder(BASES + "/packages/coref.pt2", WP_VOCAB)\n',
}
for _family, _class in PROCESSOR_CLASSES.items():
    SETUPS[f"{_family}_unloaded"] = f"p = L.{_class}()\n"
    for _variant in FIXTURE_VARIANTS[_family]:
        SETUPS[f"{_family}_{_variant}"] = f"p = L.{_class}({bundle_expr(_family, _variant)})\n"

# Ordinary exceptions: every entry point's, then by group.
ORDINARY = ("TypeError", "ValueError", "FuzzProbeError")
# Ordinary classes counted by their own name, not by the allowed class above them.
NAMED_CLASSES = ("UnicodeEncodeError", "ProcessorRequirementsError", "ProcessorNotImplementedError")
GROUPS = {
    "load": ("ModelBundleError", "NotImplementedError"),
    "run": ("ModelBundleError", "NotImplementedError"),
    "document": ("IndexError", "OverflowError"),
    "tokenizer": ("WordPieceError", "SubwordError"),
    "encoder": ("TransformerError", "WordPieceError", "SubwordError", "ModelBundleError"),
}


@dataclass
class Slot:
    name: str
    kind: str
    template: str  # the call; {v} is the value
    good: list[str] = field(default_factory=list)
    bases: list[list] = field(default_factory=list)  # valid values (default_bases)

    def __post_init__(self) -> None:
        self.bases = self.bases or default_bases(self.kind, self.good)

    def call(self, value_source: str) -> str:
        """The call with this value source."""
        template = self.template.replace("{{", "{").replace("}}", "}")
        return template.replace("{v}", value_source)


@dataclass
class Entry:
    name: str
    groups: tuple[str, ...]
    setups: list[str]  # the simplest first
    slots: list[Slot]

    def allowed(self) -> tuple[str, ...]:
        return ORDINARY + tuple(c for g in self.groups for c in GROUPS[g])


WORDS = ["the", "cat", "New", "York", "cats", "went", "du", "unbelievable"]
TAGS = ["NN", "DT", "NOUN", "VERB", "DET"]
LANGS = ["en", "fr", "de"]
PROCESSORS = ["tokenize", "mwt", "pos", "lemma", "depparse", "ner", "sentiment", "constituency",
              "langid", "morphseg", "coref"]


# Arguments that match a list or tuple W in length, so that the call gets past
# its length check (for other W, of a fixed length).
# A one-shot W (container_hooks.once) tells its size and items without a read.
ONE_TAG_EACH = '["NN"] * (len(W) if type(W) in (list, tuple) else getattr(W, "size", 2))'
ONE_TAG_EACH_MANY = ('[["NN"] * len(w) if type(w) in (list, tuple) else '
                     '["NN"] * getattr(w, "size", 1) for w in getattr(W, "data", W)] '
                     'if type(W) in (list, tuple) or hasattr(W, "reads") else [["NN"]]')
ZERO_EACH = '[0] * (len(W) if type(W) in (list, tuple) else getattr(W, "size", 2))'


def processor_entries(family: str, cls: str) -> list[Entry]:
    loaded = [f"{family}_{v}" for v in FIXTURE_VARIANTS[family]]
    both = [f"{family}_unloaded", *loaded]
    path_good = [bundle_expr(family)] + [bundle_expr(f) for f in ("pos", "coref") if f != family]
    ctor = [Slot("model_path", "path", f"L.{cls}({{v}})", path_good),
            Slot("verify_checksums", "bool", f"L.{cls}({bundle_expr(family)}, {{v}})")]
    if family == "langid":
        ctor.append(Slot("lang_subset", "strs", f"L.{cls}({bundle_expr(family)}, False, {{v}})",
                         LANGS))
    entries = [
        Entry(f"{cls}()", ("load",), ["none"], ctor),
        Entry(f"{cls}.process", ("run",), both, [
            Slot("process", "doc", "p.process({v})"), Slot("__call__", "doc", "p({v})"),
            Slot("bulk_process", "docs", "p.bulk_process({v})")]),
    ]
    direct = {
        "langid": [("identify", [Slot("text", "str", "p.identify({v})", WORDS)]),
                   ("identify_many", [Slot("texts", "strs", "p.identify_many({v})", WORDS)])],
        "tokenize": [("predict_labels", [Slot("text", "str", "p.predict_labels({v})", WORDS)])],
        "mwt": [("expand", [Slot("text", "str", "p.expand({v})", WORDS)])],
        "lemma": [("lemmatize", [Slot("word", "str", 'p.lemmatize({v}, "NOUN")', WORDS),
                                 Slot("pos", "optstr", 'p.lemmatize("cats", {v})', TAGS)])],
        "ner": [("tag", [Slot("tokens", "strs", "p.tag({v})", WORDS)])],
        "sentiment": [("classify", [Slot("tokens", "strs", "p.classify({v})", WORDS)]),
                      ("classify_many", [Slot("sentences", "strss", "p.classify_many({v})", WORDS),
                                         Slot("batch_size", "int",
                                              'p.classify_many([["the", "cat"]], {v})')])],
        "constituency": [("parse", [Slot("words", "strs", f'W = {{v}}\nR = p.parse(W, {ONE_TAG_EACH})',
                                         WORDS),
                                    Slot("tags", "strs", 'p.parse(["the", "cat"], {v})', TAGS,
                                         [["list", [["s", "DT"], ["s", "NN"]]]])]),
                         ("parse_many", [
                             Slot("sentences", "strss",
                                  f"W = {{v}}\nR = p.parse_many(W, {ONE_TAG_EACH_MANY})", WORDS),
                             Slot("tags", "strss", 'p.parse_many([["the", "cat"]], {v})', TAGS,
                                  [["list", [["list", [["s", "DT"], ["s", "NN"]]]]]])])],
        "morphseg": [("segment", [Slot("word", "str", "p.segment({v})", WORDS)]),
                     ("segment_many", [Slot("words", "strs", "p.segment_many({v})", WORDS)])],
    }
    for method, slots in direct.get(family, []):
        entries.append(Entry(f"{cls}.{method}", ("run",), both, slots))
    return entries


def setter(target: str, attribute: str, kind: str, good: list[str],
           bases: list[list] | None = None) -> Slot:
    return Slot(attribute, kind, f"{target}.{attribute} = {{v}}\nR = doc", good, bases or [])


def build_entries() -> list[Entry]:
    path_good = [bundle_expr("pos")]
    entries = [
        Entry("Pipeline()", ("load",), ["none"], [
            Slot("lang", "str", 'L.Pipeline({v}, "tokenize", model_dir=MODELS)', LANGS),
            Slot("processors", "processors", 'L.Pipeline("en", {v}, model_dir=MODELS)', PROCESSORS),
            Slot("package", "package",
                 'L.Pipeline("en", "tokenize", package={v}, model_dir=MODELS)', ["default"]),
            Slot("model_dir", "path", 'L.Pipeline("en", "tokenize", model_dir={v})', ["MODELS"]),
            Slot("resources_version", "str",
                 'L.Pipeline("en", "tokenize", model_dir=MODELS, resources_version={v})',
                 ["1.14.0"]),
            Slot("langid_lang_subset", "strs",
                 'L.Pipeline("en", "langid", model_dir=MODELS, langid_lang_subset={v})', LANGS),
            Slot("verify_model_checksums", "bool",
                 'L.Pipeline("en", "tokenize", model_dir=MODELS, verify_model_checksums={v})'),
        ]),
    ]
    pipelines = ["pipeline_none", "pipeline_unloaded", "pipeline_tokenize", "pipeline_full"]
    for method, kind in (("process", "runinput"), ("__call__", "runinput"),
                         ("bulk_process", "runinputs"), ("process_many", "runinputs")):
        call = "P({v})" if method == "__call__" else f"P.{method}({{v}})"
        entries.append(Entry(f"Pipeline.{method}", ("run",), pipelines,
                             [Slot("input", kind, call, WORDS)]))
    for family, cls in PROCESSOR_CLASSES.items():
        entries += processor_entries(family, cls)
    optional = ["lemma", "upos", "pos", "xpos", "feats", "deprel", "deps", "misc"]
    entries += [
        Entry("Document()", ("document",), ["none"],
              [Slot("text", "str", "L.Document({v})", WORDS)]),
        Entry("Document.from_dict", ("document",), ["none"], [
            Slot("sentences", "sentences", "L.Document.from_dict({v})", WORDS + TAGS),
            Slot("text", "optstr", 'L.Document.from_dict([[{{"id": 1, "text": "a"}}]], {v})',
                 WORDS)]),
        Entry("Document members", ("document",), ["document"], [
            setter("doc", "lang", "optstr", LANGS),
            Slot("byte_offset", "int", "doc.byte_offset({v})"),
            Slot("__format__", "str", "format(doc, {v})", ["c", "conll", ""]),
            setter("doc", "coref", "chains", [], [["list", [
                ["expr", "L.CorefChain(0, [L.CorefMention(0, 0, 1)], 'New')"],
                ["expr", "L.CorefChain(1, [L.CorefMention(0, 1, 2)], 'York')"]]]])]),
        Entry("Sentence members", ("document",), ["document"], [
            setter("sent", "sentiment", "int", []), setter("sent", "constituency", "tree", []),
            Slot("__format__", "str", "format(sent, {v})", ["c", "conll", ""])]),
        Entry("Token setters", ("document",), ["document"], [
            setter("token", "text", "str", WORDS),
            setter("token", "misc", "optstr", ["SpaceAfter=No"]),
            setter("token", "ner", "optstr", ["B-PER", "O"]),
            setter("token", "multi_ner", "strs", ["B-PER", "O"]),
            setter("token", "manual_expansion", "bool", []),
            setter("token", "spaces_before", "str", [" ", ""]),
            setter("token", "spaces_after", "str", [" ", "\n"])]),
        Entry("Word setters", ("document",), ["document"], [
            setter("word", "text", "str", WORDS), setter("word", "head", "int", []),
            setter("word", "morphemes", "strs", WORDS),
            *[setter("word", name, "optstr", TAGS) for name in optional]]),
        Entry("ConstituencyTree()", ("document",), ["none"], [
            Slot("label", "str", "L.ConstituencyTree({v})", TAGS),
            Slot("children", "trees", 'L.ConstituencyTree("NP", {v})')]),
        Entry("CorefChain()", ("document",), ["none"], [
            Slot("representative_text", "str",
                 "L.CorefChain(0, [L.CorefMention(0, 0, 1)], {v})", WORDS),
            Slot("mentions", "chains", 'L.CorefChain(0, {v}, "the cat")'),
            Slot("representative_index", "int", 'L.CorefChain(0, [], "the cat", {v})')]),
        Entry("CorefMention()", ("document",), ["none"], [
            Slot("start_word", "position", "L.CorefMention(0, {v}, 1)"),
            Slot("end_word", "position", "L.CorefMention(0, 0, {v})")]),
        Entry("CorefAttachment()", ("document",), ["none"], [
            Slot("chain", "chain", "L.CorefAttachment({v}, True, False, True)"),
            *[Slot(name, "bool", f"L.CorefAttachment({CHAIN}, {', '.join(flags)})")
              for name, flags in (("is_start", ("{v}", "True", "False")),
                                  ("is_end", ("True", "{v}", "False")),
                                  ("is_representative", ("True", "False", "{v}")))]]),
        Entry("ModelBundle()", ("load",), ["none"], [
            Slot("path", "path", "L.ModelBundle({v})", path_good),
            Slot("verify_checksums", "bool", f"L.ModelBundle({bundle_expr('pos')}, {{v}})")]),
        Entry("ModelBundle.tensor", ("load",), ["bundle"], [
            Slot("name", "str", "B.tensor({v})", ["word_emb.weight", "upos_clf.weight"])]),
    ]
    for cls, family, setup, methods in (
            ("CharLMPlan", "charlm", "charlm_plan",
             [("encode", [Slot("words", "strs", "plan.encode({v})", WORDS)])]),
            ("CorefPlan", "coref", "coref_plan",
             [("resolve", [Slot("words", "strs", f"W = {{v}}\nR = plan.resolve(W, {ZERO_EACH})",
                                WORDS),
                           Slot("sentence_ids", "ints", 'plan.resolve(["the", "cat"], {v})'),
                           Slot("speakers", "strs", 'plan.resolve(["the", "cat"], [0, 0], {v})',
                                ["A", "B"])])]),
            ("MorphSegPlan", "morphseg", "morphseg_plan",
             [("segment", [Slot("word", "str", "plan.segment({v})", WORDS)]),
              ("segment_many", [Slot("words", "strs", "plan.segment_many({v})", WORDS)])])):
        entries.append(Entry(f"{cls}()", ("load",), ["none"], [
            Slot("bundle_path", "path", f"L.{cls}({{v}})",
                 [bundle_expr(family), bundle_expr("pos")]),
            Slot("verify_checksums", "bool", f"L.{cls}({bundle_expr(family)}, {{v}})")]))
        for method, slots in methods:
            entries.append(Entry(f"{cls}.{method}", ("load",), [setup], slots))
    entries += tokenizer_entries() + encoder_entries()
    return entries


def vocabulary_base(name: str, literal: int = 3) -> list:
    """A setup vocabulary as a value: its first items written out (where
    hooks go), the rest by name."""
    vocabularies: dict = {}
    exec(VOCABULARIES, vocabularies)  # noqa: S102 - the fuzzer's own source
    items = [["s", item] for item in vocabularies[name][:literal]]
    return ["cat", [["list", items], ["expr", f"{name}[{literal}:]"]]]


VOCABULARY_BASES = {"WP_VOCAB": vocabulary_base("WP_VOCAB"),
                    "BPE_VOCAB": vocabulary_base("BPE_VOCAB"),
                    "XLMR_VOCAB": vocabulary_base("XLMR_VOCAB")}


def tokenizer_entries() -> list[Entry]:
    vocab_words = ["[UNK]", "[CLS]", "[SEP]", "the", "##s", "<unk>", "<s>", "</s>"]
    specials = ["[UNK]", "<unk>", "<s>", "</s>", "##"]
    forms = {
        "WordPieceTokenizer": ("wordpiece", "L.WordPieceTokenizer({})", [
            ("vocabulary", "strs", "{v}"), ("lowercase", "bool", "WP_VOCAB, {v}"),
            ("unknown_token", "str", "WP_VOCAB, unknown_token={v}"),
            ("cls_token", "str", "WP_VOCAB, cls_token={v}"),
            ("sep_token", "str", "WP_VOCAB, sep_token={v}"),
            ("continuing_subword_prefix", "str", "WP_VOCAB, continuing_subword_prefix={v}"),
            ("max_input_characters_per_word", "int",
             "WP_VOCAB, max_input_characters_per_word={v}")]),
        "ByteBPETokenizer": ("bpe", "L.ByteBPETokenizer({})", [
            ("vocabulary", "strs", "{v}, BPE_MERGES"), ("merges", "merges", "BPE_VOCAB, {v}"),
            ("unknown_token", "str", "BPE_VOCAB, BPE_MERGES, unknown_token={v}"),
            ("cls_token", "str", "BPE_VOCAB, BPE_MERGES, cls_token={v}"),
            ("sep_token", "str", "BPE_VOCAB, BPE_MERGES, sep_token={v}"),
            ("add_prefix_space", "bool", "BPE_VOCAB, BPE_MERGES, add_prefix_space={v}")]),
        "XLMRobertaTokenizer": ("xlmr", "L.XLMRobertaTokenizer({})", [
            ("vocabulary", "strs", "{v}, XLMR_SCORES, [0, 0, 0, 0], 0"),
            ("scores", "floats", "XLMR_VOCAB, {v}, [0, 0, 0, 0], 0"),
            ("precompiled_charsmap", "charsmap", "XLMR_VOCAB, XLMR_SCORES, {v}, 0"),
            ("unknown_id", "int", "XLMR_VOCAB, XLMR_SCORES, [0, 0, 0, 0], {v}"),
            ("cls_token", "str", "XLMR_VOCAB, XLMR_SCORES, [0, 0, 0, 0], 0, cls_token={v}"),
            ("sep_token", "str", "XLMR_VOCAB, XLMR_SCORES, [0, 0, 0, 0], 0, sep_token={v}")]),
    }
    vocabularies = {"WordPieceTokenizer": "WP_VOCAB", "ByteBPETokenizer": "BPE_VOCAB",
                    "XLMRobertaTokenizer": "XLMR_VOCAB"}
    entries = []
    for cls, (setup, call, slots) in forms.items():
        entries.append(Entry(f"{cls}()", ("tokenizer",), ["vocabularies"], [
            Slot(name, kind, call.format(args), vocab_words if kind == "strs" else specials,
                 [VOCABULARY_BASES[vocabularies[cls]]] if kind == "strs" else [])
            for name, kind, args in slots]))
        methods = [Slot("words", "strs", "tok.encode({v})", WORDS),
                   Slot("add_special_tokens", "bool", 'tok.encode(["the"], {v})')]
        entries.append(Entry(f"{cls}.encode", ("tokenizer",), [setup], methods))
        if cls != "WordPieceTokenizer":
            entries.append(Entry(f"{cls}.tokenize", ("tokenizer",), [setup],
                                 [Slot("text", "str", "tok.tokenize({v})", WORDS)]))
    return entries


def encoder_entries() -> list[Entry]:
    package = 'BASES + "/packages/coref.pt2"'
    call = f"L.TransformerEncoder({package}, {{}})"
    vocab_words = ["[UNK]", "[CLS]", "[SEP]", "the", "##s", "<unk>", "<s>", "</s>"]
    return [
        Entry("TransformerEncoder()", ("encoder",), ["vocabularies"], [
            Slot("model_path", "path", "L.TransformerEncoder({v}, WP_VOCAB)",
                 [package, bundle_expr("pos")]),
            Slot("vocabulary", "strs", call.format("{v}"), vocab_words,
                 [VOCABULARY_BASES["WP_VOCAB"]]),
            Slot("bpe_vocabulary", "strs", call.format("{v}, BPE_MERGES, False"), vocab_words,
                 [VOCABULARY_BASES["BPE_VOCAB"]]),
            Slot("xlmr_vocabulary", "strs", call.format("{v}, XLMR_SCORES, [0, 0, 0, 0], 0"),
                 vocab_words, [VOCABULARY_BASES["XLMR_VOCAB"]]),
            Slot("unknown_token", "str", call.format("WP_VOCAB, unknown_token={v}"), ["[UNK]"]),
            Slot("cls_token", "str", call.format("WP_VOCAB, cls_token={v}"), ["[CLS]"]),
            Slot("sep_token", "str", call.format("WP_VOCAB, sep_token={v}"), ["[SEP]"]),
            Slot("continuing_subword_prefix", "str",
                 call.format("WP_VOCAB, continuing_subword_prefix={v}"), ["##"]),
            Slot("merges", "merges", call.format("BPE_VOCAB, {v}, False")),
            Slot("bpe_unknown_token", "str",
                 call.format("BPE_VOCAB, BPE_MERGES, False, unknown_token={v}"), ["<unk>"]),
            Slot("scores", "floats", call.format("XLMR_VOCAB, {v}, [0, 0, 0, 0], 0")),
            Slot("precompiled_charsmap", "charsmap",
                 call.format("XLMR_VOCAB, XLMR_SCORES, {v}, 0"))]),
        Entry("TransformerEncoder.encode", ("encoder",), ["encoder"], [
            Slot("words", "strs", "enc.encode({v})", WORDS),
            Slot("keep_endpoints", "bool", 'enc.encode(["the"], {v})')]),
        Entry("TransformerEncoder.tokenize", ("encoder",), ["encoder"], [
            Slot("words", "strs", "enc.tokenize({v})", WORDS)]),
        Entry("TransformerEncoder.encode_ids", ("encoder",), ["encoder"], [
            Slot("input_ids", "ints", "enc.encode_ids({v})",
                 bases=[["list", [["int", 2], ["int", 4], ["int", 3]]]]),
            Slot("attention_mask", "ints", "enc.encode_ids([2, 4, 3], {v})",
                 bases=[["list", [["int", 1], ["int", 1], ["int", 1]]]])]),
    ]


ENTRIES = {entry.name: entry for entry in build_entries()}


# ---------------------------------------------------------------------------
# Cases.

@dataclass
class Case:
    index: int
    entry: str
    slot: str
    setup: str
    value: list | None  # None: `source` holds the whole call
    source: str = ""
    # A value the call must give the same outcome with (the same result, or
    # an exception of the same class), as `value` with its one-shot
    # sequences as lists, or its str subclasses as str.
    twin: list | None = None

    def program(self, value: list | None = None) -> tuple[str, str, str]:
        """(helpers, setup, call): the call assigns its result to R. With
        `value`, the call of that value instead of the case's."""
        value = self.value if value is None else value
        if value is None:
            call = self.source
        else:
            slot = next(s for s in ENTRIES[self.entry].slots if s.name == self.slot)
            call = slot.call(render_value(value))
        if not call.lstrip().startswith("R =") and "\nR = " not in call:
            lines = call.rstrip("\n").split("\n")
            if len(lines) == 1 and "=" not in lines[0].split("(")[0]:
                call = f"R = {lines[0]}"
        return helper_source(call), SETUPS[self.setup], call + "\n"

    def snippet(self, variables: dict[str, object], build: Path) -> str:
        """The case as a program of its own."""
        helpers, setup, call = self.program()
        body = setup + call
        lines = ["import sys", f"sys.path.insert(0, {str(build / 'python')!r})",
                 "import _lintara as L"]
        lines += [f"{name} = {value!r}" for name, value in variables.items() if name in body]
        return "\n".join(lines) + "\n" + helpers + body

    def to_json(self) -> dict:
        return {"index": self.index, "entry": self.entry, "slot": self.slot, "setup": self.setup,
                "value": self.value, "source": self.source,
                **({"twin": self.twin} if self.twin is not None else {})}


def draw_case(seed: int, index: int, entries: list[Entry], hook_share: float = 0.0) -> Case:
    rng = random.Random(f"argument/{seed}/{index}")
    entry = entries[rng.randrange(len(entries))]
    slot = entry.slots[rng.randrange(len(entry.slots))]
    setup = entry.setups[rng.randrange(len(entry.setups))]
    value = draw_value(slot.kind, rng, slot.good)
    # Hooks draw from a generator of their own: a seed's other cases stay
    # what they were.
    hooks = random.Random(f"argument-hooks/{seed}/{index}")
    if hooks.random() < hook_share:
        value = draw_hooked(hooks, entry, slot, setup, value)
    return Case(index, entry.name, slot.name, setup, value)


def hook_description(value: list | None) -> str:
    """kind.method action target of the first hook in a value, or ""."""
    if value is None:
        return ""
    if value[0] == "hook":
        _, kind, _, method, action, target = value
        return f"{kind}.{method} {'call' if isinstance(action, list) else action} {target}"
    if value[0] == "once":
        return f"once.{value[2]} once self"
    return next((d for d in map(hook_description, children(value)) if d), "")


# ---------------------------------------------------------------------------
# The child.

def touch(L, value, depth: int = 0) -> None:
    """Reads a result back: every property of the module's objects, the
    dictionary and CoNLL-U forms of documents, the items of lists."""
    if depth > 2:
        return
    if isinstance(value, (list, tuple)):
        for item in value[:20]:
            touch(L, item, depth + 1)
        return
    if getattr(type(value), "__module__", "") != "_lintara":
        return
    if not isinstance(value, (L.Document, L.Sentence, L.Token, L.Word)):
        # (The document classes' text forms are their dictionary forms as
        # JSON, which coreference chains make quadratic in the words.)
        repr(value)
    for name in dir(type(value)):
        if name.startswith("_"):
            continue
        attribute = getattr(type(value), name, None)
        try:
            if isinstance(attribute, property):
                touch(L, getattr(value, name), depth + 1)
            elif name in ("to_dict", "to_conll", "leaf_labels"):
                # (A word's dictionary form carries the representative text of
                # each of its coreference chains: with the fixture model's
                # mentions of a sentence's length that is quadratic in it.)
                if name != "to_dict" or not getattr(value, "coref", None):
                    getattr(value, name)()
        except L.ProcessorNotImplementedError:
            pass  # an unloaded processor's model properties


def plain(L, value, depth: int = 0):
    """A result as plain values, to compare two calls' results: documents
    and their parts by their dictionary forms, the module's other objects
    by their properties."""
    if value is None or type(value) in (bool, int, float, str, bytes):
        return value
    if isinstance(value, (list, tuple)):
        return [plain(L, item, depth + 1) for item in value]
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if getattr(type(value), "__module__", "") != "_lintara" or depth > 4:
        return type(value).__name__
    if isinstance(value, L.Document):
        return ["Document", value.text, value.lang, value.to_dict(),
                [[s.sentiment, str(s.constituency)] for s in value.sentences],
                plain(L, value.coref, depth + 1)]
    if isinstance(value, (L.Sentence, L.Token, L.Word)):
        return value.to_dict()
    fields = {}
    for name in dir(type(value)):
        if not name.startswith("_") and isinstance(getattr(type(value), name, None), property):
            try:
                fields[name] = plain(L, getattr(value, name), depth + 1)
            except BaseException as error:  # noqa: BLE001 - what a property raises is part of it
                fields[name] = f"raises {type(error).__name__}"
    if isinstance(value, L.ConstituencyTree):
        fields["text"] = str(value)
    return [type(value).__name__, fields]


def digest_of(L, scope: dict, failure: BaseException | None) -> str:
    """What a call gave: its exception's class, or its result (R) as plain
    values."""
    if failure is not None:
        return f"raises {type(failure).__name__}"
    try:
        return repr(plain(L, scope.get("R")))
    except BaseException as error:  # noqa: BLE001
        return f"result unreadable: {type(error).__name__}"


def raised_by_case_code(error: BaseException) -> bool:
    """Whether the exception left a function of the case's own source (a
    helper's or a hook's method, compiled from a string): Python code the
    call ran raised it, and the module let it through."""
    tb = error.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code if tb is not None else None
    return code is not None and code.co_filename == "<string>" and code.co_name != "<module>"


def hook_report(scope: dict, error: BaseException | None) -> dict:
    """What the case's hooks and one-shot sequences saw: the hooks that
    fired, the exception the last raising one raised and whether the call's
    exception is that very object, the reads of each one-shot sequence;
    and whether the call's exception came from the case's own code."""
    report: dict = {}
    if error is not None and raised_by_case_code(error):
        report["case_code"] = True
    if scope.get("FIRED"):
        report["fired"] = scope["FIRED"][:4]
    if scope.get("RAISED"):
        raised = scope["RAISED"][-1]
        report["hook_raised"] = type(raised).__name__
        report["from_hook"] = error is raised
        report["same_class_and_message"] = (type(error) is type(raised)
                                            and str(error) == str(raised))
    if scope.get("ONCE"):
        report["once"] = [[o.reads, o.lengths] for o in scope["ONCE"]]
    return report


def child_main(L, case: Case, variables: dict, fd: int) -> None:
    """Runs one case in the forked child (fuzz_children.Children has set
    its limits); never returns. A case with a twin then runs the twin's call
    in a namespace of its own and reports whether the two gave the same."""
    code = 0
    try:
        helpers, setup, call = case.program()
        scope = {"L": L, **variables}
        # The objects the case calls are made off the clock of its time
        # limit (fuzz_children).
        send(fd, {"clock": "off"})
        exec(helpers, scope)  # noqa: S102 - the fuzzer's own source
        exec(setup, scope)  # noqa: S102
        send(fd, {"clock": "on"})
        report: dict = {"stage": "done"}
        failure = None
        for stage, run in (("call", lambda: exec(call, scope)),  # noqa: S102
                           ("touch", lambda: touch(L, scope.get("R")))):
            send(fd, {"stage": stage})
            try:
                run()
            except BaseException as error:  # noqa: BLE001 - every outcome is reported
                failure = error
                report = exception_report(error, stage="error", at=stage)
                break
        report.update(hook_report(scope, failure))
        if case.twin is not None and report.get("at", "call") == "call":
            digest = digest_of(L, scope, failure)
            twin_helpers, twin_setup, twin_call = case.program(case.twin)
            twin_scope = {"L": L, **variables}
            exec(twin_helpers, twin_scope)  # noqa: S102
            exec(twin_setup, twin_scope)  # noqa: S102
            twin_failure = None
            try:
                exec(twin_call, twin_scope)  # noqa: S102
            except BaseException as error:  # noqa: BLE001
                twin_failure = error
            twin_digest = digest_of(L, twin_scope, twin_failure)
            report["twin"] = {"same": digest == twin_digest, "case": digest[:300],
                              "twin": twin_digest[:300]}
        send(fd, report)
    except BaseException as error:  # noqa: BLE001 - the fuzzer's own failure (or the setup's)
        send_fuzzer_error(fd, error)
        code = 3
    os._exit(code)


@dataclass
class Result:
    case: Case
    outcome: str = ""
    stage: str = "started"
    error_type: str = ""
    error_class: str = ""  # the ordinary class it counted as
    message: str = ""
    signal: int = 0
    seconds: float = 0.0
    stderr: str = ""
    report: dict = field(default_factory=dict)  # the child's last report

    def signature(self) -> tuple:
        return (self.case.entry, self.case.slot, self.outcome, self.error_type,
                finding_message(self.error_type, self.message),
                input_class(self.case.value or ["expr", ""]))


def finding_message(error_type: str, message: str) -> str:
    """What of a message tells findings apart: not the bytes and positions a
    decoding error names, nor the paths in brackets a filesystem error ends with."""
    if error_type == "UnicodeDecodeError":
        return ""
    return normalised_message(re.sub(r"0x[0-9a-fA-F]+|\[.*\]", "…", first_line(message)))


def classify(result: Result, ended: Ended, asan: bool) -> None:
    report = None
    for message in ended.messages:
        if message.get("stage") in ("call", "touch"):
            result.stage = message["stage"]
        else:
            report = message
    result.signal = ended.signal
    abnormal = abnormal_end(ended, result.stage, asan, finished=report is not None)
    if abnormal is not None:
        result.outcome, result.message = abnormal
        return
    if "fuzzer_error" in report:
        result.outcome, result.message = "fuzzer_error", report["fuzzer_error"]
        return
    result.report = report
    if report["stage"] == "done":
        result.outcome = "accepted"
    else:
        result.stage = report["at"]
        result.error_type = report["type"]
        result.message = report["message"]
        result.outcome, result.error_class = exception_outcome(ENTRIES.get(result.case.entry),
                                                               report)
    conversion = conversion_finding(report)
    if conversion is not None:
        result.outcome, result.error_class = "other", ""
        result.error_type, result.message = conversion


def conversion_finding(report: dict) -> tuple[str, str] | None:
    """(kind, detail) of what a child saw go wrong with the Python code run
    while the value was converted, or None: a hook raised and the caller
    got another exception or none (a copy of the hook's own class and
    message counts as it); a one-shot sequence was read more than once; the
    call gave another outcome than with its twin value."""
    raised = report.get("hook_raised")
    if raised and not (report.get("from_hook") or report.get("same_class_and_message")):
        got = ("the call returned" if report["stage"] == "done"
               else f"{report['type']}: {report['message']}")
        return f"{raised} lost", f"a hook raised {raised}; {got}"
    reads = report.get("once") or []
    if any(r > 1 or n > 1 for r, n in reads):
        return "read twice", f"a one-shot sequence was read {reads} (reads, __len__ calls)"
    twin = report.get("twin")
    if twin is not None and not twin["same"]:
        return "not as its twin", f"{twin['case']} instead of {twin['twin']}"
    return None


def exception_outcome(entry: Entry | None, report: dict) -> tuple[str, str]:
    """(outcome, ordinary class) of an exception the child reported."""
    mro, kind, message = report["mro"], report["type"], report["message"]
    if report.get("from_hook") or report.get("same_class_and_message"):
        return "ordinary", f"hook's {kind}"
    if report.get("case_code") and kind not in ("SystemError", "MemoryError"):
        return "ordinary", f"case code's {kind}"
    if kind == "MemoryError" or any(p in f"{kind}: {message}" for p in OOM_PATTERNS):
        return "oom", ""
    if "UnicodeDecodeError" in mro or kind in ("RuntimeError", "SystemError"):
        return "other", ""
    allowed = entry.allowed() if entry else ORDINARY
    for name in mro:
        if name in allowed:
            return "ordinary", kind if kind in NAMED_CLASSES else name
    return "other", ""


class Runner:
    """Runs cases, each in a child of its own (fuzz_children.Children)."""

    def __init__(self, L, args: argparse.Namespace, variables: dict, scratch: Path):
        self.L, self.args, self.variables = L, args, variables
        self.children = Children(args.workers, args.memory_mb, scratch)
        self.asan = self.children.asan

    def run(self, cases, on_result) -> None:
        def on_end(case: Case, ended: Ended) -> None:
            result = Result(case, seconds=ended.seconds, stderr=ended.stderr)
            classify(result, ended, self.asan)
            on_result(result)

        self.children.run(cases, lambda case, fd: child_main(self.L, case, self.variables, fd),
                          lambda case: time_limit(case.value, self.args.timeout), on_end)


# ---------------------------------------------------------------------------
# Fixtures: the base bundles, a model directory and odd paths.

def ensure_bases(bases: Path) -> None:
    catalog_path = bases / "catalog.json"
    catalog = json.loads(catalog_path.read_text()) if catalog_path.exists() else []
    present = {(e["family"], e["variant"]) for e in catalog}
    missing = sorted({f for f, variants in FIXTURE_VARIANTS.items()
                      for v in variants if (f, v) not in present})
    if missing or not (bases / "packages" / "coref.pt2").exists():
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        subprocess.run([sys.executable, str(HERE / "fuzz_bases.py"), str(bases),
                        *(missing or ["coref"])], check=True, env=env, cwd=ROOT)


def make_fixtures(bases: Path, directory: Path) -> dict[str, object]:
    """The model directory and the odd paths; returns the variables the cases
    use (MODELS, BASES, PATHS, ODD)."""
    models = directory / "models"
    language = models / "1.14.0" / "en"
    shutil.rmtree(directory, ignore_errors=True)
    language.mkdir(parents=True)
    for family in MODEL_DIR_FAMILIES:
        shutil.copytree(bases / family / FIXTURE_VARIANTS[family][0], language / family)
    index = {"format": "lintara-model-index", "format_version": 1, "resources_version": "1.14.0",
             "language": "en",
             "bundles": [{"processor": f, "package": "default", "path": f}
                         for f in MODEL_DIR_FAMILIES]}
    (language / "index.json").write_text(json.dumps(index, indent=1) + "\n")
    (directory / "bases").symlink_to(bases)
    paths = directory / "paths"
    paths.mkdir()
    (paths / "loop").symlink_to("loop")
    (paths / "dangling").symlink_to("nowhere")
    (paths / "file").write_text("not a bundle\n")
    # The fixture directory again (models/, bases/), through a name that is not UTF-8.
    odd = os.fsencode(paths) + b"/odd-\xff\xfe"
    os.symlink(os.fsencode(directory), odd)
    return {"MODELS": str(models), "BASES": str(bases), "PATHS": str(paths), "ODD": odd}


# ---------------------------------------------------------------------------
# The campaign.

def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = fuzzer_arguments(__doc__)
    parser.add_argument("--entries", default="",
                        help="comma-separated entry point patterns (fnmatch) to keep, such as "
                             "'Pipeline*,*Tokenizer.encode' (--list shows them)")
    parser.add_argument("--cases", type=int, default=2000, help="cases (default 2000)")
    parser.add_argument("--seed", type=int, default=0, help="seed (default 0)")
    parser.add_argument("--hook-share", type=float, default=0.2,
                        help="share of the cases whose value holds a hooked object that "
                             "changes a container or calls back into the module during the "
                             "conversion (default 0.2)")
    campaign_arguments(parser, "case", "four times as long for a huge value or 100,000 "
                       "items; ", 4096, "args-<time>")
    parser.add_argument("--minimise-budget", type=int, default=120,
                        help="cases tried to minimise one finding (default 120)")
    parser.add_argument("--replay", default=None, help="run one saved finding (its directory)")
    parser.add_argument("--source", action="append", default=None,
                        help="run this call (Python source over L: an expression, or statements "
                             "that assign R) as a case of --entry and print its outcome as a "
                             "JSON line; repeatable, the calls run at once")
    parser.add_argument("--entry", action="append", default=None,
                        help="the entry point of each --source (one for all, or one each)")
    parser.add_argument("--setup", default="none", help="the setup of the --source calls")
    parser.add_argument("--case-file", default=None,
                        help="run the cases of this file (JSON lines: entry, slot, setup, value "
                             "or source) and print their outcomes as JSON lines, in order")
    parser.add_argument("--list", action="store_true", help="list the entry points and their slots")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    args = parser.parse_args(argv)
    if args.build is None:
        args.build = "build-asan" if args.asan else "build"
    args.build = Path(args.build) if os.path.isabs(args.build) else (ROOT / args.build).resolve()
    args.bases = Path(args.bases).resolve() if args.bases else args.build / "fuzz-bases"
    if args.out is None:
        args.out = args.build / "fuzz-runs" / f"args-{time.strftime('%Y%m%d-%H%M%S')}-{os.getpid()}"
    args.out = Path(args.out).resolve()
    return args


def chosen_entries(patterns: str) -> list[Entry]:
    keep = [p for p in patterns.split(",") if p]
    return [e for e in ENTRIES.values()
            if not keep or any(fnmatch.fnmatch(e.name, p) for p in keep)]


def minimise(runner: Runner, result: Result, budget: int) -> Result:
    """Smaller values (and simpler setups) that give the same finding,
    tried `workers` at a time; the first that does is kept."""
    best = result
    target = result.signature()
    tried = 0
    improved = True
    while improved and tried < budget:
        improved = False
        case = best.case
        entry = ENTRIES[case.entry]
        candidates = [Case(case.index, case.entry, case.slot, s, case.value)
                      for s in entry.setups[:entry.setups.index(case.setup)]]
        candidates += [Case(case.index, case.entry, case.slot, case.setup, v)
                       for v in shrink(case.value)]
        size = value_cost(case.value)
        candidates = [c for c in candidates if c.setup != case.setup or value_cost(c.value) < size]
        for start in range(0, len(candidates), runner.args.workers):
            batch = candidates[start:start + runner.args.workers]
            tried += len(batch)
            results: list[Result] = []
            runner.run(batch, results.append)
            same = [r for r in results if r.signature() == target]
            if same:
                best, improved = min(same, key=lambda r: batch.index(r.case)), True
                break
            if tried >= budget:
                break
    return best


def print_table(stats: dict, out) -> None:
    print_counts(stats, "entry point", ("runs", "accepted", "ordinary", "other", "crash", "hang",
                                        "oom", "fuzzer_error"), out)
    print("\nordinary errors by class:", file=out)
    for name in sorted(stats):
        classes = sorted((k[4:], n) for k, n in stats[name].items() if k.startswith("cls:"))
        if classes:
            print(f"  {name}: " + ", ".join(f"{k} {n}" for k, n in classes), file=out)


def save_finding(result: Result, minimal: Result, count: int, number: int, args, variables) -> Path:
    case = minimal.case
    name = f"{number:03d}-{case.entry}-{case.slot}-{result.outcome}"
    name = name.replace("()", "").replace(" ", "_")
    info = {"outcome": result.outcome, "type": minimal.error_type, "message": minimal.message,
            "stage": minimal.stage, "signal": minimal.signal,
            "input_class": input_class(case.value),
            "count": count, "first": result.case.to_json(), "minimal": case.to_json(),
            "stderr_tail": minimal.stderr[-4000:]}
    return write_finding(args.out / "findings" / name.replace("/", "_"), info,
                         minimal.case.snippet(variables, args.build))


def campaign(L, args: argparse.Namespace, variables: dict) -> int:
    entries = chosen_entries(args.entries)
    if not entries:
        print("no entry point chosen (--list shows them)", file=sys.stderr)
        return 2
    scratch = args.out / "scratch"
    scratch.mkdir(parents=True, exist_ok=True)
    runner = Runner(L, args, variables, scratch)
    # Every setup must work, or its cases say nothing.
    checks = [Case(-1 - i, "", "", setup, None, "R = None")
              for i, setup in enumerate(sorted({s for e in entries for s in e.setups}))]
    broken: list[Result] = []
    runner.run(checks, lambda r: r.outcome != "accepted" and broken.append(r))
    for result in broken:
        print(f"setup {result.case.setup} fails ({result.outcome}: {first_line(result.message)})",
              file=sys.stderr)
    if broken:
        return 2
    stats: dict = collections.defaultdict(collections.Counter)
    hooked: dict = collections.defaultdict(collections.Counter)  # action -> outcomes
    findings: dict[tuple, list] = {}  # signature -> [count, first, smallest]
    log = open(args.out / "results.jsonl", "w", encoding="ascii")
    started = time.monotonic()
    done = [0]

    def on_result(result: Result) -> None:
        case = result.case
        c = stats[case.entry]
        c["runs"] += 1
        c[result.outcome] += 1
        if result.error_class:
            c["cls:" + result.error_class] += 1
        hook = hook_description(case.value)
        if hook:
            hooked[hook.split(" ")[1]][result.outcome] += 1
        log.write(json.dumps({**case.to_json(), "outcome": result.outcome, "stage": result.stage,
                              "type": result.error_type, "message": result.message[:500],
                              "signal": result.signal, "seconds": round(result.seconds, 3),
                              "input_class": input_class(case.value),
                              "hook": hook_description(case.value),
                              "build": "asan" if runner.asan else "release",
                              "pythonmalloc": os.environ.get("PYTHONMALLOC", "")}) + "\n")
        if result.outcome in FINDINGS or result.outcome == "fuzzer_error":
            key = result.signature()
            if key not in findings:
                findings[key] = [0, result, result]
                if not args.quiet:
                    print(f"FINDING {result.outcome}: {case.entry} {case.slot} "
                          f"({input_class(case.value)}): {result.error_type} "
                          f"{first_line(result.message)[:120]}", file=sys.stderr, flush=True)
            entry = findings[key]
            entry[0] += 1
            if value_cost(case.value) < value_cost(entry[2].case.value):
                entry[2] = result
        done[0] += 1
        if not args.quiet and done[0] % 200 == 0:
            rate = done[0] / (time.monotonic() - started)
            print(f"{done[0]}/{args.cases} cases, {rate:.1f}/s, findings {len(findings)}",
                  file=sys.stderr, flush=True)

    runner.run((draw_case(args.seed, i, entries, args.hook_share) for i in range(args.cases)),
               on_result)
    log.close()
    seconds = time.monotonic() - started

    saved = []
    for number, (key, (count, first, smallest)) in enumerate(sorted(findings.items()), start=1):
        minimal = smallest
        if not args.no_minimise and first.outcome != "fuzzer_error":
            minimal = minimise(runner, smallest, args.minimise_budget)
        path = save_finding(first, minimal, count, number, args, variables)
        saved.append((first, minimal, count, path))
    shutil.rmtree(scratch, ignore_errors=True)

    with open(args.out / "summary.txt", "w", encoding="utf-8") as summary:
        for stream in (sys.stdout, summary):
            allocator = os.environ.get("PYTHONMALLOC")
            print(f"{'AddressSanitizer build' if runner.asan else 'release build'} ({args.build}), "
                  f"{'PYTHONMALLOC=' + allocator + ', ' if allocator else ''}"
                  f"seed {args.seed}, {args.cases} cases in {seconds:.0f} s "
                  f"({args.cases / max(seconds, 1e-9):.1f}/s, {args.workers} workers)\n",
                  file=stream)
            print_table(stats, stream)
            if hooked:
                print("\nhooked cases by action:", file=stream)
                for action in sorted(hooked):
                    counts = ", ".join(f"{o} {n}" for o, n in sorted(hooked[action].items()))
                    print(f"  {action}: {counts}", file=stream)
            if saved:
                print("\nfindings (outcome, entry point, slot, value class, error; count; "
                      "reproducer):", file=stream)
                for first, minimal, count, path in saved:
                    call = minimal.case.program()[2].strip().replace("\n", "; ")
                    print(f"  {first.outcome} {first.case.entry} {first.case.slot} "
                          f"({input_class(first.case.value)}): {minimal.error_type} "
                          f"{first_line(minimal.message)[:100]} ({count}x)\n      {call[:300]}\n"
                          f"      -> {path}", file=stream)
            print(f"\nresults: {args.out / 'results.jsonl'}", file=stream)
    return 1 if any(first.outcome in FINDINGS for first, *_ in saved) else 0


def run_cases(L, args: argparse.Namespace, variables: dict, cases: list[Case]) -> int:
    """Runs the cases and prints each one's outcome as a JSON line, in order."""
    scratch = args.out / "scratch"
    scratch.mkdir(parents=True, exist_ok=True)
    results: list[Result] = []
    Runner(L, args, variables, scratch).run(cases, results.append)
    shutil.rmtree(scratch, ignore_errors=True)
    for result in sorted(results, key=lambda r: r.case.index):
        print(json.dumps({"outcome": result.outcome, "type": result.error_type,
                          "class": result.error_class, "stage": result.stage,
                          "message": result.message[:2000],
                          "report": {k: v for k, v in result.report.items()
                                     if k in ("fired", "hook_raised", "from_hook",
                                              "same_class_and_message", "once", "twin")},
                          "stderr": result.stderr[-3000:] if result.outcome in FINDINGS else ""}))
    return 1 if any(r.outcome in FINDINGS for r in results) else 0


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    if args.list:
        for entry in ENTRIES.values():
            print(f"{entry.name}: {', '.join(s.name for s in entry.slots)}  [setups: "
                  f"{', '.join(entry.setups)}]")
        return 0
    prepare(args)
    if args.source is not None or args.replay or args.case_file:
        if args.replay:
            info = json.loads((Path(args.replay) / "finding.json").read_text())
            cases = [Case(**info["minimal"])]
        elif args.case_file:
            lines = Path(args.case_file).read_text(encoding="utf-8").splitlines()
            cases = [Case(**{"index": i, "source": "", **json.loads(line)})
                     for i, line in enumerate(lines) if line.strip()]
        else:
            entries = args.entry or []
            if len(entries) == 1:
                entries = entries * len(args.source)
            if len(entries) != len(args.source) or any(e not in ENTRIES for e in entries):
                print(f"each --source needs an --entry, one of: {', '.join(ENTRIES)}",
                      file=sys.stderr)
                return 2
            cases = [Case(i, entry, "", args.setup, None, source)
                     for i, (entry, source) in enumerate(zip(entries, args.source))]
        program = "".join("".join(case.program()) for case in cases)
        needs_fixtures = any(name in program for name in FIXTURE_NAMES)
        if needs_fixtures:
            ensure_bases(args.bases)
        variables = make_fixtures(args.bases, args.out / "fixtures") if needs_fixtures else {}
        L = import_lintara(args.build)
        return run_cases(L, args, variables, cases)
    ensure_bases(args.bases)
    args.out.mkdir(parents=True, exist_ok=True)
    variables = make_fixtures(args.bases, args.out / "fixtures")
    L = import_lintara(args.build)
    gc.collect()
    gc.freeze()
    return campaign(L, args, variables)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
