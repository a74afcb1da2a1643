"""Running out of memory inside the libraries underneath (library_memory.py,
each case in a process of its own with the failing-allocation library
preloaded): PCRE2's mallocs failing while the tokenizer's patterns are
compiled and matched give MemoryError, never the tokenizer's error, and the
tokenizer works afterwards; a system call that fails for lack of memory
while a model loads is MemoryError too; and no first use of the module on a
thread needs the system loader's memory, which would end the process when
it cannot be had ("cannot allocate memory for thread-local data: ABORT"):
the module has no thread-local storage of its own; nor, on the importing
thread, the OpenMP runtime's, which ends the process too ("libgomp: Out of
memory allocating 208 bytes"); and no first load of any kind of model makes
the C library record the destructor of a thread_local object of libtorch or
c10, which ends the process when the record cannot be allocated: the import
made them.

The children run under PYTHONMALLOC=debug, which fills what the
interpreter frees. Not under AddressSanitizer, whose allocator replaces the
one that the preloaded library fails."""

import json
import os

import pytest

import _lintara
from child_cases import run_cases
from lab_models import write_models
from fixtures.transformer_packages import SMALL_VOCABULARY
from library_memory import CASES, thread_local_segments
from test_coref import encoder_package


def test_the_module_has_no_thread_local_storage():
    """The system loader makes a module's thread-local storage on each
    thread's first use of it and ends the process when malloc fails there;
    the module keeps its per-thread state in a key of the threads library."""
    segments = thread_local_segments(_lintara.__file__)
    assert segments == [], f"a thread-local segment of {segments} bytes"


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    package = encoder_package()
    models = write_models(tmp_path_factory.mktemp("models"), package)
    (models / "vocabulary.json").write_text(json.dumps(SMALL_VOCABULARY))
    # Encoders unpack their packages under TMPDIR.
    env = dict(os.environ, PYTHONMALLOC="debug", TMPDIR=str(tmp_path_factory.mktemp("tmp")))
    yield from run_cases("library_memory", [models, package], CASES, timeout=600, env=env)


def report_of(outcomes, case):
    done = outcomes[case].result()
    assert done.returncode == 0 and done.stdout.strip(), (
        f"status {done.returncode}: {done.stderr[-3000:]}")
    return json.loads(done.stdout.splitlines()[-1])


def test_pcre2_running_out_of_memory_is_memory_error(outcomes):
    report = report_of(outcomes, "tokenizer patterns")
    assert report["points"] > 0, report
    assert report["bad"] == [], report


def test_the_system_loader_running_out_of_memory_is_memory_error(outcomes):
    """Each malloc of the system loader failing while a transformer
    package's model library loads: MemoryError (by the loader's own
    account), never TransformerError; where the loader makes the library's
    thread-local storage, it ends the process itself (status 127)."""
    report = report_of(outcomes, "loading a package")
    assert report["points"] > 0, report
    assert report["bad"] == [], report
    assert all(status == 127 for _, status in report["ended"]), report


def test_the_kernel_running_out_of_memory_is_memory_error(outcomes):
    """A system call that fails with ENOMEM while a model loads (the
    kernel's memory, or the C library's) is MemoryError, not an error about
    the file."""
    report = report_of(outcomes, "system calls")
    wrong = {case: outcome for case, outcome in report.items() if outcome[0] != "MemoryError"}
    assert wrong == {}, report


@pytest.mark.parametrize("case", ["first calls on the main thread (system loader)",
                                  "first calls on the main thread (OpenMP runtime)",
                                  "first call on a new thread"])
def test_a_first_call_needs_no_memory_of_the_system_loader_or_openmp(outcomes, case):
    """The first computing calls of a process or a thread with every malloc
    of the system loader (or of the OpenMP runtime, whose settings of the
    importing thread are made at the import) failing: none is needed. A new
    thread has used the libraries underneath first, whose own thread-local
    storage is theirs."""
    report = report_of(outcomes, case)
    assert report["outcome"][0] == "result", report
    assert report["failures"] == 0, report
    assert report["again"] == report["outcome"], report
    assert report.get("main", report["outcome"]) == report["outcome"], report


def test_no_first_load_records_a_thread_local_destructor_of_the_libraries(outcomes):
    """libtorch's and c10's thread-local objects that loading uses are made
    on the importing thread at the import, with the OpenMP runtime's
    settings: no kind of model's first load makes the C library record a
    destructor for one, which ends the process when the record cannot be
    allocated ("Fatal glibc error: failed to register TLS destructor: out of
    memory"), and failing each record in turn ends nothing."""
    report = report_of(outcomes, "first loads")
    made = {name: loads["records"] for name, loads in report.items() if loads["records"] != 0}
    ended = {name: loads["ended"] for name, loads in report.items() if loads["ended"]}
    assert made == {} and ended == {}, report


def test_installing_a_check_that_needs_memory_is_memory_error(outcomes):
    """The module's key of interruption checks past the first block of the
    threads library's keys, on a new thread whose C library mallocs fail:
    MemoryError before its first call that installs a check (a plan's load)
    begins, and the thread's next load and call work."""
    report = report_of(outcomes, "a check past the first keys")
    assert report["outcome"] == ["MemoryError", "cannot install an interruption check: Cannot "
                                 "allocate memory"], report
    assert report["again"] == ["result", ["walked"]], report
