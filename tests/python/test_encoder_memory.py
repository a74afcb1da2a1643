"""The transformer encoder when memory runs out (children running
encoder_memory.py, each with a temporary directory of its own):

- its first use in a fresh process (loading, then a long encode) under
  address-space limits from tight to ample raises MemoryError at one step or
  works; with the limit lifted, the encoder that loaded and a newly loaded
  one encode as usual, and nothing is left in the temporary directory;
- loading from an unpacked folder under limits from none up: MemoryError
  where the model library does not fit in the address space;
- failing each allocation in turn (operator new, and posix_memalign too)
  over loading a package of deflated entries (unpacking and inflating
  them), a new encoder's first encode and a used encoder's encode:
  MemoryError or the full result, never another class, a crash or a hang;
  afterwards the encoder encodes as usual and nothing is left behind. CI
  takes every 6th point from a random offset; ENCODER_SWEEP_STRIDE=1 takes
  every point.

One fault of libtorch's is known and left out: an allocation failing while
libtorch makes the tensor of one of the package's constants, as the package
creates its model, is not passed on, and the package's code then reads the
tensor that was never made (SIGSEGV in aoti_torch_get_data_ptr, called from
the package's ConstantHandle). A child that crashes is replayed under gdb,
and only that stack is let pass.

Not under AddressSanitizer, whose shadow memory does not fit in a limit."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import zipfile
from concurrent.futures import ThreadPoolExecutor

import pytest

import failing_allocations
from _lintara import TransformerEncoder
from encoder_memory import SHORT
from fixtures.package_variants import EM_AARCH64, library_edit, rewrite, with_last_segment, with_machine
from fixtures.transformer_packages import SMALL_VOCABULARY
from test_coref import encoder_package

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="address-space limits and preloading do not suit the sanitizer")

HEADROOMS_MB = [0, 4, 8, 16, 32, 64, 128, 1024]
STRIDE = int(os.environ.get("ENCODER_SWEEP_STRIDE", "6"))
# The stack of libtorch's known fault, innermost first.
KNOWN_FAULT = ("aoti_torch_get_data_ptr", "ConstantHandle")


@pytest.fixture(scope="module")
def package():
    return encoder_package()


@pytest.fixture(scope="module")
def reference(package):
    return TransformerEncoder(package, SMALL_VOCABULARY).encode(SHORT)


def child(package, arguments, scratch, preload=False, timeout=300, debugger=False):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1",
               TMPDIR=str(scratch))
    if preload:
        env = failing_allocations.preloaded_env(env)
    command = [sys.executable, "-c", "import encoder_memory; encoder_memory.main()",
               str(package), *map(str, arguments)]
    if debugger:
        command = ["gdb", "-q", "-batch", "-ex", "run", "-ex", "bt", "--args", *command]
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=timeout)


def test_first_use_under_a_limit_then_without(package, reference, tmp_path):
    def run(headroom):
        scratch = tmp_path / f"tmp-{headroom}"
        scratch.mkdir()
        return headroom, child(package, ["limit", headroom], scratch)

    with ThreadPoolExecutor(3) as pool:
        done = list(pool.map(run, HEADROOMS_MB))
    steps = set()
    for headroom, result in done:
        assert result.returncode == 0, (headroom, result.stderr[-3000:])
        assert "terminate called" not in result.stderr, result.stderr[-3000:]
        report = json.loads(result.stdout.splitlines()[-1])
        for step in ("load", "encode"):
            if report[step] is not None and report[step] != "ok":
                assert report[step].startswith("MemoryError"), (headroom, report)
                steps.add(step)
        assert report["same_after"] in (None, reference), (headroom, report)
        assert (report["same_after"] is None) == (report["load"] != "ok"), report
        assert report["new_after"] == reference, (headroom, report)
        assert report["left"] == 0, (headroom, report)
    # The limits reach both steps; the largest fits the whole first use.
    assert steps == {"load", "encode"}, done
    assert json.loads(done[-1][1].stdout.splitlines()[-1])["encode"] == "ok"


def test_a_model_library_without_room_is_memory_error(package, tmp_path):
    # Loaded from an unpacked folder, the model library's mapping is most of
    # what a load needs: the limits reach it. The loader reports a mapping
    # that did not fit as any other failed one ("failed to map segment").
    done = child(package, ["folder", 256, 6144], tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    outcomes = [outcome for _, outcome in report["limits"]]
    assert all(o == "ok" or o.startswith("MemoryError") for o in outcomes), report["limits"]
    assert any("Error in dlopen" in o for o in outcomes), report["limits"]
    assert outcomes[0] != "ok" and outcomes[-1] == "ok" and report["unlimited"] == "ok", report


@pytest.mark.parametrize("library", ["another machine, 2**62 bytes", "a segment 1 TB up"])
def test_a_malformed_model_library_is_refused_whatever_the_limit(package, tmp_path, library):
    # What the file claims does not make a failure MemoryError: such a
    # library is refused before it is mapped, with or without a limit.
    edit = {"another machine, 2**62 bytes":
                lambda data: with_last_segment(with_machine(data, EM_AARCH64), 1 << 62),
            "a segment 1 TB up": lambda data: with_last_segment(data, shift=1 << 40)}[library]
    malformed = rewrite(package, tmp_path / "malformed.pt2", library_edit(edit))
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    done = child(malformed, ["folder", 1024, 4096], scratch)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    # (Without any headroom, the load runs out of memory before it reads
    # the library.)
    outcomes = [outcome for kb, outcome in report["limits"] if kb > 0] + [report["unlimited"]]
    assert all(o.startswith("TransformerError: could not load") and "the model library" in o
               for o in outcomes), report


def known_fault(package, phase, n, kinds, scratch):
    """Whether the point's crash, replayed under gdb, is libtorch's known
    fault."""
    if shutil.which("gdb") is None:
        return False
    replay = child(package, ["sweep", kinds, 0, n, phase, n], scratch, preload=True, debugger=True)
    frames = [line for line in replay.stdout.splitlines() if line.startswith("#")]
    return len(frames) >= 2 and all(name in frame for name, frame in zip(KNOWN_FAULT, frames))


@pytest.mark.parametrize("kinds", [failing_allocations.NEW, failing_allocations.BOTH],
                         ids=["new", "new and aligned"])
def test_failing_each_allocation_over_loading_and_encoding(package, tmp_path, kinds):
    # Deflated, so that loading inflates its entries too.
    package = rewrite(package, tmp_path / "deflated.pt2", compression=zipfile.ZIP_DEFLATED)
    offset = random.randrange(STRIDE)
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    points, crashes, phase, start = [], [], None, offset
    while True:
        result = child(package, ["sweep", kinds, STRIDE, offset] + ([phase, start] if phase else []),
                       scratch, preload=True)
        lines = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
        points += [line for line in lines if "outcome" in line]
        if result.returncode == 0:
            break
        assert lines and "start" in lines[-1], result.stderr[-3000:]
        crashed = lines[-1]
        assert result.returncode == -signal.SIGSEGV, (crashed, result.stderr[-3000:])
        assert known_fault(package, crashed["phase"], crashed["n"], kinds, scratch), crashed
        crashes.append(crashed)
        shutil.rmtree(scratch)  # a crashed child leaves its folders
        scratch.mkdir()
        phase, start = crashed["phase"], crashed["n"] + STRIDE
    assert {point["phase"] for point in points} == {"load", "first encode", "encode"}
    for point in points:
        assert point["outcome"] == "ok" or point["outcome"].startswith("MemoryError"), point
        assert point["usable"] and point["left"] == [], point
    assert any(point["outcome"] != "ok" for point in points)
    assert all(crash["phase"] == "load" for crash in crashes), crashes
