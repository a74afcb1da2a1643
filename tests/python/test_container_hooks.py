"""Every entry point that takes a sequence, a mapping or a path, given one
whose objects run Python code while the module converts it: an element, a
key or the container itself whose __len__, __getitem__, __iter__,
__index__, __float__, __fspath__, __eq__ or __hash__

- clears, extends (so that a list moves its items) or reverses the list or
  dict it sits in, the outermost one or its own items, or drops the branch
  that holds it and with it the last reference to the object: the call may
  return or raise any ordinary exception, but must not crash, abort, hang
  or raise SystemError;
- raises KeyboardInterrupt, SystemExit or ValueError, or sets off SIGALRM
  and runs Python code until the handler raises: once the method has run,
  the caller gets that very exception, never another one (TypeError), never
  the full result (tests/fuzz/container_hooks.py).

And every sequence in those arguments replaced by one that can be read only
once (a second read finds nothing, or raises): the call gives what it gives
with the list, and reads the sequence once.

The rows are the argument fuzzer's entry points and slots (its --list) that
take a container or a path; the hooked values are its hook kinds laid over
each slot's valid values (argument_fuzz.hook_variants, once_variants). Every
case runs in its own fork of one fuzzer process under PYTHONMALLOC=debug
(argument_cases.run_cases), so that a read of a freed object crashes where
it happens. The setups are the fuzzer's, over its base bundles.
"""

from __future__ import annotations

import pytest

from argument_cases import CONTAINER_KINDS, case_table, fuzz, program, run_cases

FAILURES = ("crash", "hang", "oom", "fuzzer_error")


def hooked_variants(slot):
    """Each valid value with every hook laid over it, and as one-shot
    sequences whose twin is the value itself."""
    for base in slot.bases:
        yield from ((hook, value, None) for hook, value in fuzz.hook_variants(base))
        yield from ((once, value, base) for once, value in fuzz.once_variants(base))


ROWS = case_table(CONTAINER_KINDS, hooked_variants)


@pytest.fixture(scope="module")
def outcomes(fuzz_bases, tmp_path_factory):
    """Each case's outcome by its index, from one run of the fuzzer."""
    cases = [case for row in ROWS.values() for _, case in row]
    return run_cases(fuzz_bases, cases, tmp_path_factory.mktemp("container-hooks"))


def problem(case: fuzz.Case, outcome: dict) -> str | None:
    """What is wrong with a case's outcome, or None."""
    if outcome["outcome"] in FAILURES or outcome["type"] == "SystemError":
        return f"{outcome['outcome']} {outcome['type']} {outcome['message'][:200]}"
    report = outcome["report"]
    if fuzz.hook_action(case.value) in fuzz.RAISING_ACTIONS and "hook_raised" in report:
        if not report["from_hook"]:
            return f"not the hook's own exception: {outcome['type']} {outcome['message'][:200]}"
    if case.twin is not None:
        if any(reads > 1 or lengths > 1 for reads, lengths in report.get("once", [])):
            return f"read more than once (reads, __len__ calls): {report['once']}"
        if not report.get("twin", {}).get("same"):
            return f"not as with a list: {report.get('twin')}"
    return None


@pytest.mark.parametrize("row", list(ROWS))
def test_container_changed_during_conversion(row, outcomes):
    failures = []
    for variant, case in ROWS[row]:
        found = problem(case, outcomes[case.index])
        if found:
            failures.append(f"{variant}: {found}\n    {program(case)}")
    assert not failures, f"{len(failures)} of {len(ROWS[row])} cases:\n" + "\n".join(failures)


def test_raising_hooks_ran_in_every_row(outcomes):
    """Each row's conversion runs some hooked method (else the row shows
    nothing of what raising hooks do)."""
    silent = [row for row, cases in ROWS.items()
              if not any("hook_raised" in outcomes[case.index]["report"] for _, case in cases)]
    assert not silent, silent
