"""Every entry point that takes a sequence or a mapping, given one whose
objects change it while the module converts it: an element, a key or the
container itself whose __len__, __getitem__, __iter__, __index__, __float__,
__fspath__, __eq__ or __hash__ clears, extends (so that a list moves its
items) or reverses the list or dict it sits in, the outermost one or its
own items, or drops the branch that holds it and with it the last reference
to the object (tests/fuzz/container_hooks.py). A call may return or raise
any ordinary exception; it must not crash, abort, hang or raise SystemError.

The rows are the argument fuzzer's entry points and slots (its --list) that
take a container or a path; the hooked values are its hook kinds laid over
each slot's valid values (argument_fuzz.hook_variants). Every case runs in
its own fork of one fuzzer process under PYTHONMALLOC=debug, which fills
freed memory, so that a read of a freed object crashes where it happens;
against the sanitizer build (with its runtime preloaded) the fuzzer's --asan
settings apply instead. The setups are the fuzzer's, over its base bundles
written here (their coreference encoder is the one test_coref compiles).
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import _lintara

ROOT = pathlib.Path(__file__).resolve().parents[2]
FUZZ = ROOT / "tests" / "fuzz"
sys.path.insert(0, str(FUZZ))

import argument_fuzz as fuzz  # noqa: E402

# Slot kinds that take a sequence, a mapping or a path.
KINDS = ("strs", "strss", "ints", "floats", "charsmap", "merges", "sentences", "package",
         "processors", "runinput", "runinputs", "docs", "trees", "chains", "position", "path")
FAILURES = ("crash", "hang", "oom", "fuzzer_error")


def table() -> dict[str, list[tuple[str, fuzz.Case]]]:
    """row (entry point and slot) -> [(hook, case)], each slot over its
    entry point's most complete setup (a loaded processor), but for the
    pipeline's runs, which run a tokenizer only: the full pipeline would
    take most of the time and convert the same arguments."""
    rows: dict[str, list[tuple[str, fuzz.Case]]] = {}
    index = 0
    for entry in fuzz.ENTRIES.values():
        setup = entry.setups[-1] if entry.setups[-1] != "pipeline_full" else "pipeline_tokenize"
        for slot in entry.slots:
            if slot.kind not in KINDS:
                continue
            cases = rows.setdefault(f"{entry.name} {slot.name}", [])
            for base in slot.bases:
                for hook, value in fuzz.hook_variants(base):
                    cases.append((hook, fuzz.Case(index, entry.name, slot.name, setup, value)))
                    index += 1
    return rows


ROWS = table()


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Each case's outcome by its index, from one run of the fuzzer."""
    from test_coref import encoder_package

    scratch = tmp_path_factory.mktemp("container-hooks")
    bases = scratch / "bases"
    (bases / "packages").mkdir(parents=True)
    # A copy: a bundle's files must lie inside it, also through links.
    shutil.copyfile(encoder_package(), bases / "packages" / "coref.pt2")
    subprocess.run([sys.executable, str(FUZZ / "fuzz_bases.py"), str(bases)], check=True,
                   capture_output=True, cwd=ROOT)
    cases = [case for row in ROWS.values() for _, case in row]
    case_file = scratch / "cases.jsonl"
    case_file.write_text("".join(json.dumps(case.to_json()) + "\n" for case in cases))
    command = [sys.executable, str(FUZZ / "argument_fuzz.py"), "--build",
               str(pathlib.Path(_lintara.__file__).resolve().parents[1]), "--bases", str(bases),
               "--out", str(scratch / "out"), "--case-file", str(case_file), "--workers", "4",
               "--timeout", "60", "--memory-mb", "2048"]
    env = dict(os.environ, PYTHONMALLOC="debug")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        command.append("--asan")
        env.pop("PYTHONMALLOC")
    done = subprocess.run(command, capture_output=True, text=True, timeout=900, env=env)
    lines = done.stdout.splitlines()
    assert len(lines) == len(cases), done.stderr[-3000:]
    return [json.loads(line) for line in lines]


def failed(outcome: dict) -> bool:
    return outcome["outcome"] in FAILURES or outcome["type"] == "SystemError"


@pytest.mark.parametrize("row", list(ROWS))
def test_container_changed_during_conversion(row, outcomes):
    failures = []
    for hook, case in ROWS[row]:
        outcome = outcomes[case.index]
        if failed(outcome):
            call = case.program()[2].strip().replace("\n", "; ")
            failures.append(f"{hook}: {outcome['outcome']} {outcome['type']} "
                            f"{outcome['message'][:200]}\n    {call[:400]}")
    assert not failures, f"{len(failures)} of {len(ROWS[row])} cases:\n" + "\n".join(failures)
