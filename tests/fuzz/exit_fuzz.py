#!/usr/bin/env python3
"""Exit fuzzer: programs that end while daemon threads use the library.
Each case is a program of tests/python/exit_programs.py in a process of its
own: a random mix of its daemon threads (converting arguments by running
Python code, computing, starting short calls, building results while
finalizers run Python code, raising exceptions whose making runs Python
code that calls the library again, loading objects that own a transformer
package and letting go of them), its shutdown hook (a call of its own and a job
handed to a daemon worker) registered before or after the library's import,
the interpreter's table of exit functions free or full at the import (as
other extension modules may leave it), a random ending (the end of the
program, sys.exit(0), an unhandled exception) and a random wait before it,
from 0 to --longest seconds, so that the interpreter's exit falls anywhere
in the threads' calls: before a thread enters the module, while it runs
Python code from inside it (a hook, a finalizer), while it computes or
loads or lets go of an object without the lock, while it builds its result,
and after it. Or, as the kind "first-import" (drawn
as often as each kind of thread, alone), a program whose first import of
the library runs on a daemon thread while the main thread ends
(exit_programs.first_import_main): with or without finalizers that let the
lock go during the import, under pymalloc or the debug allocator, the exit
at a random moment of the import (after 1 to --finalizers finalizers, or
0 to 30 ms).

    python3 tests/fuzz/exit_fuzz.py [--runs N] [--seed S] [--workers W]
    python3 tests/fuzz/exit_fuzz.py --threads finalizing,converting-lazy --runs 200
    python3 tests/fuzz/exit_fuzz.py --tables full --runs 200
    python3 tests/fuzz/exit_fuzz.py --build build-other --timeout 60
    python3 tests/fuzz/exit_fuzz.py --threads first-import --runs 200

Outcomes: clean (the usual status, 1 for the unhandled exception, and the
hook's call and job done), abort ("terminate called", SIGABRT), crash
(another signal), hang (no exit within --timeout), status (another exit
status), hook (the hook's call or job missing or wrong), report (the
binding layer's leak report, which the objects that daemon threads hold at
exit must not raise) and binding (a first import ended in one of the
binding library's own functions that may not throw, as the README lists,
told from the stack). Every outcome but clean and binding is a finding: a
run prints a table of outcomes by kind of thread and by table of exit
functions (a first import's by finalizers and allocator), and the
findings, each with the command line that runs its program again (timing
decides whether it shows: run it a few times), and exits with 1 when there
is one. The models are written under OUT/models (OUT is
BUILD/fuzz-runs/exits-<time>-<pid> unless --out names it), over the
coreference encoder package that the Python tests compile once per build.
"""

from __future__ import annotations

import argparse
import collections
import os
import random
import shlex
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]

OUTCOMES = ("clean", "abort", "crash", "hang", "status", "hook", "report", "binding")
# The kind of program whose first import runs on a daemon thread.
FIRST_IMPORT = "first-import"
NO_FINDING = ("clean", "binding")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=100, help="programs to run (default 100)")
    parser.add_argument("--seed", type=int, default=0, help="first seed (default 0)")
    parser.add_argument("--workers", type=int, default=4, help="programs at once (default 4)")
    parser.add_argument("--timeout", type=float, default=120.0,
                        help="seconds before a program counts as hung (default 120)")
    parser.add_argument("--longest", type=float, default=1.0,
                        help="the longest wait before the program ends (default 1 s)")
    parser.add_argument("--threads", default=None,
                        help="kinds of daemon thread to draw from, comma-separated "
                             "(default: every kind of exit_programs.THREADS)")
    parser.add_argument("--tables", default=None,
                        help="states of the table of exit functions to draw from, comma-separated "
                             "(default: every one of exit_programs.TABLES)")
    parser.add_argument("--finalizers", type=int, default=520,
                        help="the latest moment of a first import's exit, in finalizers run "
                             "(default 520: an import runs about 480)")
    parser.add_argument("--build", default="build", help="the build directory (default build)")
    parser.add_argument("--out", default=None, help="where the models go")
    return parser.parse_args(argv)


def draw(seed: int, kinds: list[str], tables: list[str], longest: float,
         finalizers: int) -> list[str]:
    """The program of a seed: its arguments after MODELS and PACKAGE; for a
    first import, FIRST_IMPORT, the allocator and first_import_main's
    arguments."""
    rng = random.Random(seed)
    from exit_programs import ALLOCATORS, ENDINGS
    if FIRST_IMPORT in kinds and rng.randrange(len(kinds)) == 0:
        with_finalizers = rng.choice(["none", "finalizers"])
        moment = (str(rng.randint(1, finalizers)) if with_finalizers == "finalizers"
                  else f"{rng.uniform(0.0, 0.03):.4f}")
        return [FIRST_IMPORT, rng.choice(ALLOCATORS), with_finalizers, rng.choice(list(ENDINGS)),
                moment]
    kinds = [kind for kind in kinds if kind != FIRST_IMPORT]
    threads = rng.sample(kinds, rng.randint(1, min(3, len(kinds))))
    return [",".join(threads), rng.choice(["before", "after"]), rng.choice(tables),
            rng.choice(list(ENDINGS)), f"{rng.uniform(0.0, longest):.3f}"]


def chosen(option: str | None, known, what: str) -> list[str]:
    """The comma-separated choices of an option, every known one without
    it; leaves with a message when one is unknown."""
    choices = option.split(",") if option else list(known)
    unknown = [choice for choice in choices if choice not in known]
    if unknown:
        sys.exit(f"unknown {what}: {', '.join(unknown)} (known: {', '.join(known)})")
    return choices


def outcome(done, program: list[str]) -> str:
    from exit_programs import STATUS
    if done is None:
        return "hang"
    if program[0] == FIRST_IMPORT:
        return first_import_outcome(done, program)
    if "terminate called" in done.stderr or done.returncode == -6:
        return "abort"
    if done.returncode < 0:
        return "crash"
    if done.returncode != STATUS[program[3]]:
        return "status"
    if done.stdout.splitlines() != ["handler call ok", "flush ok"]:
        return "hook"
    if "nanobind: leaked" in done.stderr:
        return "report"
    return "clean"


def first_import_outcome(done, program: list[str]) -> str:
    from exit_programs import STATUS, binding_library_death
    from import_points import module_path
    if binding_library_death(done.stderr, module_path()) is not None:
        return "binding"
    if "terminate called" in done.stderr or done.returncode == -6:
        return "abort"
    if done.returncode < 0 or "Fatal Python error" in done.stderr:
        return "crash"
    if done.returncode != STATUS[program[3]]:
        return "status"
    if "nanobind: leaked" in done.stderr:
        return "report"
    return "clean"


def main(argv=None) -> int:
    args = parse_arguments(argv)
    build = Path(args.build) if os.path.isabs(args.build) else (ROOT / args.build).resolve()
    for path in (ROOT / "tests", ROOT / "tests" / "python", build / "python"):
        sys.path.insert(0, str(path))
    import lab_models
    from exit_programs import TABLES, THREADS, first_import_env
    from test_coref import encoder_package

    kinds = chosen(args.threads, [*THREADS, FIRST_IMPORT], "kinds of thread")
    tables = chosen(args.tables, TABLES, "tables")
    out = Path(args.out) if args.out else (
        build / "fuzz-runs" / f"exits-{time.strftime('%Y%m%d-%H%M%S')}-{os.getpid()}")
    package = models = None
    if any(kind != FIRST_IMPORT for kind in kinds):
        package = encoder_package()
        models = out / "models"
        if not models.exists():
            lab_models.write_models(models, package)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")

    def command_of(program: list[str]):
        """The command line and environment of a program."""
        if program[0] == FIRST_IMPORT:
            code = "import exit_programs; exit_programs.first_import_main()"
            return [sys.executable, "-c", code, *program[2:]], first_import_env(env, program[1])
        return ([sys.executable, "-c", "import exit_programs; exit_programs.main()", str(models),
                 str(package), *program], env)

    def run(seed: int):
        program = draw(seed, kinds, tables, args.longest, args.finalizers)
        command, program_env = command_of(program)
        try:
            done = subprocess.run(command, capture_output=True, text=True, env=program_env,
                                  timeout=args.timeout)
        except subprocess.TimeoutExpired:
            done = None
        return seed, program, command, program_env, outcome(done, program), done

    table: dict[str, collections.Counter] = collections.defaultdict(collections.Counter)
    findings = []
    with ThreadPoolExecutor(args.workers) as pool:
        for seed, program, command, program_env, result, done in pool.map(
                run, range(args.seed, args.seed + args.runs)):
            rows = ([f"{FIRST_IMPORT} {program[2]}", f"{FIRST_IMPORT} {program[1]}"]
                    if program[0] == FIRST_IMPORT
                    else program[0].split(",") + [f"table {program[2]}"])
            for kind in rows:
                table[kind][result] += 1
            if result not in NO_FINDING:
                tail = "" if done is None else done.stderr[-1500:]
                findings.append((seed, result, command, program_env, tail))
                print(f"seed {seed}: {result}: {' '.join(program)}", flush=True)

    print(f"\n{'threads':24}" + "".join(f"{name:>8}" for name in OUTCOMES))
    for kind in sorted(table):
        print(f"{kind:24}" + "".join(f"{table[kind][name]:>8}" for name in OUTCOMES))
    for seed, result, command, program_env, tail in findings:
        settings = [f"{name}={shlex.quote(program_env[name])}"
                    for name in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC") if name in program_env]
        print(f"\nseed {seed}: {result}\n  {' '.join(settings)} "
              f"OMP_NUM_THREADS=1 {shlex.join(command)}")
        if tail:
            print("  " + tail.replace("\n", "\n  "))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
