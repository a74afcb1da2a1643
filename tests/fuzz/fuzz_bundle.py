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

Records of the JSON texts themselves:

- "set" and "delete" take "file": "manifest" (a top-level manifest value,
  such as an identity string) or "index" (a value of the model index) beside
  the default "assets"; "set" takes "repeat": n (a string value n times over,
  for megabyte strings);
- {"op": "rename_key", "path": [...], "to": key}: an object's key renamed (a
  vocabulary unit, a dictionary word), keeping its value ("repeat" as for
  "set");
- {"op": "bytes", "file": "assets" | "manifest" | "index", "edit": e, "at":
  offset, ...}: the written JSON text edited as bytes, after every other
  record: "flip" ("bit"), "replace" and "insert" ("data" in hexadecimal,
  "repeat"), "delete" ("length"), "truncate", "splice" (the "length" bytes
  at "start" copied in at "at"). Offsets past the end are the end. The
  assets digest is taken of the edited assets; the manifest and the index
  have none;
- {"op": "index", "entry": path, "links": [[name, target], ...], "place":
  bool}: the mutant is loaded through a pipeline over a model index instead
  of its processor class. The index lists the family's requirements (the
  pristine bundles of fuzz_targets.REQUIREMENT_VARIANTS) and then the
  family's entry, whose path becomes `entry` (when given); each link is a
  symbolic link made in the index directory to a relative target or to
  {"family": F}, a base bundle of family F; with "place" the mutant is
  written at the entry's path instead of beside the index. An "index" or
  "bytes" record of the index gives a mutant such an index.

Strings hold bytes that are not UTF-8 as the surrogates of Python's
"surrogateescape" error handler (U+DC80-U+DCFF stand for the bytes 0x80-0xFF,
as os.fsdecode gives them), so records stay JSON; `raw(b"...")` makes one.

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
from fixtures.bundle_writer import DTYPE_SIZES, INDEX_FORMAT, bfloat16_bits  # noqa: E402
from fuzz_targets import INDEX_DIRECTORY, pipeline_processors  # noqa: E402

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
    """A bundle's manifest, parsed assets, tensors in manifest order and
    artifacts (bundle-relative path, source file); `kind` is the base's
    processor. A mutant may also hold byte edits of its JSON texts and a
    model index with the links beside it (see the module's description)."""

    manifest: dict
    assets: Any
    tensors: list[Tensor]
    artifacts: list[tuple[str, Path]] = field(default_factory=list)
    artifact_digests: dict[str, tuple[int, str]] = field(default_factory=dict)
    kind: str = ""
    edits: list[dict] = field(default_factory=list)
    index: dict | None = None
    links: list[tuple[str, Any]] = field(default_factory=list)
    place: str | None = None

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
        return cls(manifest, assets, tensors, artifacts, digests, manifest["processor"])

    def copy(self) -> "Bundle":
        return Bundle(copy.deepcopy(self.manifest), copy.deepcopy(self.assets),
                      [Tensor(t.name, t.dtype, list(t.shape), t.data) for t in self.tensors],
                      list(self.artifacts), self.artifact_digests, self.kind, list(self.edits),
                      copy.deepcopy(self.index), list(self.links), self.place)

    def tensor(self, name: str) -> Tensor:
        for tensor in self.tensors:
            if tensor.name == name:
                return tensor
        raise MutationError(f"no tensor {name!r}")

    def json_text(self, file: str) -> bytes:
        """The written bytes of a JSON text ("assets", "manifest", "index"),
        byte edits included."""
        if file == "assets":
            return self._edited("assets", _json_bytes(self.assets))
        if file == "manifest":
            return self._edited("manifest", _json_bytes(self._manifest(self._tensor_file())))
        return self._edited("index", _json_bytes(self.index))

    def _edited(self, file: str, data: bytes) -> bytes:
        for edit in self.edits:
            if edit["file"] == file:
                data = edit_bytes(data, edit)
        return data

    def _tensor_file(self) -> tuple[bytes, list[dict]]:
        """The aligned tensor file and its manifest entries."""
        alignment = int(self.manifest.get("tensor_alignment", 64)) or 64
        blob = bytearray()
        entries = []
        for tensor in self.tensors:
            offset = (len(blob) + alignment - 1) // alignment * alignment
            blob.extend(bytes(offset - len(blob)))
            blob.extend(tensor.data)
            entries.append({"name": tensor.name, "dtype": tensor.dtype, "shape": list(tensor.shape),
                            "offset": offset, "nbytes": len(tensor.data),
                            "sha256": hashlib.sha256(tensor.data).hexdigest()})
        return bytes(blob), entries

    def _manifest(self, tensor_file: tuple[bytes, list[dict]]) -> dict:
        """The manifest with the sizes and digests of what is written."""
        blob, entries = tensor_file
        manifest = copy.deepcopy(self.manifest)
        manifest["assets"]["sha256"] = hashlib.sha256(self.json_text("assets")).hexdigest()
        manifest["tensor_file"]["size"] = len(blob)
        manifest["tensor_file"]["sha256"] = hashlib.sha256(blob).hexdigest()
        manifest["tensors"] = entries
        return manifest

    def write(self, directory: str | os.PathLike, bases: dict[str, Path] | None = None) -> Path:
        """Writes the mutant and returns the directory to load: the bundle
        itself, or, for a mutant with a model index, the model directory
        whose index lists it (bases: the bundle directory of each family a
        requirement or a link names)."""
        root = Path(directory)
        if self.index is None:
            self._write_bundle(root)
            return root
        index_dir = root.joinpath(*INDEX_DIRECTORY)
        index_dir.mkdir(parents=True)
        self._write_bundle(index_dir / (self.place or self.kind))
        (index_dir / "index.json").write_bytes(self.json_text("index"))
        links = [(family, {"family": family}) for family in pipeline_processors(self.kind)[:-1]]
        for name, target in links + self.links:
            if isinstance(target, dict):
                if not bases or target["family"] not in bases:
                    raise MutationError(f"no base bundle of {target['family']} to link to")
                target = bases[target["family"]]
            link = index_dir / name
            if os.path.lexists(link):
                os.unlink(link)
            link.parent.mkdir(parents=True, exist_ok=True)
            os.symlink(target, link)
        return root

    def _write_bundle(self, root: Path) -> None:
        """The aligned tensor file, assets, artifacts (hard links to their
        sources where possible), and a manifest whose sizes and digests
        match what was written."""
        root.mkdir(parents=True, exist_ok=True)
        tensor_file = self._tensor_file()
        manifest = self._manifest(tensor_file)
        for key, data in (("assets", self.json_text("assets")), ("tensor_file", tensor_file[0])):
            path = root / manifest[key]["path"]
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        for relative, source in self.artifacts:
            target = root / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            try:
                os.link(source, target)
            except OSError:
                shutil.copyfile(source, target)
        (root / "manifest.json").write_bytes(self._edited("manifest", _json_bytes(manifest)))


def raw(data: bytes) -> str:
    """A string that is written as these bytes, UTF-8 or not."""
    return data.decode("utf-8", "surrogateescape")


def _json_bytes(document: Any) -> bytes:
    return json.dumps(document, ensure_ascii=False).encode("utf-8", "surrogateescape")


def edit_bytes(data: bytes, edit: dict) -> bytes:
    """One byte edit of a JSON text (offsets past the end are the end)."""
    at = min(int(edit["at"]), len(data))
    kind = edit["edit"]
    if kind == "flip":
        if at == len(data):
            return data
        return data[:at] + bytes([data[at] ^ (1 << int(edit["bit"]))]) + data[at + 1:]
    if kind in ("replace", "insert"):
        chunk = bytes.fromhex(edit["data"]) * int(edit.get("repeat", 1))
        rest = at + len(chunk) if kind == "replace" else at
        return data[:at] + chunk + data[rest:]
    if kind == "delete":
        return data[:at] + data[at + int(edit["length"]):]
    if kind == "truncate":
        return data[:at]
    if kind == "splice":
        start = min(int(edit["start"]), len(data))
        return data[:at] + data[start:start + int(edit["length"])] + data[at:]
    raise MutationError(f"unknown byte edit {kind!r}")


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


BYTE_EDITS = ("flip", "replace", "insert", "delete", "truncate", "splice")
JSON_FILES = ("assets", "manifest", "index")


def _document(bundle: Bundle, file: str) -> Any:
    if file == "assets":
        return bundle.assets
    if file == "manifest":
        return bundle.manifest
    if file == "index":
        return ensure_index(bundle)
    raise MutationError(f"no JSON file {file!r}")


def ensure_index(bundle: Bundle) -> dict:
    """The mutant's model index, made on first use: the family's
    requirements, then the family, each at a path of its own name."""
    if bundle.index is None:
        processors = pipeline_processors(bundle.kind)
        if not processors:
            raise MutationError(f"{bundle.kind} has no processor to list in an index")
        bundle.index = {
            "format": INDEX_FORMAT, "format_version": 1, "resources_version": INDEX_DIRECTORY[0],
            "language": INDEX_DIRECTORY[1],
            "bundles": [{"processor": p, "package": "default", "path": p} for p in processors]}
    return bundle.index


def _set_value(record: dict, key: str = "value") -> Any:
    """A record's value, its "repeat" applied."""
    value = copy.deepcopy(record[key])
    repeat = int(record.get("repeat", 1))
    if repeat != 1:
        if not isinstance(value, str):
            raise MutationError("only a string value repeats")
        value *= repeat
    return value


def apply_record(bundle: Bundle, record: dict) -> None:
    op = record["op"]
    if op in ("set", "delete", "rename_key"):
        file = record.get("file", "assets")
        document = _document(bundle, file)
        path = list(record["path"])
        if not path:
            if op != "set" or file != "assets":
                raise MutationError(f"cannot {op} the whole {file}")
            bundle.assets = _set_value(record)
            return
        container, key = _walk(document, path)
        if isinstance(container, list):
            if op == "rename_key":
                raise MutationError(f"no object at {path}")
            if not isinstance(key, int) or not -len(container) <= key < len(container):
                raise MutationError(f"no list element at {path}")
        elif op != "set" and key not in container:
            raise MutationError(f"no key at {path}")
        if op == "delete":
            del container[key]
        elif op == "set":
            container[key] = _set_value(record)
        else:
            to = _set_value(record, "to")
            if to in container:
                raise MutationError("the new key is present")
            members = [(to if k == key else k, v) for k, v in container.items()]
            container.clear()
            container.update(members)
        return

    if op == "bytes":
        if record["file"] not in JSON_FILES or record["edit"] not in BYTE_EDITS:
            raise MutationError("no such byte edit")
        if record["file"] == "index":
            ensure_index(bundle)
        bundle.edits.append(dict(record))
        return

    if op == "index":
        bundles = ensure_index(bundle).get("bundles")
        if not isinstance(bundles, list) or not bundles or not isinstance(bundles[-1], dict):
            raise MutationError("the index has no entry of the family")
        entry = bundles[-1]
        if record.get("entry") is not None:
            entry["path"] = record["entry"]
        bundle.links.extend((name, target) for name, target in record.get("links", []))
        if record.get("place"):
            if not isinstance(entry.get("path"), str):
                raise MutationError("the family's entry has no path to place the bundle at")
            bundle.place = entry["path"]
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
    """One line for a record, for tables and findings (bytes that are not
    UTF-8 shown as \\xNN)."""
    op = record["op"]
    file = record.get("file", "assets")
    repeat = f" x {record['repeat']}" if record.get("repeat", 1) != 1 else ""
    if op == "set":
        return f"{file}{_path_text(record['path'])} = {_shown(record['value'])}{repeat}"
    if op == "delete":
        return f"del {file}{_path_text(record['path'])}"
    if op == "rename_key":
        return f"rename {file}{_path_text(record['path'])} -> {_shown(record['to'])}{repeat}"
    if op == "bytes":
        details = {k: v for k, v in record.items() if k not in ("op", "file", "edit", "at")}
        return f"{file} bytes: {record['edit']} at {record['at']} {_shown(details)}"
    if op == "index":
        parts = []
        if record.get("entry") is not None:
            parts.append(f"entry path {_shown(record['entry'])}")
        parts += [f"link {_shown(name)} -> {_shown(target)}" for name, target in record.get("links", [])]
        if record.get("place"):
            parts.append("bundle placed there")
        return "index: " + ", ".join(parts)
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
    return _shown(record, 200)


def _shown(value: Any, limit: int = 60) -> str:
    text = json.dumps(value, ensure_ascii=False)
    text = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _path_text(path: list) -> str:
    return "".join(f"[{_shown(p)}]" for p in path)
