"""Random mutation records for the model fuzzer (see fuzz_bundle.py for what
a record is). A mutant is drawn from its base bundle and a seeded
random.Random, so a seed always gives the same records."""

from __future__ import annotations

import math
import random
import re
from typing import Any, Iterator

from fuzz_bundle import DTYPE_SIZES, MAX_TENSOR_BYTES, Bundle, MutationError, apply_record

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


def random_records(rng: random.Random, base: Bundle, count: int | None = None) -> list[dict]:
    """1-3 records that apply to the base, drawn one after another (each on
    the bundle as the earlier ones left it)."""
    count = count or rng.choice([1, 1, 2, 2, 3])
    records: list[dict] = []
    mutant = base.copy()
    attempts = 0
    while len(records) < count and attempts < 50:
        attempts += 1
        record = assets_record(rng, mutant) if rng.random() < 0.5 else tensor_record(rng, mutant)
        try:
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
