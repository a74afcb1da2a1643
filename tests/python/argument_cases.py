"""Cases of the argument fuzzer (tests/fuzz/argument_fuzz.py) run from the
tests: its base bundles, written once per session (the conftest fixture
fuzz_bases), and a list of its cases run through --case-file, each in its
own fork of one fuzzer process under PYTHONMALLOC=debug, which fills freed
memory (against the sanitizer build, with its runtime preloaded, the
fuzzer's --asan settings apply instead)."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
import sys

import _lintara

ROOT = pathlib.Path(__file__).resolve().parents[2]
FUZZ = ROOT / "tests" / "fuzz"
if str(FUZZ) not in sys.path:
    sys.path.insert(0, str(FUZZ))

import argument_fuzz as fuzz  # noqa: E402

# Slot kinds that take a sequence, a mapping or a path.
CONTAINER_KINDS = ("strs", "strss", "ints", "floats", "charsmap", "merges", "sentences",
                   "package", "processors", "runinput", "runinputs", "docs", "trees", "chains",
                   "position", "path")


def write_bases(directory: pathlib.Path) -> pathlib.Path:
    """The fuzzer's base bundles under `directory` (their coreference
    encoder is the one test_coref compiles)."""
    from test_coref import encoder_package

    (directory / "packages").mkdir(parents=True)
    # A copy: a bundle's files must lie inside it, also through links.
    shutil.copyfile(encoder_package(), directory / "packages" / "coref.pt2")
    subprocess.run([sys.executable, str(FUZZ / "fuzz_bases.py"), str(directory)], check=True,
                   capture_output=True, cwd=ROOT)
    return directory


def setup_of(entry: fuzz.Entry) -> str:
    """An entry point's most complete setup (a loaded processor), but for
    the pipeline's runs, which run a tokenizer only: the full pipeline would
    take most of the time and convert the same arguments."""
    return entry.setups[-1] if entry.setups[-1] != "pipeline_full" else "pipeline_tokenize"


def case_table(kinds, variants_of) -> dict[str, list[tuple[str, fuzz.Case]]]:
    """row (entry point and slot) -> [(variant, case)]: a case for each
    (variant, value, twin) that variants_of(slot) gives, for every slot of
    the fuzzer's entry points whose kind is one of `kinds`."""
    rows: dict[str, list[tuple[str, fuzz.Case]]] = {}
    index = 0
    for entry in fuzz.ENTRIES.values():
        for slot in entry.slots:
            if slot.kind not in kinds:
                continue
            cases = rows.setdefault(f"{entry.name} {slot.name}", [])
            for variant, value, twin in variants_of(slot):
                cases.append((variant, fuzz.Case(index, entry.name, slot.name, setup_of(entry),
                                                 value, twin=twin)))
                index += 1
    return rows


def run_cases(bases: pathlib.Path, cases: list[fuzz.Case], scratch: pathlib.Path,
              timeout: int = 900) -> list[dict]:
    """Each case's outcome line (argument_fuzz.run_cases), in the cases' order."""
    case_file = scratch / "cases.jsonl"
    case_file.write_text("".join(json.dumps(case.to_json()) + "\n" for case in cases))
    command = [sys.executable, str(FUZZ / "argument_fuzz.py"), "--build",
               str(pathlib.Path(_lintara.__file__).resolve().parents[1]), "--bases", str(bases),
               "--out", str(scratch / "out"), "--case-file", str(case_file), "--workers", "4",
               "--timeout", "60", "--memory-mb", "2048"]
    # Children that end by os._exit leave the folders that their encoders
    # unpacked packages into: they go into the scratch folder.
    unpacked = scratch / "tmp"
    unpacked.mkdir(exist_ok=True)
    env = dict(os.environ, PYTHONMALLOC="debug", TMPDIR=str(unpacked))
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        command.append("--asan")
        env.pop("PYTHONMALLOC")
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)
    lines = done.stdout.splitlines()
    assert len(lines) == len(cases), done.stderr[-3000:]
    return [json.loads(line) for line in lines]


def program(case: fuzz.Case) -> str:
    """The case's call as one line, for a failure's message."""
    return case.program()[2].strip().replace("\n", "; ")[:400]
