"""Random mutation records for the model fuzzer (see fuzz_bundle.py for what
a record is). A mutant is drawn from its base bundle and a seeded
random.Random, so a seed always gives the same records.

Each record is of one of the kinds a campaign chooses (KINDS): "values"
(assets values and tensors), "bytes" (raw byte edits of the manifest, the
assets and the model index), "strings" (strings of the assets and the
manifest's identity that are not UTF-8, hold control characters or are a
megabyte long) and "index" (the family loaded through a model index whose
entry loops, passes the path limits, names another family's bundle or holds
bytes that are not UTF-8, or which is itself a loop)."""

from __future__ import annotations

import math
import random
import re
from typing import Any, Iterator

from fuzz_bundle import (DTYPE_SIZES, MAX_TENSOR_BYTES, Bundle, MutationError, apply_record,
                         ensure_index, pipeline_processors, raw)

KINDS = ("values", "bytes", "strings", "index")

# Integers that overflow or exhaust something when trusted.
INTERESTING_INTS = [-1, 0, 1, 2, -2**31, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**40, 2**53,
                    2**63 - 1, -2**63, 2**64, 65535, 100000]
INTERESTING_FLOATS = [0.0, -1.0, 0.5, 1e308, -1e308, 5e-324, 1.5]
BUNDLE_DTYPES = list(DTYPE_SIZES)
# Words a bundle never names, to see the dtype check refuse them.
FOREIGN_DTYPES = ["float8_e4m3fn", "string", ""]


def _nodes(value: Any, path: list, out: list, limit: int = 20000) -> None:
    """Every (path, value) of a JSON document, containers included."""
    if len(out) >= limit:
        return
    out.append((path, value))
    if isinstance(value, dict):
        for key, member in value.items():
            _nodes(member, path + [key], out, limit)
    elif isinstance(value, list):
        for index, member in enumerate(value):
            _nodes(member, path + [index], out, limit)


def _is_id_map(value: Any) -> bool:
    return (isinstance(value, dict) and value and
            all(isinstance(v, int) and not isinstance(v, bool) for v in value.values()))


def _is_unit_list(value: Any) -> bool:
    return isinstance(value, list) and value and all(isinstance(v, str) for v in value)


def _scalar_replacements(value: Any, siblings: list) -> list[Any]:
    """Candidate values of another type or an extreme of the same type."""
    other_types = [None, True, False, "", "x", "12", -1, 0, 2**31, 1.5, [], {}, [1], {"a": 1}]
    if isinstance(value, bool):
        same = [not value, 0, 1, "true", "yes"]
    elif isinstance(value, int):
        same = INTERESTING_INTS + [value - 1, value + 1, -value, value * 2, value * 1000, float(value)]
    elif isinstance(value, float):
        same = INTERESTING_FLOATS + [int(value), -value, value * 1e6]
    elif isinstance(value, str):
        same = ["", " ", value + value, value.upper(), "\u00e9\u4e2d", "a" * 300, "\x00"]
        same += [s for s in siblings if isinstance(s, str)][:5]
    else:
        same = []
    return same + other_types


def assets_record(rng: random.Random, bundle: Bundle) -> dict:
    nodes: list = []
    _nodes(bundle.assets, [], nodes)
    # Half the time a configuration value: the counts and flags that drive
    # allocation live there.
    config = [n for n in nodes if len(n[0]) >= 2 and n[0][0] in ("config", "runtime_contract")
              and not isinstance(n[1], (dict, list))]
    maps = [n for n in nodes if _is_id_map(n[1])]
    units = [n for n in nodes if _is_unit_list(n[1])]
    roll = rng.random()
    if config and roll < 0.4:
        path, value = rng.choice(config)
    elif maps and roll < 0.6:
        return id_map_record(rng, *rng.choice(maps))
    elif units and roll < 0.7:
        return unit_list_record(rng, *rng.choice(units))
    else:
        path, value = rng.choice(nodes)
    if path and rng.random() < 0.2:
        return {"op": "delete", "path": path}
    if isinstance(value, dict):
        choice = rng.random()
        if choice < 0.3:
            return {"op": "set", "path": path, "value": {}}
        if choice < 0.5 and value:
            key = rng.choice(list(value))
            return {"op": "delete", "path": path + [key]}
        if choice < 0.7:
            return {"op": "set", "path": path + ["fuzz_extra"], "value": rng.choice([1, "x", None, []])}
        return {"op": "set", "path": path, "value": rng.choice([[], None, 0, "x", [value]])}
    if isinstance(value, list):
        choice = rng.random()
        if choice < 0.3:
            return {"op": "set", "path": path, "value": []}
        if choice < 0.5 and value:
            return {"op": "set", "path": path, "value": value + [value[rng.randrange(len(value))]]}
        if choice < 0.7 and value:
            return {"op": "delete", "path": path + [rng.randrange(len(value))]}
        return {"op": "set", "path": path, "value": rng.choice([{}, None, 0, "x", [value], value * 50])}
    siblings = []
    if path:
        parent = bundle.assets
        for key in path[:-1]:
            parent = parent[key]
        siblings = list(parent.values()) if isinstance(parent, dict) else list(parent)
    return {"op": "set", "path": path, "value": rng.choice(_scalar_replacements(value, siblings))}


def id_map_record(rng: random.Random, path: list, mapping: dict) -> dict:
    """A vocabulary's unit-to-id map: ids out of range, duplicate ids, an
    empty map, a new unit."""
    keys = list(mapping)
    key = rng.choice(keys)
    size = len(mapping)
    choice = rng.random()
    if choice < 0.1:
        return {"op": "set", "path": path, "value": {}}
    if choice < 0.25 and size > 1:
        other = rng.choice(keys)
        return {"op": "set", "path": path + [key], "value": mapping[other]}
    if choice < 0.35:
        return {"op": "set", "path": path + ["fuzz\u00e9"],
                "value": rng.choice([size, size + 1, max(mapping.values()) + 1, 2**31, -1])}
    value = rng.choice([size, size + 1, -1, -2**31, 2**31 - 1, 2**31, 2**32, 2**40, 2**63 - 1, 2**64,
                        max(mapping.values()) + 1, "1", 1.0, None])
    return {"op": "set", "path": path + [key], "value": value}


def unit_list_record(rng: random.Random, path: list, units: list) -> dict:
    """A vocabulary's id-to-unit list: emptied, an entry repeated or dropped,
    one added."""
    choice = rng.random()
    if choice < 0.2:
        return {"op": "set", "path": path, "value": []}
    if choice < 0.45:
        index = rng.randrange(len(units))
        repeated = list(units)
        repeated[index] = units[rng.randrange(len(units))]
        return {"op": "set", "path": path, "value": repeated}
    if choice < 0.7:
        return {"op": "delete", "path": path + [rng.randrange(len(units))]}
    if choice < 0.85:
        return {"op": "set", "path": path, "value": units + ["fuzz\u00e9"]}
    return {"op": "set", "path": path + [rng.randrange(len(units))], "value": rng.choice(["", 1, None])}


def _shape_candidates(rng: random.Random, shape: list[int]) -> list[list[int]]:
    candidates = [[0], [], shape + [1], shape[1:], [1] + shape, list(reversed(shape))]
    if shape:
        count = math.prod(shape)
        candidates.append([count])
        i = rng.randrange(len(shape))
        d = shape[i]
        for new in (0, 1, d - 1, d + 1, d * 2, d // 2, 2**31, 2**32 + 1, 2**40, 2**62):
            if new >= 0 and new != d:
                candidates.append(shape[:i] + [new] + shape[i + 1:])
        # A huge dimension beside a zero one: no data, but the element count
        # overflows when multiplied in the wrong order.
        candidates.append(shape[:i] + [0] + shape[i + 1:] + [2**40])
    return candidates


def tensor_record(rng: random.Random, bundle: Bundle) -> dict:
    if not bundle.tensors:
        return {"op": "add", "tensor": "fuzz.extra", "dtype": "float32", "shape": [4]}
    tensor = rng.choice(bundle.tensors)
    name = tensor.name
    roll = rng.random()
    if roll < 0.18 and tensor.shape:
        # A zero-size dimension: an empty weight that still fits a bundle.
        i = rng.randrange(len(tensor.shape))
        return {"op": "shape", "tensor": name,
                "shape": tensor.shape[:i] + [0] + tensor.shape[i + 1:]}
    if roll < 0.33:
        size = DTYPE_SIZES.get(tensor.dtype, 1)
        for _ in range(10):
            shape = rng.choice(_shape_candidates(rng, tensor.shape))
            count = math.prod(shape)
            if count * size <= MAX_TENSOR_BYTES:
                return {"op": "shape", "tensor": name, "shape": shape}
        return {"op": "shape", "tensor": name, "shape": [0] + tensor.shape}
    if roll < 0.43:
        dtype = rng.choice(BUNDLE_DTYPES + FOREIGN_DTYPES[:1])
        return {"op": "dtype", "tensor": name, "dtype": dtype}
    if roll < 0.53:
        return {"op": "drop", "tensor": name}
    if roll < 0.73:
        floating = tensor.dtype.startswith(("float", "bfloat", "complex"))
        if floating:
            value = rng.choice(["nan", "inf", "-inf", "big", "zero"])
        else:
            value = rng.choice(["negative", "big", "zero", 2**31 - 1, -2**31, 2**32, 255])
        return {"op": "values", "tensor": name, "value": value,
                "where": rng.choice(["all", "first", "stride"])}
    if roll < 0.87:
        # Another tensor's name: both swap, so shapes land where they do not fit.
        other = rng.choice(bundle.tensors).name
        if other != name:
            return {"op": "rename", "tensor": name, "to": other}
        return {"op": "rename", "tensor": name, "to": name + ".renamed"}
    # An extra tensor: one more layer of an LSTM, or a copy under a new name.
    # Never a name the bundle has (the reader refuses a repeated name before
    # any family reads the bundle).
    present = {t.name for t in bundle.tensors}
    new_name = _next_layer_name(name, present)
    if new_name is None:
        free = [n for n in (name + "_extra", "fuzz.extra", name.upper()) if n not in present]
        new_name = rng.choice(free) if free else _fresh_name(name + "_extra", present)
    return {"op": "add", "tensor": new_name, "like": name, "dtype": tensor.dtype
            if tensor.dtype in DTYPE_SIZES else "float32", "shape": list(tensor.shape)}


def _next_layer_name(name: str, present: set[str]) -> str | None:
    """The name of the first layer past the LSTM's last (the tensor's name
    with its layer number raised until it names nothing present), or None for
    a name without a layer number."""
    match = re.search(r"_l(\d+)", name)
    if not match:
        return None
    layer = int(match.group(1))
    while True:
        layer += 1
        candidate = name[:match.start(1)] + str(layer) + name[match.end(1):]
        if candidate not in present:
            return candidate


def _fresh_name(stem: str, present: set[str]) -> str:
    number = 2
    while f"{stem}{number}" in present:
        number += 1
    return f"{stem}{number}"


# Byte sequences that are not UTF-8: invalid bytes, overlong forms, encoded
# surrogates, truncated sequences, code points past U+10FFFF.
NOT_UTF8 = [b"\xff", b"\xfe", b"\x80", b"\xbf", b"\xc0\xaf", b"\xc1\xbf", b"\xe0\x80\xaf",
            b"\xf0\x80\x80\xaf", b"\xc0\x80", b"\xed\xa0\x80", b"\xed\xbf\xbf",
            b"\xed\xa0\xbd\xed\xb8\x80", b"\xe4\xb8", b"\xc3", b"\xf0\x9f\x98", b"\xf4\x90\x80\x80",
            b"\xf8\x88\x80\x80\x80"]
# Control characters (written as JSON escapes; raw ones are byte edits).
CONTROLS = ["\x00", "a\x00b", "\x01", "\x1f", "\x7f", "\n", "\t", "\r\n", "\x85", "\u2028", "\ufeff"]
MEGABYTE = 1 << 20
# The long strings of a character vocabulary: every character a model
# outputs is one of its units, so a megabyte unit makes gigabyte documents
# (memory in proportion to the model, not a fault).
LONG_CHARACTER = 64 << 10
# Bytes inserted into or written over a JSON text: control bytes, bytes that
# are not UTF-8, JSON's own punctuation and escapes, a byte-order mark.
BYTE_CHUNKS = [b"\x00", b"\x01", b"\x1f", b"\x7f", b"\t", b"\n"] + NOT_UTF8[:12] + [
    b'"', b"\\", b"\\u0000", b"\\ud800", b"\\udc00", b"\\u00", b"\\x", b",", b":", b"{", b"}", b"[",
    b"]", b"-", b"0", b"-0", b"1e999", b"1.5", b"9" * 30, b"null", b"true", b" ", b"\xef\xbb\xbf"]
# Large insertions: deep nesting, a number of hundreds of digits, a megabyte
# inside a string.
BYTE_FLOODS = [(b"[", 100000), (b"{\"a\":", 20000), (b"9", 400), (b"a", MEGABYTE), (b"\xff", 4096)]
STRUCTURE = frozenset(b'"{}[]:,\\0123456789-')


def byte_record(rng: random.Random, bundle: Bundle) -> dict:
    """A byte edit of one of the JSON texts, at a random offset or (half the
    time) at a byte of JSON's structure: a quote, a bracket, a digit."""
    files = ["assets", "assets", "manifest"]
    if pipeline_processors(bundle.kind):
        files.append("index")
    file = rng.choice(files)
    probe = bundle
    if file == "index" and bundle.index is None:
        probe = bundle.copy()
        ensure_index(probe)
    data = probe.json_text(file)
    if data and rng.random() < 0.5:
        marks = [i for i, byte in enumerate(data) if byte in STRUCTURE]
        at = rng.choice(marks) + rng.choice([0, 0, 1]) if marks else rng.randrange(len(data))
    else:
        at = rng.randrange(len(data) + 1)
    record = {"op": "bytes", "file": file, "at": at}
    roll = rng.random()
    if roll < 0.2:
        return dict(record, edit="flip", bit=rng.randrange(8))
    if roll < 0.4:
        return dict(record, edit="replace", data=rng.choice(BYTE_CHUNKS).hex())
    if roll < 0.6:
        return dict(record, edit="insert", data=rng.choice(BYTE_CHUNKS).hex())
    if roll < 0.65:
        chunk, repeat = rng.choice(BYTE_FLOODS)
        return dict(record, edit="insert", data=chunk.hex(), repeat=repeat)
    if roll < 0.8:
        return dict(record, edit="delete", length=rng.choice([1, 1, 2, 4, 16, 200]))
    if roll < 0.85:
        return dict(record, edit="truncate")
    start = rng.randrange(len(data) + 1)
    return dict(record, edit="splice", start=start, length=rng.choice([1, 8, 40, 400, len(data)]))


def bad_string(rng: random.Random, original: str | None, long: int = MEGABYTE) -> tuple[str, int]:
    """A string that is not UTF-8, holds a control character or is `long`
    bytes long (a value and its repeat count); half the time around the
    original."""
    roll = rng.random()
    if roll < 0.15:
        unit = rng.choice(["a", "\u00e9", raw(b"\xff"), "\x00", "\U0001F600"])
        return unit, long // len(unit.encode("utf-8", "surrogateescape"))
    bad = raw(rng.choice(NOT_UTF8)) if roll < 0.7 else rng.choice(CONTROLS)
    if original is None or rng.random() < 0.5:
        return bad, 1
    return (original + bad if rng.random() < 0.5 else bad + original), 1


def _with_repeat(record: dict, repeat: int) -> dict:
    return dict(record, repeat=repeat) if repeat != 1 else record


MANIFEST_STRINGS = ["language", "processor", "package", "tovaro_version", "resources_version"]


def string_record(rng: random.Random, bundle: Bundle) -> dict:
    """A string of the assets (a value, a list element, an object's key:
    vocabulary units, labels, dictionary words, configuration) or of the
    manifest's identity replaced by a bad one; or every string of a list or
    an object (a label vocabulary, a dictionary) joined with one, so that
    what the model outputs holds it."""
    nodes: list = []
    _nodes(bundle.assets, [], nodes)
    strings = [n for n in nodes if isinstance(n[1], str)]
    keyed = [n for n in nodes if n[0] and isinstance(n[0][-1], str)]
    tables = [n for n in nodes if _is_unit_list(n[1]) or (isinstance(n[1], dict) and n[1] and all(
        not isinstance(v, (dict, list)) for v in n[1].values()))]
    roll = rng.random()
    if strings and roll < 0.35:
        path, value = rng.choice(strings)
        text, repeat = bad_string(rng, value, _long_length(bundle.assets, path, list))
        return _with_repeat({"op": "set", "path": path, "value": text}, repeat)
    if keyed and roll < 0.6:
        path, _ = rng.choice(keyed)
        text, repeat = bad_string(rng, path[-1], _long_length(bundle.assets, path, dict))
        return _with_repeat({"op": "rename_key", "path": path, "to": text}, repeat)
    if tables and roll < 0.8:
        path, table = rng.choice(tables)
        bad = raw(rng.choice(NOT_UTF8)) if rng.random() < 0.8 else rng.choice(CONTROLS)

        def joined(value):
            return value + bad if isinstance(value, str) else value
        if isinstance(table, list):
            return {"op": "set", "path": path, "value": [joined(u) for u in table]}
        return {"op": "set", "path": path, "value": {joined(k): joined(v) for k, v in table.items()}}
    key = rng.choice(MANIFEST_STRINGS)
    text, repeat = bad_string(rng, bundle.manifest.get(key))
    return _with_repeat({"op": "set", "file": "manifest", "path": [key], "value": text}, repeat)


def _long_length(assets: Any, path: list, container: type) -> int:
    """The length of a long string at path: shorter among the units of a
    vocabulary that outputs characters (a list, or the keys of an object,
    holding a unit of one character)."""
    parent = assets
    for key in path[:-1]:
        parent = parent[key]
    units = list(parent) if isinstance(parent, container) else []
    characters = any(isinstance(u, str) and len(u) == 1 for u in units)
    return LONG_CHARACTER if characters else MEGABYTE


def index_record(rng: random.Random, bundle: Bundle, families: list[str]) -> dict:
    """The family loaded through a model index whose entry loops, passes
    the path limits, names another family's bundle, holds bytes that are
    not UTF-8 or control characters, or names no directory; or whose index
    file is a loop; or whose identity strings are not UTF-8."""
    if not pipeline_processors(bundle.kind):
        raise MutationError(f"{bundle.kind} has no processor to list in an index")
    kind = bundle.kind
    choices = [
        lambda: {"entry": "loop", "links": [["loop", "loop"]]},
        lambda: {"entry": "loop_a", "links": [["loop_a", "loop_b"], ["loop_b", "loop_a"]]},
        lambda: {"entry": f"loop/{kind}", "links": [["loop", "loop"]]},
        lambda: {"entry": "up/" * rng.choice([1, 39, 41, 100]) + kind, "links": [["up", "."]]},
        lambda: {"links": [["index.json", "index.json"]]},
        lambda: {"links": [["index.json", "index_b.json"], ["index_b.json", "index.json"]]},
        lambda: (lambda n: {"entry": "m" * n, "place": n <= 255})(rng.choice([255, 256, 300, 4000])),
        lambda: {"entry": "/".join(["d" * rng.choice([200, 255])] * 21) + "/" + kind},
        lambda: {"entry": "foreign", "links": [["foreign", {"family": rng.choice(
            [f for f in families if f != kind] or [kind])}]]},
        lambda: {"entry": kind + raw(rng.choice(NOT_UTF8)), "place": rng.random() < 0.5},
        lambda: {"entry": raw(rng.choice(NOT_UTF8)), "place": rng.random() < 0.5},
        lambda: {"entry": kind + rng.choice(CONTROLS), "place": rng.random() < 0.5},
        lambda: {"entry": rng.choice(["missing", "index.json", ".", "./" + kind])},
    ]
    roll = rng.random()
    if roll < 0.15:
        key = rng.choice(["language", "resources_version", "format"])
        text, repeat = bad_string(rng, None)
        return _with_repeat({"op": "set", "file": "index", "path": [key], "value": text}, repeat)
    if roll < 0.25:
        key = rng.choice(["processor", "package"])
        text, repeat = bad_string(rng, None)
        return _with_repeat({"op": "set", "file": "index", "path": ["bundles", -1, key],
                             "value": text}, repeat)
    record = {"op": "index"}
    record.update(rng.choice(choices)())
    if record.get("place") and "\x00" in record["entry"]:
        del record["place"]
    return record


def random_records(rng: random.Random, base: Bundle, count: int | None = None,
                   kinds: tuple[str, ...] = ("values",), families: list[str] = ()) -> list[dict]:
    """1-3 records of the kinds given that apply to the base, drawn one
    after another (each on the bundle as the earlier ones left it);
    `families` are those whose bases an index may link to."""
    count = count or rng.choice([1, 1, 2, 2, 3])
    records: list[dict] = []
    mutant = base.copy()
    attempts = 0
    while len(records) < count and attempts < 50:
        attempts += 1
        kind = kinds[0] if len(kinds) == 1 else rng.choice(kinds)
        try:
            if kind == "values":
                record = assets_record(rng, mutant) if rng.random() < 0.5 else tensor_record(rng, mutant)
            elif kind == "bytes":
                record = byte_record(rng, mutant)
            elif kind == "strings":
                record = string_record(rng, mutant)
            else:
                record = index_record(rng, mutant, list(families))
            apply_record(mutant, record)
        except MutationError:
            continue
        records.append(record)
    return records


def simpler_records(record: dict) -> Iterator[dict]:
    """Smaller forms of one record, tried by the minimiser before the record
    itself is kept."""
    op = record["op"]
    if op == "values" and record.get("where") != "first":
        yield dict(record, where="first")
    if op == "add" and record.get("shape") != [1]:
        yield dict(record, shape=[1])
    if record.get("repeat", 1) != 1:
        yield {k: v for k, v in record.items() if k != "repeat"}
