"""Loads and removals run without the interpreter lock: a constructor that
reads files (a transformer package, file or folder, a bundle, a model
directory) makes its object without the lock for the whole load, the
instance claimed all along, and the objects that may own a transformer
encoder (the encoder, the coreference plan, every processor, the pipeline,
their Python subclasses, a pipeline's processor that outlives it) are
destroyed without it. Before, single file-system calls of a load or a
removal (an unlinkat, a getdents64 of a folder's scan) and the making of
libtorch's runner (which opens the model library and copies its
constants) ran with the lock held, and another thread waited as long as
one took: some tenths of a second beside a disk that other processes
filled with flushed writes, and while a package of 256 MiB of constants
loaded. In children running unlocked_loads.py:

- every file-system call of the module's loads and removals, and the
  system loader's opening of a package's model library, is made without
  the lock (a preloaded library notes, for each, whether the calling
  thread held it): none with it;
- a thread that wakes every millisecond waits at most LONGEST_WAIT longer
  than twice its longest wait while the main thread sleeps, beside loads
  and removals of a package of 400 files in 100 folders while processes of
  the test's own write and flush files in the same file system, and beside
  the load and removal of a package of 256 MiB of constants;
- what the lock kept out of a half-made object: another thread's method
  call, property read or second __init__ of an instance that loads is
  refused, and the load completes with an object that works; threads that
  load, use and let go of encoders, plans, processors and pipelines of one
  package at once, a pipeline's processor that runs on while its pipeline
  goes, and forks at random moments of all that (a child that loads and
  runs an encoder of its own) end well, under the debug allocator too; a
  fork from another thread while an encoder's folder is removed waits
  until the removal is over (its child sees the folder whole or gone,
  never half removed)."""

import random

import pytest

from child_cases import run_module_function
from test_coref import compiled_once, encoder_package
from unlocked_loads import make_lab

# The longest another thread may wait for the lock during a load or a
# removal, besides twice what it waits while the main thread sleeps (for a
# core, on a busy machine): a load looks for signals every 50 ms, taking the
# lock for a moment, and converts its arguments and result with it. (Held
# across a blocked call, the lock kept it waiting 0.3 to 0.8 s.)
LONGEST_WAIT = 0.15


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    return make_lab(tmp_path_factory.mktemp("unlocked-lab"), encoder_package())


def big_package():
    """A package of 256 MiB of constants (a parameter of 64M floats),
    compiled once per build."""
    return compiled_once("big-constants-package", ("coref_encoder.py", "transformer_packages.py"),
                         ("66", str(1 << 20))) / "coref.pt2"


def run(function, arguments, scratch, debug_malloc=False, timeout=600):
    return run_module_function("unlocked_loads", function, arguments, scratch, debug_malloc, timeout)


def test_loads_and_removals_make_no_file_system_call_with_the_lock_held(lab, tmp_path):
    status, lines, stderr = run("calls", [lab], tmp_path / "tmp")
    assert status == 0, stderr
    problems = []
    for line in lines:
        print(line)
        if line["phase"] == "end":
            if line["left"]:
                problems.append(line)
        elif line["held"] != 0 or line["released"] == 0:
            problems.append(line)
    phases = {(line["case"], line["phase"]) for line in lines}
    assert ("a load that fails and removes its folder", "load") in phases, lines
    assert ("a processor that outlives its pipeline", "removal") in phases, lines
    assert ("a Python subclass of a processor", "removal") in phases, lines
    assert not problems, "\n".join(map(str, problems))


def test_another_thread_waits_no_longer_beside_loads_and_removals_on_a_busy_disk(lab, tmp_path):
    status, lines, stderr = run("heartbeat", [lab, big_package()], tmp_path / "tmp")
    assert status == 0, stderr
    problems = []
    for line in lines:
        print(f"{line['case']}, {line['phase']}: {line['seconds']:.3f} s, the other thread waited "
              f"{line['longest']:.3f} s from {line['began']:.3f} s (asleep: {line['asleep']:.3f} s)")
        if line["left"] and line["phase"] == "removal":
            problems.append(f"{line['case']}: left {line['left']}")
        if line["longest"] > LONGEST_WAIT + 2 * line["asleep"]:
            problems.append(f"{line['case']}: the other thread waited {line['longest']:.3f} s from "
                            f"{line['began']:.3f} s into the {line['phase']} of {line['seconds']:.3f} s, "
                            f"{line['asleep']:.3f} s while the main thread slept")
    assert {line["case"] for line in lines} >= {"an encoder of 256 MiB of constants",
                                                 "a load that fails and removes its folder"}, lines
    assert not problems, "\n".join(problems)


def test_an_instance_that_loads_is_refused_to_other_threads(lab, tmp_path):
    status, lines, stderr = run("same_object", [lab], tmp_path / "tmp")
    assert status == 0, stderr
    assert [line["constructor"] for line in lines] == ["TransformerEncoder", "CorefPlan", "CorefProcessor",
                                                      "Pipeline"], (lines, stderr)
    for line in lines:
        assert line["first"] == "ok" and line["works"] and line["left"] == [], line
        for use, result in line["uses"].items():
            if use == "__init__":
                refused = result["outcome"] == "RuntimeError: the instance is being loaded by another call"
            else:
                refused = result["outcome"].startswith("TypeError: ")
            assert refused or result["after"], (line["constructor"], use, result)
        assert not all(result["after"] for result in line["uses"].values()), line


@pytest.mark.parametrize("debug_malloc", [False, True], ids=["pymalloc", "debug"])
def test_threads_load_use_and_let_go_of_one_package_while_forks_come(lab, tmp_path, debug_malloc):
    seed = random.randrange(1 << 30)
    status, lines, stderr = run("crowd", [lab, seed], tmp_path / "tmp", debug_malloc)
    assert status == 0 and len(lines) == 1, (seed, stderr)
    line = lines[0]
    print(line)
    assert line["errors"] == [] and line["left"] == [], (seed, line)
    assert line["forks"] and all(status == 0 for status in line["forks"]), (seed, line)
    assert all(count > 0 for count in line["counts"].values()), (seed, line)


def test_a_fork_waits_until_a_removal_is_over(lab, tmp_path):
    seed = random.randrange(1 << 30)
    status, lines, stderr = run("fork_during_removal", [lab, 12, seed], tmp_path / "tmp")
    assert status == 0 and len(lines) == 12, (seed, stderr)
    for line in lines:
        print(line)
        assert line["seen"] in (0, line["whole"]), (seed, line)
    # (The removals take some tens of milliseconds, and the forks' moments
    # fall in them and a fifth past them.)
    assert any(line["fork"] < line["end"] for line in lines), (seed, lines)
