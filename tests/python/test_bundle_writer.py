import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

from fixtures.bundle_writer import (
    DELETE,
    DTYPE_SIZES,
    WRONG_DIGEST,
    RawTensor,
    write_bundle,
    write_index,
)

REPO = Path(__file__).resolve().parents[2]
WRITER = REPO / "tests" / "fixtures" / "bundle_writer.py"


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def tensor_slice(root: Path, manifest: dict, name: str) -> bytes:
    entry = next(t for t in manifest["tensors"] if t["name"] == name)
    data = (root / manifest["tensor_file"]["path"]).read_bytes()
    return data[entry["offset"]:entry["offset"] + entry["nbytes"]]


def test_writes_a_consistent_bundle(tmp_path):
    assets = {"config": {"hidden_dim": 4}, "vocab": {"a": 1}}
    tensors = {
        "w": torch.arange(6, dtype=torch.float32).reshape(2, 3),
        "b": np.array([-1, 0, 7], dtype=">i8"),  # big-endian input is written little-endian
        "s": np.float64(2.5),
    }
    manifest = write_bundle(tmp_path, "pos", assets, tensors, artifacts={"pkg/model.pt2": b"\x00package"},
                            language="fr", package="gsd", alignment=32)

    assert manifest == json.loads((tmp_path / "manifest.json").read_text())
    assert {k: manifest[k] for k in ("format", "format_version", "byte_order", "processor", "language",
                                     "package", "tensor_alignment")} == {
        "format": "lintara-model-bundle", "format_version": 1, "byte_order": "little",
        "processor": "pos", "language": "fr", "package": "gsd", "tensor_alignment": 32}

    assets_bytes = (tmp_path / "assets.json").read_bytes()
    assert json.loads(assets_bytes) == assets
    assert manifest["assets"] == {"path": "assets.json", "sha256": sha(assets_bytes)}

    blob = (tmp_path / "tensors.bin").read_bytes()
    assert manifest["tensor_file"] == {"path": "tensors.bin", "size": len(blob), "sha256": sha(blob)}
    assert [t["name"] for t in manifest["tensors"]] == ["w", "b", "s"]
    end = 0
    for entry in manifest["tensors"]:
        assert entry["offset"] % 32 == 0 and entry["offset"] >= end
        end = entry["offset"] + entry["nbytes"]
        assert entry["sha256"] == sha(tensor_slice(tmp_path, manifest, entry["name"]))
    assert [(t["dtype"], t["shape"], t["nbytes"]) for t in manifest["tensors"]] == [
        ("float32", [2, 3], 24), ("int64", [3], 24), ("float64", [], 8)]
    assert np.frombuffer(tensor_slice(tmp_path, manifest, "b"), "<i8").tolist() == [-1, 0, 7]
    assert np.frombuffer(tensor_slice(tmp_path, manifest, "w"), "<f4").tolist() == [0, 1, 2, 3, 4, 5]

    assert manifest["artifacts"] == [
        {"path": "pkg/model.pt2", "size": 8, "sha256": sha(b"\x00package")}]
    assert (tmp_path / "pkg" / "model.pt2").read_bytes() == b"\x00package"


@pytest.mark.parametrize("name", sorted(DTYPE_SIZES))
def test_every_dtype_from_torch_and_from_values(tmp_path, name):
    values = [0, 1, 0] if name == "bool" else [1, 2, 3]
    from_torch = torch.tensor(values).to(getattr(torch, name))
    manifest = write_bundle(tmp_path, "pos", tensors=[("t", from_torch), ("v", (name, values))])
    expected = from_torch.view(torch.uint8).numpy().tobytes()
    for entry in manifest["tensors"]:
        assert (entry["dtype"], entry["shape"], entry["nbytes"]) == (name, [3], 3 * DTYPE_SIZES[name])
        assert tensor_slice(tmp_path, manifest, entry["name"]) == expected


def test_bfloat16_from_values_rounds_like_torch(tmp_path):
    # Ties to even in both directions, values needing no rounding, and a
    # signalling NaN that plain truncation would turn into infinity.
    values = [1.0, 1.00390625, 1.01171875, -3.5, 65504.0, 3.4e38]
    nan = np.array([0x7F800001], np.uint32).view(np.float32)
    manifest = write_bundle(tmp_path, "pos", tensors={"h": ("bfloat16", values), "nan": ("bfloat16", nan)})
    expected = torch.tensor(values).to(torch.bfloat16).view(torch.int16).numpy().tobytes()
    assert tensor_slice(tmp_path, manifest, "h") == expected
    nan_bits = np.frombuffer(tensor_slice(tmp_path, manifest, "nan"), "<u2").astype(np.uint32) << 16
    assert np.isnan(nan_bits.view(np.float32)).all()


def test_breakage_options(tmp_path):
    manifest = write_bundle(
        tmp_path, "pos",
        tensors=[("a", np.zeros(4, np.float32)), ("b", np.ones(2, np.float32)), ("c", np.ones(1, np.int8))],
        artifacts={"x.bin": "xyz"},
        offsets={"b": 4},  # overlaps the end of "a" and is not 64-aligned
        edits=[(("tensors", "c", "sha256"), WRONG_DIGEST),
               (("artifacts", "x.bin", "size"), 1),
               (("assets", "sha256"), DELETE),
               (("extra", "nested"), True),
               lambda m: m.update(tensor_alignment=3)],
        truncate={"tensors.bin": 10},
    )
    assert [t["offset"] for t in manifest["tensors"]] == [0, 4, 64]
    assert manifest["tensors"][2]["sha256"] == WRONG_DIGEST
    assert manifest["artifacts"][0]["size"] == 1
    assert "sha256" not in manifest["assets"]
    assert manifest["extra"] == {"nested": True}
    assert manifest["tensor_alignment"] == 3
    assert manifest["tensor_file"]["size"] == 65
    blob = (tmp_path / "tensors.bin").read_bytes()
    assert blob == np.array([0, 1, 1], np.float32).tobytes()[:10]

    raw = write_bundle(tmp_path / "raw", "pos", assets="{not json", tensors={
        "big": RawTensor("float32", (0, 2**40, 2**40)), "odd": RawTensor("int64", (2,), b"abc")})
    assert (tmp_path / "raw" / "assets.json").read_text() == "{not json"
    assert [(t["shape"], t["nbytes"]) for t in raw["tensors"]] == [([0, 2**40, 2**40], 0), ([2], 3)]

    with pytest.raises(KeyError):
        write_bundle(tmp_path / "bad", "pos", tensors={"a": np.zeros(1)}, offsets={"absent": 0})


def test_write_index(tmp_path):
    index_dir = write_index(tmp_path / "models", "1.14.0", "en",
                            [("pos", "ewt", "pos/ewt"), {"processor": "lemma"}],
                            edits=[(("format_version",), 2)])
    assert index_dir == tmp_path / "models" / "1.14.0" / "en"
    assert json.loads((index_dir / "index.json").read_text()) == {
        "format": "lintara-model-index",
        "format_version": 2,
        "resources_version": "1.14.0",
        "language": "en",
        "bundles": [{"processor": "pos", "package": "ewt", "path": "pos/ewt"}, {"processor": "lemma"}],
    }


def test_command_writes_the_same_bundles_as_the_api(tmp_path):
    jobs = [
        {"bundle": str(tmp_path / "cli"), "processor": "tokenize", "alignment": 16,
         "assets": {"config": {}},
         "tensors": [{"name": "w", "dtype": "float32", "shape": [2, 2], "values": [[1, 2], [3, 4]]},
                     {"name": "n", "dtype": "int16", "shape": [3]},
                     {"name": "e", "dtype": "float32", "shape": [0, 2]}],
         "artifacts": [{"path": "a.txt", "text": "hi"}, {"path": "b.bin", "size": 3}],
         "edits": [{"path": ["tensors", "w", "offset"], "value": 2},
                   {"path": ["tensor_file", "sha256"], "delete": True}]},
        {"index": str(tmp_path / "models"), "resources_version": "1.14.0", "language": "en",
         "bundles": [{"processor": "tokenize", "package": "default", "path": "../../../cli"}]},
    ]
    env = dict(os.environ, PYTHONPATH=str(REPO / "tests"))
    subprocess.run([sys.executable, str(WRITER), "-"], input=json.dumps(jobs), text=True, check=True,
                   cwd=REPO)
    subprocess.run([sys.executable, "-m", "fixtures.bundle_writer", "-"], input=json.dumps(jobs[:1]).replace(
        "cli", "module"), text=True, check=True, cwd=REPO, env=env)

    api = write_bundle(
        tmp_path / "api", "tokenize", {"config": {}},
        {"w": np.array([[1, 2], [3, 4]], np.float32), "n": np.arange(3, dtype=np.int16),
         "e": np.zeros((0, 2), np.float32)},
        artifacts={"a.txt": "hi", "b.bin": bytes([0, 1, 2])}, alignment=16,
        edits=[(("tensors", "w", "offset"), 2), (("tensor_file", "sha256"), DELETE)])
    for name in ("cli", "module"):
        assert json.loads((tmp_path / name / "manifest.json").read_text()) == api
        for file in ("assets.json", "tensors.bin", "a.txt", "b.bin"):
            assert (tmp_path / name / file).read_bytes() == (tmp_path / "api" / file).read_bytes()
    index = json.loads((tmp_path / "models" / "1.14.0" / "en" / "index.json").read_text())
    assert index["bundles"] == jobs[1]["bundles"]

    failed = subprocess.run([sys.executable, str(WRITER), "-"], input='{"neither": 1}', text=True,
                            capture_output=True, cwd=REPO)
    assert failed.returncode != 0
