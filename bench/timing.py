"""Timing helpers shared by the benchmark drivers."""

from __future__ import annotations

import time


def best_of(runs: int, run) -> float:
    """The shortest wall time, in seconds, of `runs` calls of `run`."""
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def thread_counts(values) -> list[int]:
    """The counts of --threads as given: one comma-separated word ("1,2,8"),
    several words ("1 2 8"), or a mix of both."""
    words = [values] if isinstance(values, (str, int)) else list(values)
    return [int(count) for word in words for count in str(word).split(",") if count]


def native_json(command: list[str], threads: int) -> dict:
    """Runs a benchmark program at `threads` intra-op threads (OMP_NUM_THREADS
    and the command's own THREADS argument, written as "{threads}") and
    returns the first JSON object it prints."""
    import json
    import os
    import subprocess

    env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
    argv = [word.replace("{threads}", str(threads)) for word in command]
    out = subprocess.run(argv, check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(next(line for line in out.splitlines() if line.startswith("{")))


def native_seconds(command: list[str], threads: int, key: str = "seconds") -> float:
    """`key` of native_json(command, threads), in seconds."""
    return float(native_json(command, threads)[key])


def one_document(label: str, counts: list[int], seconds_at, rounds: int = 3) -> dict[int, float]:
    """Times one document at each thread count (seconds_at(threads) gives one
    measurement) and prints one line: the best of `rounds` rounds at each
    count, the counts taking turns round by round so that the machine's drift
    falls on all of them alike, and each time against the first count's."""
    best = {count: float("inf") for count in counts}
    for _ in range(rounds):
        for count in counts:
            best[count] = min(best[count], seconds_at(count))
    first = best[counts[0]]
    cells = [f"{count} thread{'s' if count != 1 else ''} {best[count] * 1000:9.2f} ms"
             + ("" if count == counts[0] else f" ({best[count] / first:4.2f}x)") for count in counts]
    print(f"one document, {label}: " + " | ".join(cells), flush=True)
    return best


def cpu_set(text: str | None) -> set[int] | None:
    """The CPUs of a --cpus option ("2,3"), or None when it is not given."""
    return {int(cpu) for cpu in text.split(",") if cpu} if text else None


def take_turns(builds: dict, command: list[str], rounds: int,
               cpus: set[int] | None = None) -> dict[str, list[dict]]:
    """Runs `command` (a driver in a measuring mode that prints one JSON
    object) once a round for each build of the module, in a process of its
    own whose PYTHONPATH is the build directory's python/, the builds taking
    turns and the order swapped every round, so that the machine's drift
    falls on all of them alike; with `cpus` the processes run on those CPUs
    only. Returns, for each build's name, the objects of its rounds in order."""
    import json
    import os
    import subprocess
    from pathlib import Path

    outputs: dict[str, list[dict]] = {name: [] for name in builds}
    for round_number in range(rounds):
        order = list(builds) if round_number % 2 == 0 else list(builds)[::-1]
        for name in order:
            env = dict(os.environ, PYTHONPATH=str(Path(builds[name]).resolve() / "python"))
            out = subprocess.run(
                command, env=env, check=True, stdout=subprocess.PIPE, text=True,
                preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None).stdout
            outputs[name].append(json.loads(out))
    return outputs


def best_per_key(objects: list[dict], best=max) -> dict[str, float]:
    """The best value of each key over several measurements (max for speeds,
    min for times)."""
    result: dict[str, float] = {}
    for values in objects:
        for key, value in values.items():
            result[key] = best(result[key], value) if key in result else value
    return result
