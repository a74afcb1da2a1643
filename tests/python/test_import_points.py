"""Running out of memory while the module is imported (import_points.py: a
process per kind of allocation, under PYTHONMALLOC=debug, and each point in
a process of its own in which the module was never imported): each operator
new of the import in turn, each malloc, calloc and realloc of the module's
code and of the C library's on its behalf (strdup among them), and the
interpreter's own allocations (the first ones, where the module object and
its state are made, and a random sample of the others). At each point the
import goes through, or raises ImportError or MemoryError and a second import
in the same process goes through, the module then working as after a plain
import (no class of the failed import registered twice, no method bound
twice, its own exception classes raised) and the process ending cleanly; or
the process ends in a fault of the binding library's own (or of the C
library), one of those the README lists under "Faults that remain". And
an import that failed leaves no exception translator of its own behind:
another module of the binding library's domain (the test probe) has the
library's exceptions translated as before any import, also once a
collection has freed the failed import's exception classes (a stale
translator would raise a freed class).

An audit hook (sys.addaudithook) that raises at an audit event of the
import, each event in turn: the import raises the hook's exception (or
ImportError) and a second import goes through, or the hook's exception is
let go and the import goes through, or the process ends in the binding
library's fault that the README lists (its registration of a class sets the
class's __qualname__, an audited event, inside a function that may not
throw: std::terminate).

Not under AddressSanitizer, whose allocator replaces the one that the
preloaded library fails."""

import json
import os

import pytest

import failing_allocations
from child_cases import run_cases
from import_points import KINDS

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer's allocator is not the one failed here")

# The outcomes that are the module's import working as it should.
WORKING = ("imported", "raised, then imported", "the harness (",
           "the interpreter: its lock of the module's import raised RuntimeError, then imported")

# The binding library's faults, by the function of its that the module
# called, as the README lists them: its set-up of its per-interpreter state,
# and its registration of a class, a function or method and a property.
# They end the process: its checks ("Critical nanobind error"), an exception
# that leaves one of its noexcept functions, or a crash where it uses what
# it could not make.
BINDING_LIBRARY = ("nanobind::detail::nb_module_exec", "nanobind::detail::nb_type_new",
                   "nanobind::detail::nb_func_new", "nanobind::detail::property_install",
                   "nanobind::detail::property_install_static")
# And a failure of its set-up after it made its state (its default
# translator's node) leaves that state half made: a later import goes through
# without it published for the other modules of its domain, without its exit
# clean-up, and without its default translator.
HALF_MADE = "the binding library: its set-up left half made"
# The C library ends the process when it cannot record the destructor of a
# library's thread_local object: the import makes libtorch's and c10's on
# the importing thread.
C_LIBRARY = "the C library: a library's thread_local destructor"


def binding_library_function(outcome):
    """The function that an outcome of the binding library names, or None."""
    if not outcome.startswith("the binding library: ") or outcome == HALF_MADE:
        return None
    return outcome.rsplit(" in ", 1)[-1]


@pytest.fixture(scope="module")
def reports():
    env = failing_allocations.preloaded_env(dict(os.environ, PYTHONMALLOC="debug"))
    for futures in run_cases("import_points", [], [*KINDS, "translations", "audit"], timeout=600,
                             env=env):
        def report(kind):
            done = futures[kind].result()
            assert done.returncode == 0, done.stderr[-3000:]
            return json.loads(done.stdout.splitlines()[-1])
        yield report


@pytest.mark.parametrize("kind", list(KINDS))
def test_each_failed_allocation_of_the_import_can_be_retried(reports, kind):
    report = reports(kind)
    assert "error" not in report, report
    outcomes = report["outcomes"]
    faults = {outcome: points for outcome, points in outcomes.items()
              if not outcome.startswith(WORKING) and outcome not in (HALF_MADE, C_LIBRARY)
              and binding_library_function(outcome) not in BINDING_LIBRARY}
    assert not faults, (report["seed"], faults, {o: report["stacks"].get(o) for o in faults})
    if kind != "malloc":
        # (The binding library checks every malloc of its own.)
        assert len(outcomes.get("raised, then imported", [])) > 10, report



def test_a_failed_import_leaves_no_translator_behind(reports):
    report = reports("translations")
    assert report["status"] == 0 and report["after"] is not None, report
    assert report["after"]["translations"] == report["before"], report
    assert report["before"]["POSModelError"] == ["RuntimeError", "m"], report


def test_an_audit_hook_that_raises_during_the_import(reports):
    report = reports("audit")
    assert "error" not in report, report
    events, outcomes = report["events"], report["outcomes"]
    assert len(events) > 40 and "import" in events, events
    by_event = {f"{n} {events[n]}": outcome for outcome, points in outcomes.items()
                for n in points}
    faults = {event: outcome for event, outcome in by_event.items()
              if not outcome.startswith(WORKING + ("the hook's exception, then imported",))
              and binding_library_function(outcome) not in BINDING_LIBRARY}
    assert not faults, (faults, report["stacks"])
