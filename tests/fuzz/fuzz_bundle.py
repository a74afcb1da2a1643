"""Model bundles in memory for the model fuzzer: read a valid bundle, apply
mutation records to its assets and tensors, write it back with every size and
SHA-256 digest recomputed, so that the result verifies and reaches the
family's loading code.

A mutation is a JSON-serialisable record, applied deterministically, so that a
mutant is its base bundle plus a short list of records (which the regression
tests replay and the minimiser shrinks):

- {"op": "set", "path": [...], "value": v}: assets value at path replaced (a
  missing last key is added);
- {"op": "delete", "path": [...]}: assets key or list element removed;
- {"op": "shape", "tensor": name, "shape": [...]}: new shape; the data is the
  old bytes repeated or cut to the new size;
- {"op": "dtype", "tensor": name, "dtype": d}: values converted to dtype d;
- {"op": "values", "tensor": name, "value": "nan" | "inf" | "-inf" | "big" |
  "zero" | "negative" | int, "where": "all" | "first" | "stride"}: elements
  overwritten;
- {"op": "drop", "tensor": name}: tensor removed;
- {"op": "add", "tensor": name, "like": other, "dtype": d, "shape": [...]}: a
  new tensor under a name not yet present (the other's bytes repeated to the
  size, or zeros without one);
- {"op": "rename", "tensor": name, "to": new}: renamed; when new exists, the
  two swap names.

Only numpy and the standard library are used here: the fuzzer's parent
process never imports torch.
"""

from __future__ import annotations

import copy
import hashlib
import json
import os
import shutil
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

# The dtypes a bundle may hold and their element sizes: those the fixtures write.
from fixtures.bundle_writer import DTYPE_SIZES, bfloat16_bits  # noqa: E402

FLOAT_DTYPES = ("float16", "bfloat16", "float32", "float64")
# Largest tensor a mutation may write; larger shapes are only made zero-size.
MAX_TENSOR_BYTES = 64 << 20


class MutationError(ValueError):
    """A record that does not apply to this bundle (a path or tensor that is
    not there, a size too large to write)."""


@dataclass
class Tensor:
    name: str
    dtype: str
    shape: list[int]
    data: bytes


@dataclass
class Bundle:
    """A bundle's manifest, parsed assets (or their raw text), tensors in
    manifest order and artifacts (bundle-relative path, source file)."""

    manifest: dict
    assets: Any
    tensors: list[Tensor]
    artifacts: list[tuple[str, Path]] = field(default_factory=list)
    artifact_digests: dict[str, tuple[int, str]] = field(default_factory=dict)

    @classmethod
    def read(cls, directory: str | os.PathLike) -> "Bundle":
        root = Path(directory)
        manifest = json.loads((root / "manifest.json").read_text(encoding="utf-8"))
        assets = json.loads((root / manifest["assets"]["path"]).read_text(encoding="utf-8"))
        blob = (root / manifest["tensor_file"]["path"]).read_bytes()
        tensors = [Tensor(e["name"], e["dtype"], [int(d) for d in e["shape"]],
                          blob[e["offset"]:e["offset"] + e["nbytes"]])
                   for e in manifest["tensors"]]
        artifacts = [(a["path"], (root / a["path"]).resolve()) for a in manifest.get("artifacts", [])]
        digests = {a["path"]: (int(a["size"]), a["sha256"]) for a in manifest.get("artifacts", [])}
        return cls(manifest, assets, tensors, artifacts, digests)

    def copy(self) -> "Bundle":
        return Bundle(self.manifest, copy.deepcopy(self.assets),
                      [Tensor(t.name, t.dtype, list(t.shape), t.data) for t in self.tensors],
                      list(self.artifacts), self.artifact_digests)

    def tensor(self, name: str) -> Tensor:
        for tensor in self.tensors:
            if tensor.name == name:
                return tensor
        raise MutationError(f"no tensor {name!r}")

    def write(self, directory: str | os.PathLike) -> Path:
        """Writes the bundle: aligned tensor file, assets, artifacts (hard
        links to their sources where possible), and a manifest whose sizes
        and digests match what was written."""
        root = Path(directory)
        root.mkdir(parents=True, exist_ok=True)
        manifest = copy.deepcopy(self.manifest)
        alignment = int(manifest.get("tensor_alignment", 64)) or 64
        assets_bytes = json.dumps(self.assets, ensure_ascii=False).encode("utf-8")
        assets_path = manifest["assets"]["path"]
        (root / assets_path).parent.mkdir(parents=True, exist_ok=True)
        (root / assets_path).write_bytes(assets_bytes)
        manifest["assets"]["sha256"] = hashlib.sha256(assets_bytes).hexdigest()

        blob = bytearray()
        entries = []
        for tensor in self.tensors:
            offset = (len(blob) + alignment - 1) // alignment * alignment
            blob.extend(bytes(offset - len(blob)))
            blob.extend(tensor.data)
            entries.append({"name": tensor.name, "dtype": tensor.dtype, "shape": list(tensor.shape),
                            "offset": offset, "nbytes": len(tensor.data),
                            "sha256": hashlib.sha256(tensor.data).hexdigest()})
        tensor_path = manifest["tensor_file"]["path"]
        (root / tensor_path).parent.mkdir(parents=True, exist_ok=True)
        (root / tensor_path).write_bytes(bytes(blob))
        manifest["tensor_file"]["size"] = len(blob)
        manifest["tensor_file"]["sha256"] = hashlib.sha256(bytes(blob)).hexdigest()
        manifest["tensors"] = entries

        for relative, source in self.artifacts:
            target = root / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            try:
                os.link(source, target)
            except OSError:
                shutil.copyfile(source, target)
        (root / "manifest.json").write_text(json.dumps(manifest, indent=1, ensure_ascii=False) + "\n",
                                            encoding="utf-8")
        return root


# ---------------------------------------------------------------------------
# Tensor values.

def _decode(tensor: Tensor) -> np.ndarray:
    """The tensor's values as a flat numpy array (bfloat16 as float32)."""
    count = len(tensor.data) // DTYPE_SIZES[tensor.dtype]
    if tensor.dtype == "bfloat16":
        bits = np.frombuffer(tensor.data, dtype="<u2", count=count).astype(np.uint32) << 16
        return bits.view(np.float32)
    return np.frombuffer(tensor.data, dtype=np.dtype(tensor.dtype).newbyteorder("<"), count=count)


def _encode(values: np.ndarray, dtype: str) -> bytes:
    if dtype == "bfloat16":
        return bfloat16_bits(values).tobytes()
    with np.errstate(all="ignore"):
        if dtype == "bool":
            return (np.asarray(values) != 0).astype(np.uint8).tobytes()
        if dtype.startswith(("int", "uint")) and np.asarray(values).dtype.kind in "fc":
            values = np.nan_to_num(np.real(values), nan=0.0, posinf=0.0, neginf=0.0)
            info = np.iinfo(np.dtype(dtype))
            values = np.clip(values, info.min, info.max)
        if np.asarray(values).dtype.kind == "c" and not dtype.startswith("complex"):
            values = np.real(values)
        return np.asarray(values).astype(np.dtype(dtype).newbyteorder("<")).tobytes()


def _fit(data: bytes, size: int) -> bytes:
    """`data` repeated or cut to `size` bytes (zeros when there is none)."""
    if size > MAX_TENSOR_BYTES:
        raise MutationError(f"tensor of {size} bytes is too large to write")
    if size == 0:
        return b""
    if not data:
        return bytes(size)
    repeats = -(-size // len(data))
    return (data * repeats)[:size]


def _element_count(shape: list[int]) -> int:
    count = 1
    for dim in shape:
        if dim < 0:
            raise MutationError("negative dimension")
        count *= dim
    return count


def _special(value: Any, dtype: str) -> Any:
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    floating = dtype in FLOAT_DTYPES or dtype.startswith("complex")
    table = {"nan": float("nan"), "inf": float("inf"), "-inf": float("-inf"),
             "big": 3.0e38 if floating else 2**62, "zero": 0, "negative": -1}
    if value not in table:
        raise MutationError(f"unknown value {value!r}")
    return table[value]


# ---------------------------------------------------------------------------
# Applying records.

def _walk(document: Any, path: list) -> tuple[Any, Any]:
    container = document
    for key in path[:-1]:
        try:
            container = container[key]
        except (KeyError, IndexError, TypeError) as error:
            raise MutationError(f"no assets value at {path}") from error
    if not isinstance(container, (dict, list)):
        raise MutationError(f"no container at {path}")
    return container, path[-1]


def apply_record(bundle: Bundle, record: dict) -> None:
    op = record["op"]
    if op in ("set", "delete"):
        path = list(record["path"])
        if not path:
            if op == "delete":
                raise MutationError("cannot delete the assets")
            bundle.assets = copy.deepcopy(record["value"])
            return
        container, key = _walk(bundle.assets, path)
        if isinstance(container, list):
            if not isinstance(key, int) or not -len(container) <= key < len(container):
                raise MutationError(f"no list element at {path}")
        elif op == "delete" and key not in container:
            raise MutationError(f"no key at {path}")
        if op == "delete":
            del container[key]
        else:
            container[key] = copy.deepcopy(record["value"])
        return

    if op == "add":
        name = record["tensor"]
        dtype = record["dtype"]
        if dtype not in DTYPE_SIZES:
            raise MutationError("no such dtype")
        if any(t.name == name for t in bundle.tensors):
            raise MutationError(f"tensor {name} is present")
        shape = [int(d) for d in record["shape"]]
        source = bundle.tensor(record["like"]).data if record.get("like") else b""
        size = _element_count(shape) * DTYPE_SIZES[dtype]
        bundle.tensors.append(Tensor(name, dtype, shape, _fit(source, size)))
        return

    tensor = bundle.tensor(record["tensor"])
    if op == "drop":
        bundle.tensors.remove(tensor)
    elif op == "rename":
        target = record["to"]
        for other in bundle.tensors:
            if other.name == target:
                other.name = tensor.name
        tensor.name = target
    elif op == "shape":
        if tensor.dtype not in DTYPE_SIZES:
            raise MutationError("tensor has an unknown dtype")
        shape = [int(d) for d in record["shape"]]
        tensor.data = _fit(tensor.data, _element_count(shape) * DTYPE_SIZES[tensor.dtype])
        tensor.shape = shape
    elif op == "dtype":
        dtype = record["dtype"]
        if dtype not in DTYPE_SIZES:
            # Not a dtype a bundle may name: only the manifest's word changes.
            tensor.dtype = dtype
            return
        if tensor.dtype not in DTYPE_SIZES:
            raise MutationError("tensor has an unknown dtype")
        tensor.data = _encode(_decode(tensor), dtype)
        tensor.dtype = dtype
    elif op == "values":
        if tensor.dtype not in DTYPE_SIZES:
            raise MutationError("tensor has an unknown dtype")
        values = np.array(_decode(tensor))
        if values.size == 0:
            raise MutationError("tensor has no elements")
        value = _special(record["value"], tensor.dtype)
        if isinstance(value, float) and values.dtype.kind not in "fc":
            raise MutationError("a float value for an integer tensor")
        where = record.get("where", "all")
        index = {"all": slice(None), "first": slice(0, 1), "stride": slice(None, None, 7)}[where]
        with np.errstate(all="ignore"):
            if values.dtype.kind in "iu":
                info = np.iinfo(values.dtype)
                value = min(max(int(value), info.min), info.max)
            values[index] = value
        tensor.data = _encode(values, tensor.dtype)
    else:
        raise MutationError(f"unknown op {op!r}")


def apply_records(base: Bundle, records: list[dict]) -> Bundle:
    mutant = base.copy()
    for record in records:
        apply_record(mutant, record)
    return mutant


def describe(record: dict) -> str:
    """One line for a record, for tables and findings."""
    op = record["op"]
    if op == "set":
        text = json.dumps(record["value"], ensure_ascii=False)
        if len(text) > 60:
            text = text[:57] + "..."
        return f"assets{_path_text(record['path'])} = {text}"
    if op == "delete":
        return f"del assets{_path_text(record['path'])}"
    if op == "shape":
        return f"{record['tensor']}: shape {record['shape']}"
    if op == "dtype":
        return f"{record['tensor']}: dtype {record['dtype']}"
    if op == "values":
        return f"{record['tensor']}: {record.get('where', 'all')} values {record['value']}"
    if op == "drop":
        return f"drop tensor {record['tensor']}"
    if op == "add":
        return f"add tensor {record['tensor']} {record['dtype']} {record['shape']}"
    if op == "rename":
        return f"rename tensor {record['tensor']} -> {record['to']}"
    return json.dumps(record)


def _path_text(path: list) -> str:
    return "".join(f"[{json.dumps(p, ensure_ascii=False)}]" for p in path)
