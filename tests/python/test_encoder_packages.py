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
import struct
import subprocess
import sys
import threading
import time
import zipfile
import zlib

import pytest

import _lintara
from _lintara import TransformerEncoder
from fixtures.package_variants import (Blob, library_edit, model_folder, rewrite, segment, stored_entries,
                                       top_folder, with_segment, write_zip)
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


def broken_packages(package, out):
    """name -> a package file that does not load."""
    model = model_folder(package)
    not_a_zip = out / "notes.pt2"
    out.mkdir(parents=True, exist_ok=True)
    not_a_zip.write_bytes(b"not a compiled package")
    return {
        "not a zip archive": not_a_zip,
        "no model library": rewrite(package, out / "library.pt2", without_library),
        "a model library that does not load": rewrite(package, out / "garbage.pt2", garbage_library),
        "another device": rewrite(package, out / "cuda.pt2", device("cuda")),
        "an entry that leaves the model folder": rewrite(package, out / "outside.pt2",
                                                         extra=[(f"{model}../../escaped", b"x")]),
    }


def load_error(path):
    with pytest.raises(Exception) as caught:
        TransformerEncoder(path, SMALL_VOCABULARY)
    return caught.value


def test_a_failed_load_says_why_whatever_words_the_package_holds(package, scratch, tmp_path):
    model = model_folder(package)
    entries = stored_entries(package)
    shared = Blob.stored(b"x" * 4096)
    cases = [
        # (the package, a text its message quotes)
        (rewrite(package, tmp_path / ALLOCATOR / "model.pt2", without_library), ALLOCATOR),
        (rewrite(package, tmp_path / "entry.pt2", without_library,
                 extra=[(f"{model}{ALLOCATOR}.json", b"{}")]), None),
        (rewrite(package, tmp_path / "escape.pt2", extra=[(f"{model}../{ALLOCATOR}", b"x")]),
         f"package entry '{model}../{ALLOCATOR}' is not a plain relative path"),
        (write_zip(tmp_path / "shared.pt2", entries + [(f"{model}a", shared), (f"{model}{ALLOCATOR}", shared)]),
         f"package entries '{model}a' and '{model}{ALLOCATOR}' share their data"),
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


def edited_tail(path, out, edit):
    """A copy of the archive at `path` with its end record (the last 22
    bytes, no comment) passed through edit(fields) -> fields: (signature,
    disk, directory disk, entries here, entries, directory size, directory
    offset, comment length)."""
    data = bytearray(path.read_bytes())
    fields = list(struct.unpack_from("<IHHHHIIH", data, len(data) - 22))
    struct.pack_into("<IHHHHIIH", data, len(data) - 22, *edit(fields))
    out.write_bytes(bytes(data))
    return out


def test_archives_are_read_strictly_where_the_model_lies(package, scratch, tmp_path):
    """Refused before anything is written (or, for an entry's data, as it is
    copied), with nothing left behind; the same faults outside the model's
    folder are left alone."""
    top, model = top_folder(package), model_folder(package)
    entries = stored_entries(package)
    notes = b"notes of the model " * 100
    with_entry = lambda name, blob: write_zip(tmp_path / f"{len(os.listdir(tmp_path))}.pt2",
                                               entries + [(name, blob)])
    valid = write_zip(tmp_path / "valid.pt2", entries)
    deflated = Blob.deflated(notes)
    bad_crc = Blob.stored(notes).but(crc=zlib.crc32(notes) ^ 1)
    cases = [
        ("a wrong CRC-32", with_entry(f"{model}notes", bad_crc),
         f"package entry '{model}notes' is corrupt: its CRC-32 does not match"),
        ("deflated data cut short", with_entry(f"{model}notes", deflated.but(payload=deflated.payload[:-8])),
         f"package entry '{model}notes' is corrupt: its deflated data ends early"),
        ("data that is not deflated", with_entry(f"{model}notes", deflated.but(payload=b"\xff" * 64)),
         f"package entry '{model}notes' is corrupt: its deflated data is invalid"),
        ("more than its recorded size", with_entry(f"{model}notes", deflated.but(size=len(notes) - 1)),
         f"package entry '{model}notes' is corrupt: it holds more than its recorded size"),
        ("less than its recorded size", with_entry(f"{model}notes", deflated.but(size=len(notes) + 1)),
         f"package entry '{model}notes' is corrupt: it holds less than its recorded size"),
        ("another method", with_entry(f"{model}notes", Blob.stored(notes).but(method=12)),
         f"package entry '{model}notes' is compressed by method 12, which cannot be read"),
        ("encryption", with_entry(f"{model}notes", Blob.stored(notes).but(flags=1)),
         f"package entry '{model}notes' is encrypted"),
        ("a NUL in a name", with_entry(f"{model}a\0b".encode(), Blob.stored(b"x")),
         f"package entry '{model}a\\0b' is not a plain relative path"),
        ("a constant named ..", with_entry(f"{top}/data/constants/..", Blob.stored(b"x")),
         f"package entry '{top}/data/constants/..' is not a plain relative path"),
        ("a run of zeros", with_entry(f"{model}zeros", Blob.deflated_zeros(256 << 20)),
         "more than 32 times the "),
        ("no end record", edited_tail(valid, tmp_path / "end.pt2", lambda f: [0x01020304] + f[1:]),
         "package is not a zip archive: it has no end of central directory record"),
        ("a directory outside the archive", edited_tail(valid, tmp_path / "place.pt2",
                                                        lambda f: f[:6] + [f[6] + 1000] + f[7:]),
         "package archive is malformed: its central directory lies outside it"),
        ("more entries than the directory holds", edited_tail(valid, tmp_path / "count.pt2",
                                                              lambda f: f[:3] + [f[3] + 1, f[4] + 1] + f[5:]),
         "package archive is malformed: a central directory record runs past the directory"),
        ("several disks", edited_tail(valid, tmp_path / "disks.pt2", lambda f: [f[0], 1] + f[2:]),
         "package archive is malformed: it spans several disks"),
        # Outside the model's folder, nothing is read.
        ("faults outside the model folder", write_zip(tmp_path / "outside.pt2", entries + [
            (f"{top}/notes", bad_crc), (f"{top}/method", Blob.stored(notes).but(method=12)),
            (f"{top}/secret", Blob.stored(notes).but(flags=1)), (f"{top}/../x", Blob.stored(b"x")),
            (f"{top}/zeros", Blob.deflated_zeros(256 << 20))]), None),
    ]
    for name, path, message in cases:
        try:
            TransformerEncoder(path, SMALL_VOCABULARY).encode(WORDS)
            error = None
        except Exception as caught:  # noqa: BLE001 - compared below
            error = caught
        if message is None:
            assert error is None, (name, error)
        else:
            assert type(error) is _lintara.TransformerError, (name, error)
            assert str(error).startswith(f"could not load AOTInductor transformer '{path}': "), (name, error)
            assert message in str(error), (name, error)
        assert os.listdir(scratch) == [], name


# A program that loads the package with the temporary directory given
# relative to its working directory, moves to another directory where the
# same relative name holds a folder of the unpacked folder's name, and lets
# the encoder go; prints what is left in both.
RELATIVE_TMPDIR = """
import json, os, sys
from _lintara import TransformerEncoder
from fixtures.transformer_packages import SMALL_VOCABULARY
package, first, second = sys.argv[1:]
os.chdir(first)
encoder = TransformerEncoder(package, SMALL_VOCABULARY)
name, = os.listdir("tmp")
os.chdir(second)
os.makedirs(os.path.join("tmp", name))
with open(os.path.join("tmp", name, "kept"), "w") as kept:
    kept.write("kept")
del encoder
print(json.dumps([os.listdir(os.path.join(first, "tmp")), os.listdir(os.path.join(second, "tmp", name))]))
"""


def run_program(program, *arguments, env=None):
    env = dict(os.environ if env is None else env, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", program, *map(str, arguments)], capture_output=True,
                          text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


def test_a_library_segment_taking_more_of_the_file_than_of_memory_is_refused(package, scratch, tmp_path):
    """Its last loadable segment taking the file to its end: libtorch's
    loader maps that past the span it holds for the library, over whatever
    lies there, loads the package, and the process may crash later
    (SIGSEGV as it ends)."""
    path = rewrite(package, tmp_path / "file-size.pt2", library_edit(
        lambda data: with_segment(data, -1, file_size=len(data) - segment(data, -1)["offset"])))
    with pytest.raises(_lintara.TransformerError, match="a loadable segment takes more of the file than of memory"):
        TransformerEncoder(path, SMALL_VOCABULARY)
    assert os.listdir(scratch) == []


def test_a_relative_temporary_directory_is_held_by_its_absolute_path(package, tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    (first / "tmp").mkdir(parents=True)
    second.mkdir()
    env = dict(os.environ, TMPDIR="tmp")
    assert run_program(RELATIVE_TMPDIR, package, first, second, env=env) == [[], ["kept"]]


# A program that loads the package, forks, and lets the child end normally:
# it lets its copy of the encoder go ("drop") or leaves it to the
# interpreter's exit ("exit"). Prints what the parent's temporary directory
# holds once the child has ended, and whether the parent's encoder still
# encodes as it did.
FORKED_CHILD = """
import json, os, sys
from _lintara import TransformerEncoder
from fixtures.transformer_packages import SMALL_VOCABULARY
package, how = sys.argv[1:]
encoder = TransformerEncoder(package, SMALL_VOCABULARY)
rows = encoder.encode(["the", "cat"])
before = os.listdir(os.environ["TMPDIR"])
pid = os.fork()
if pid == 0:
    if how == "drop":
        del encoder
    sys.exit(0)
_, status = os.waitpid(pid, 0)
after = os.listdir(os.environ["TMPDIR"])
print(json.dumps([os.waitstatus_to_exitcode(status), before == after, encoder.encode(["the", "cat"]) == rows]))
"""


@pytest.mark.parametrize("how", ["drop", "exit"])
def test_a_forked_child_leaves_its_parents_folder(package, scratch, how):
    assert run_program(FORKED_CHILD, package, how) == [0, True, True]
    assert os.listdir(scratch) == []


# A program that loads a package and lets it go again, `times` times after a
# first time, and prints per load what the process gained: its mappings of
# the package's model library (a file since deleted, for a package file),
# its other mappings, and its resident memory in KiB; and the library's
# mappings after the first load.
RELOADS = """
import gc, json, os, sys
from _lintara import TransformerEncoder
from fixtures.transformer_packages import SMALL_VOCABULARY
package, times = sys.argv[1], int(sys.argv[2])

def state():
    with open("/proc/self/maps") as maps:
        lines = maps.read().splitlines()
    library = [line for line in lines if ".wrapper.so" in line]
    with open("/proc/self/status") as status:
        resident = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return len(library), len(lines) - len(library), resident

def load():
    encoder = TransformerEncoder(package, SMALL_VOCABULARY)
    encoder.encode(["the", "cat"])
    del encoder
    gc.collect()

load()
before = state()
for _ in range(times):
    load()
after = state()
print(json.dumps({"library": (after[0] - before[0]) / times, "other": (after[1] - before[1]) / times,
                  "resident": (after[2] - before[2]) / times, "first": before[0]}))
"""


def test_reloading_keeps_the_model_library_of_a_package_file_alone(package, scratch, tmp_path):
    """The system loader never unloads a package's model library (torch
    builds it with unique symbols, which glibc keeps loaded): each load of a
    package file and its release keep the library's mappings of a file since
    deleted and the pages touched, and nothing else; a folder package loaded
    again reuses the library already loaded and keeps nothing more."""
    unpacked = tmp_path / "unpacked"
    with zipfile.ZipFile(package) as archive:
        archive.extractall(unpacked)
    library = next(unpacked.rglob("*.so"))
    kept = run_program(RELOADS, package, 30)
    again = run_program(RELOADS, unpacked, 30)
    print(kept, again)
    # (Mappings of the library: at most those of its first load.)
    assert 0 <= kept["library"] <= again["first"] and again["first"] > 0, (kept, again)
    assert kept["other"] <= 0.1 and kept["resident"] <= library.stat().st_size / 1024 + 128, kept
    assert again["library"] == 0 and again["other"] <= 0.1 and again["resident"] <= 128, again
    assert os.listdir(scratch) == []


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
