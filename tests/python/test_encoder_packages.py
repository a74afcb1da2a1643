"""Transformer packages that do not load, and what loading leaves behind.

A package that fails to load is a TransformerError that says why ("could
not load AOTInductor transformer '<path>': ..."), whatever words its path or
its entries hold: running out of memory is told by where the failure comes
from, not by the allocator's words in a message. The encoder unpacks a
package file into a folder of its own in the temporary directory and
removes it when it goes, and at once when loading fails: no load, failed or
not, leaves anything behind, and one load's cleanup never touches another's
folder (processes and threads loading, failing and encoding at once)."""

import json
import multiprocessing
import os
import random
import threading
import time
import zipfile

import pytest

import _lintara
from _lintara import TransformerEncoder
from fixtures.transformer_packages import SMALL_VOCABULARY
from test_coref import encoder_package

WORDS = ["the", "cat", "sat", "on", "the", "mat"]
ALLOCATOR = "DefaultCPUAllocator: can't allocate memory"
# The allocator's message as a whole, as the CPU allocator makes it.
ALLOCATOR_WHOLE = ("[enforce fail at alloc_cpu.cpp:127] err == 0. DefaultCPUAllocator: can't "
                   "allocate memory: you tried to allocate 8 bytes. Error code 12 (Cannot "
                   "allocate memory)")


@pytest.fixture(scope="module")
def package():
    return encoder_package()


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """A temporary directory of the test's own, where the encoder unpacks."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    return folder


def rewrite(package, out, edit=lambda name, data: [(name, data)], extra=()):
    """A copy of the package archive at `out`: each entry as edit(name,
    data) gives it (a list of entries, empty to drop it), then `extra`."""
    out.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(package) as source, zipfile.ZipFile(out, "w") as target:
        for info in source.infolist():
            for name, data in edit(info.filename, source.read(info)):
                target.writestr(name, data)
        for name, data in extra:
            target.writestr(name, data)
    return out


def without_library(name, data):
    return [] if name.endswith(".so") else [(name, data)]


def garbage_library(name, data):
    return [(name, b"\x7fELF not a library" if name.endswith(".so") else data)]


def device(key):
    def edit(name, data):
        if name.endswith("wrapper_metadata.json"):
            data = json.dumps(dict(json.loads(data), AOTI_DEVICE_KEY=key)).encode()
        return [(name, data)]
    return edit


def top_folder(package):
    with zipfile.ZipFile(package) as archive:
        return archive.namelist()[0].split("/")[0]


def broken_packages(package, out):
    """name -> a package file that does not load."""
    top = top_folder(package)
    not_a_zip = out / "notes.pt2"
    out.mkdir(parents=True, exist_ok=True)
    not_a_zip.write_bytes(b"not a compiled package")
    return {
        "not a zip archive": not_a_zip,
        "no version record": rewrite(package, out / "version.pt2",
                                     lambda n, d: [] if n.endswith(".data/version") else [(n, d)]),
        "no model library": rewrite(package, out / "library.pt2", without_library),
        "a model library that does not load": rewrite(package, out / "garbage.pt2", garbage_library),
        "another device": rewrite(package, out / "cuda.pt2", device("cuda")),
        "an entry outside the package": rewrite(package, out / "outside.pt2",
                                                extra=[(f"{top}/../escaped", b"x")]),
    }


def load_error(path):
    with pytest.raises(Exception) as caught:
        TransformerEncoder(path, SMALL_VOCABULARY)
    return caught.value


def test_a_failed_load_says_why_whatever_words_the_package_holds(package, scratch, tmp_path):
    top = top_folder(package)
    cases = [
        # (the package, a text its message quotes)
        (rewrite(package, tmp_path / ALLOCATOR / "model.pt2", without_library), ALLOCATOR),
        (rewrite(package, tmp_path / "entry.pt2", without_library,
                 extra=[(f"{top}/data/aotinductor/model/{ALLOCATOR}.json", b"{}")]), None),
        (rewrite(package, tmp_path / "escape.pt2", extra=[(f"{top}/../{ALLOCATOR}", b"x")]),
         f"package entry '../{ALLOCATOR}' is not a plain relative path"),
        (rewrite(package, tmp_path / "flat.pt2", extra=[(ALLOCATOR, b"x")]),
         f"file in archive is not in a subdirectory {top}/: {ALLOCATOR}"),
        (rewrite(package, tmp_path / "device.pt2", device(ALLOCATOR)),
         f"Unsupported device key found: {ALLOCATOR}"),
        (rewrite(package, tmp_path / "whole.pt2", device(ALLOCATOR_WHOLE)),
         f"Unsupported device key found: {ALLOCATOR_WHOLE}"),
    ]
    for path, quoted in cases:
        error = load_error(path)
        assert type(error) is _lintara.TransformerError, (path, error)
        assert str(error).startswith(f"could not load AOTInductor transformer '{path}': "), error
        if quoted is not None:
            assert quoted in str(error), error
        assert os.listdir(scratch) == [], path


def test_no_load_leaves_anything_behind(package, scratch, tmp_path):
    broken = broken_packages(package, tmp_path / "broken")
    for name, path in broken.items():
        error = load_error(path)
        assert type(error) is _lintara.TransformerError, (name, error)
        assert str(error).startswith(f"could not load AOTInductor transformer '{path}': "), error
        assert os.listdir(scratch) == [], name

    # A package file is unpacked for as long as its encoder lives.
    encoder = TransformerEncoder(package, SMALL_VOCABULARY)
    rows = encoder.encode(WORDS)
    assert len(os.listdir(scratch)) == 1
    del encoder
    assert os.listdir(scratch) == []

    # An unpacked package is loaded where it lies.
    unpacked = tmp_path / "unpacked"
    with zipfile.ZipFile(package) as archive:
        archive.extractall(unpacked)
    for folder in (unpacked, unpacked / top_folder(package)):
        encoder = TransformerEncoder(folder, SMALL_VOCABULARY)
        assert encoder.encode(WORDS) == rows and os.listdir(scratch) == []
        del encoder
    assert os.listdir(scratch) == []


# --- Loads, failures and runs at once ----------------------------------------

def churn(package, broken, reference, seconds, seed):
    """Loads the package and broken ones, encodes and drops, at random, for
    `seconds` on two threads; returns the failures it met, as text."""
    problems = []

    def work(rng):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if rng.random() < 0.5:
                    encoder = TransformerEncoder(package, SMALL_VOCABULARY)
                    if encoder.encode(WORDS) != reference:
                        problems.append("a fresh encoder encoded otherwise")
                    del encoder
                else:
                    path = rng.choice(broken)
                    try:
                        TransformerEncoder(path, SMALL_VOCABULARY)
                        problems.append(f"{path} loaded")
                    except _lintara.TransformerError:
                        pass
            except Exception as error:  # noqa: BLE001 - reported to the test
                problems.append(repr(error))

    threads = [threading.Thread(target=work, args=(random.Random(seed * 2 + i),))
               for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return problems


def churning_process(package, broken, reference, seconds, seed, barrier, results):
    """A process that holds one encoder while it churns, then reports
    whether the held encoder still encodes once every process has churned."""
    held = TransformerEncoder(package, SMALL_VOCABULARY)
    barrier.wait()
    problems = churn(package, broken, reference, seconds, seed)
    barrier.wait()  # every process is done: only the held folders are left
    barrier.wait()  # the parent has counted them
    if held.encode(WORDS) != reference:
        problems.append("the held encoder encoded otherwise")
    results.put(problems)


def test_loads_failures_and_runs_at_once_leave_only_the_live_encoders(package, scratch, tmp_path):
    broken = [str(p) for p in broken_packages(package, tmp_path / "broken").values()]
    reference = TransformerEncoder(package, SMALL_VOCABULARY).encode(WORDS)
    assert os.listdir(scratch) == []
    processes = 3
    context = multiprocessing.get_context("spawn")
    barrier = context.Barrier(processes + 1)
    results = context.Queue()
    children = [context.Process(target=churning_process,
                                args=(str(package), broken, reference, 3.0, seed, barrier, results))
                for seed in range(processes)]
    for child in children:
        child.start()
    barrier.wait(timeout=120)
    barrier.wait(timeout=120)
    left = sorted(os.listdir(scratch))
    barrier.wait(timeout=120)
    problems = [results.get(timeout=120) for _ in children]
    for child in children:
        child.join(timeout=120)
    assert [child.exitcode for child in children] == [0] * processes
    assert problems == [[]] * processes
    assert len(left) == processes, left  # one folder for each held encoder
    assert os.listdir(scratch) == []
